// The transport of a live connection in the server, over a connected TCP
// socket taken out of the loop's reactor once the handshake is done and
// waited on by the loop's Poller instead: an idle connection costs the
// poller's small record and nothing else, and all of it is freed when the
// socket goes.
//
// As TcpTransport: try_write from any thread, and the last reference may
// go on any thread; made on the socket's loop (or while no thread runs it);
// waits, when_readable, cancel and shutdown on that loop, each wait right after a try on that
// loop that gave EAGAIN (the poller keeps no readiness state: see
// websocket/poller.cpp). An armed wait or when_readable handler must keep
// the transport alive until it has run.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "websocket/poller.hpp"
#include "websocket/transport.hpp"

namespace chat_relay {

class PolledTransport final : public Transport {
 public:
  // Takes the descriptor out of `socket`, which must belong to an
  // io_context and have no operation pending; the socket is left closed.
  explicit PolledTransport(boost::asio::ip::tcp::socket&& socket);
  // Takes `fd`, a connected non-blocking socket that no reactor watches, to
  // be waited on by `loop`'s poller.
  PolledTransport(boost::asio::io_context& loop, int fd);
  ~PolledTransport();
  PolledTransport(const PolledTransport&) = delete;
  PolledTransport& operator=(const PolledTransport&) = delete;

  ssize_t try_read(char* data, size_t size) override;
  ssize_t try_discard(size_t size) override;
  ssize_t try_write(const iovec* parts, size_t count) override;
  Wait wait_readable() override;
  Wait wait_writable() override;
  void when_readable(ReadyHandler ready) override;
  void shutdown(Shutdown how) override;
  void cancel() override;
  boost::asio::any_io_executor executor() override { return poller_->executor(); }
  uint32_t readiness_mark() override { return poller_->batches(); }

 private:
  Wait wait(Poller::Direction direction);

  Poller* poller_;
  Poller::Record* record_;  // the loop's; this only names it
  int fd_;                  // the record's, kept here for writers on other threads
};

}  // namespace chat_relay
