// The test client itself, against a peer that sends frames in pieces: a
// frame whose rest comes late must not throw off the frames after it.
#include "tests/e2e/harness.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace chat_relay::testing {
namespace {

using namespace std::chrono_literals;

// A listening socket on loopback, on a port of the system's choosing.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(WsClientHarness, FrameWhoseRestComesLateIsReadWholeNextTime) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  std::string text(300, 'x');  // a 16-bit length: the head is four bytes
  std::string frame = std::string("\x81\x7e\x01\x2c", 4) + text;
  int peer = -1;
  std::thread accept([&] {
    peer = ::accept(listener.fd, nullptr, nullptr);
    char request[4096];
    if (peer >= 0 && ::recv(peer, request, sizeof request, 0) > 0) {
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
      ::send(peer, answer.data(), answer.size(), 0);
    }
  });
  WsClient client(listener.port, "alice");
  accept.join();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(client.ok());

  // Three bytes of the head, then the rest of the head and part of the
  // payload, then the rest and a second frame: each read in between times out.
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 3}, {3, 100}}) {
    ASSERT_EQ(::send(peer, frame.data() + from, to - from, 0), static_cast<ssize_t>(to - from));
    EXPECT_FALSE(client.read_frame(100ms));
  }
  std::string rest = frame.substr(100) + "\x81\x02hi";
  ASSERT_EQ(::send(peer, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  auto first = client.read_frame(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, text);
  EXPECT_EQ(client.read_text(2s), "hi");
  ::close(peer);
}

}  // namespace
}  // namespace chat_relay::testing
