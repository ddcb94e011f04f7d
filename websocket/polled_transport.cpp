/*
 * Carries a connection's bytes with direct tries on the descriptor, and turns to the loop's Poller
 * only when a try finds nothing to do. Construction moves the descriptor from the asio socket into
 * a poller record; waits, cancellation and the final release all go through that record. Byte
 * counts that succeed are added to the metrics on the way back.
 */
#include "websocket/polled_transport.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>

#include "server/metrics.hpp"
#include "websocket/socket_io.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
// A failed or cancelled wait yields its error code as a tuple element instead of throwing.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

asio::io_context& context_of(asio::ip::tcp::socket& socket) {
  auto executor = socket.get_executor();
  auto* loop = executor.target<asio::io_context::executor_type>();
  // Sockets here are made on an io_context, whose poller is the one to use.
  if (loop == nullptr) std::abort();
  return loop->context();
}

// On failure the -1 makes Poller::add() mark the record EBADF, so later waits complete with that
// error.
int take_descriptor(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  int fd = socket.release(ec);
  return ec ? -1 : fd;
}

// A wait as an asynchronous operation of its own, initiated when awaited.
struct InitiateWait {
  Poller* poller;
  Poller::Record* record;
  Poller::Direction direction;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    poller->arm(record, direction, Poller::WaitHandler(std::forward<Handler>(handler)));
  }
};

}  // namespace

// The two arguments may be evaluated in either order: a released socket still has its executor.
PolledTransport::PolledTransport(asio::ip::tcp::socket&& socket)
    : PolledTransport(context_of(socket), take_descriptor(socket)) {}

// record_ is initialised through poller_, so poller_ must stay declared first.
PolledTransport::PolledTransport(asio::io_context& loop, int fd)
    : poller_(&Poller::of(loop)), record_(poller_->add(fd)), fd_(fd) {}

PolledTransport::~PolledTransport() {
  poller_->release(record_);
}

ssize_t PolledTransport::try_read(char* data, size_t size) {
  ssize_t n = socket_io::try_read(fd_, data, size);
  // The test also keeps a negative result from being cast to a huge unsigned count.
  if (n > 0) metrics::add(metrics::Slot::kReceivedBytes, static_cast<uint64_t>(n));
  return n;
}

ssize_t PolledTransport::try_discard(size_t size) {
  ssize_t n = socket_io::try_discard(fd_, size);
  if (n > 0) metrics::add(metrics::Slot::kReceivedBytes, static_cast<uint64_t>(n));
  return n;
}

ssize_t PolledTransport::try_write(const iovec* parts, size_t count) {
  ssize_t n = socket_io::try_write(fd_, parts, count);
  if (n > 0) metrics::add(metrics::Slot::kSentBytes, static_cast<uint64_t>(n));
  return n;
}

Transport::Wait PolledTransport::wait(Poller::Direction direction) {
  using Signature = void(boost::system::error_code);
  return asio::async_initiate<decltype(use_nothrow), Signature>(
      InitiateWait{poller_, record_, direction}, use_nothrow);
}

Transport::Wait PolledTransport::wait_readable() {
  return wait(Poller::Direction::kRead);
}

Transport::Wait PolledTransport::wait_writable() {
  return wait(Poller::Direction::kWrite);
}

// Uses a slot apart from wait_readable()'s, so one readable event can fire both.
void PolledTransport::when_readable(ReadyHandler ready) {
  poller_->arm_ready(record_, std::move(ready));
}

void PolledTransport::shutdown(Shutdown how) {
  ::shutdown(fd_, how == Shutdown::kRead ? SHUT_RD : how == Shutdown::kWrite ? SHUT_WR : SHUT_RDWR);
}

// Handlers get operation_aborted from a posted call, not inside this one; the record stays
// registered and can be armed again.
void PolledTransport::cancel() {
  poller_->cancel(record_);
}

}  // namespace chat_relay
