// Non-blocking reads and gathered writes on a connected socket's descriptor,
// as the transports and the upgrade reply make them: EINTR retried, the
// outcome as the bytes moved or -errno (-EAGAIN when nothing could move).
// No Asio state is touched, so a writer on any thread may call them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

namespace chat_relay::socket_io {

inline ssize_t outcome(ssize_t n) {
  if (n >= 0) return n;
  return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

// Reads what is at hand: the bytes read, 0 at the end of the stream, or
// -errno.
inline ssize_t try_read(int fd, char* data, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, data, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return outcome(n);
}

// Reads away up to `size` bytes at hand from a TCP socket, which drops them
// without copying them out: the bytes dropped, 0 at the end of the stream,
// or -errno.
inline ssize_t try_discard(int fd, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, nullptr, size, MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return outcome(n);
}

// Writes as much of `parts` as the socket takes now; a peer that has gone
// makes it fail with -EPIPE, never raise SIGPIPE.
inline ssize_t try_write(int fd, const iovec* parts, size_t count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return outcome(n);
}

}  // namespace chat_relay::socket_io
