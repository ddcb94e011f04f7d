#include "websocket/tcp_transport.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "websocket/socket_io.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
using tcp_socket = asio::ip::tcp::socket;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

TcpTransport::TcpTransport(tcp_socket socket)
    : socket_(std::move(socket)), fd_(socket_.native_handle()) {
  boost::system::error_code ignored;
  socket_.native_non_blocking(true, ignored);
}

TcpTransport::~TcpTransport() {
  // The descriptor is closed only here, when nobody holds the connection any
  // more: a writer on another thread can never send to a descriptor number
  // that has been reused for a new client. The socket object itself is
  // destroyed on its own loop.
  auto executor = socket_.get_executor();
  auto destroy = [socket = std::move(socket_)]() mutable {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  asio::dispatch(executor, std::move(destroy));
}

ssize_t TcpTransport::try_read(char* data, size_t size) {
  return socket_io::try_read(fd_, data, size);
}

ssize_t TcpTransport::try_discard(size_t size) {
  return socket_io::try_discard(fd_, size);
}

ssize_t TcpTransport::try_write(const iovec* parts, size_t count) {
  return socket_io::try_write(fd_, parts, count);
}

Transport::Wait TcpTransport::wait_readable() {
  return socket_.async_wait(tcp_socket::wait_read, use_nothrow);
}

Transport::Wait TcpTransport::wait_writable() {
  return socket_.async_wait(tcp_socket::wait_write, use_nothrow);
}

void TcpTransport::when_readable(ReadyHandler ready) {
  auto call = [ready = std::move(ready)](const boost::system::error_code& ec) { ready(ec); };
  socket_.async_wait(tcp_socket::wait_read, std::move(call));
}

void TcpTransport::shutdown(Shutdown how) {
  ::shutdown(fd_, how == Shutdown::kRead ? SHUT_RD : how == Shutdown::kWrite ? SHUT_WR : SHUT_RDWR);
}

void TcpTransport::cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace chat_relay
