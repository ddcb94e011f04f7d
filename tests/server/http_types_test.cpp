#include "server/http_types.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace chat_relay::http {
namespace {

TEST(ResponseHeaders, SetReplacesAndRemoveMatchesWithoutCase) {
  ResponseHeaders h;
  h.set("Content-Type", "text/plain");
  h.set("Last-Modified", "x");
  h.set("content-type", "text/html");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/html");
  h.remove("last-modified");
  EXPECT_FALSE(h.has("Last-Modified"));
  EXPECT_EQ(h.block(), "content-type: text/html\r\n");
  // A name that is a prefix of another is a different header.
  h.set("Content", "a");
  EXPECT_EQ(h.get("Content"), "a");
  EXPECT_EQ(h.get("content-type"), "text/html");
}

TEST(ResponseHeaders, LineBreaksInValuesCannotStartNewHeaders) {
  ResponseHeaders h;
  h.set("Location", "/a\r\nSet-Cookie: x=1");
  EXPECT_EQ(h.block(), "Location: /a  Set-Cookie: x=1\r\n");
  EXPECT_FALSE(h.has("Set-Cookie"));
}

// A socket pair's one end, as an accepted connection the loop's reactor does
// not watch yet; the other end stays with the test.
struct SocketPair {
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds); }
  ~SocketPair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

bool is_open_descriptor(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// The descriptor changes hands between the accept path, the reactor and a
// handler that takes the connection: at every step exactly one of them owns
// it, and what owns it last closes it.
TEST(AcceptedSocket, OwnsItsDescriptorWhetherTheReactorWatchesItOrNot) {
  for (bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "watched" : "not watched");
    asio::io_context loop;
    {
      SocketPair pair;
      int fd = pair.fds[0];
      AcceptedSocket socket(loop, fd, asio::ip::tcp::v4());
      if (watch) {
        boost::system::error_code ec;
        socket.watch(ec);
        ASSERT_FALSE(ec) << ec.message();
        socket.watch(ec);  // a second time changes nothing
        ASSERT_FALSE(ec) << ec.message();
      }
      EXPECT_EQ(socket.watched(), watch);
      EXPECT_EQ(socket.native_handle(), fd);
      AcceptedSocket moved(std::move(socket));
      EXPECT_EQ(moved.native_handle(), fd);
      EXPECT_EQ(moved.watched(), watch);
      EXPECT_EQ(socket.native_handle(), -1);
      // Released: the descriptor is still open, and the caller's.
      EXPECT_EQ(moved.release(), fd);
      EXPECT_FALSE(moved.is_open());
      ASSERT_TRUE(is_open_descriptor(fd));
      EXPECT_EQ(::write(fd, "x", 1), 1);
      char byte = 0;
      EXPECT_EQ(::read(pair.fds[1], &byte, 1), 1);
      ::close(fd);
    }
    {
      SocketPair pair;
      int fd = pair.fds[0];
      {
        AcceptedSocket socket(loop, fd, asio::ip::tcp::v4());
        boost::system::error_code ec;
        if (watch) socket.watch(ec);
        ASSERT_FALSE(ec) << ec.message();
      }
      // Gone with the socket: the peer sees the end of the stream.
      EXPECT_FALSE(is_open_descriptor(fd));
      char byte = 0;
      EXPECT_EQ(::read(pair.fds[1], &byte, 1), 0);
    }
  }
}

}  // namespace
}  // namespace chat_relay::http
