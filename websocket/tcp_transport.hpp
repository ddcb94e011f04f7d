// The transport of a live connection in the server: a connected TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "websocket/transport.hpp"

namespace chat_relay {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(boost::asio::ip::tcp::socket socket);
  ~TcpTransport();
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  ssize_t try_read(char* data, size_t size) override;
  ssize_t try_discard(size_t size) override;
  ssize_t try_write(const iovec* parts, size_t count) override;
  Wait wait_readable() override;
  Wait wait_writable() override;
  void when_readable(ReadyHandler ready) override;
  void shutdown(Shutdown how) override;
  void cancel() override;
  boost::asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  boost::asio::ip::tcp::socket socket_;
  int fd_;  // socket_'s, read without touching the socket object
};

}  // namespace chat_relay
