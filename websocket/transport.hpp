// The byte stream under a WebSocket connection: non-blocking reads and
// gathered writes, waits for readiness, and shutting down. A TCP socket in
// the server (websocket/tcp_transport.hpp); tests script one in memory.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>

namespace chat_relay {

class Transport {
 public:
  // What a wait completes with: no error once the stream is ready (which
  // includes an error or the end of the stream being at hand);
  // operation_aborted after cancel().
  using Wait = boost::asio::awaitable<std::tuple<boost::system::error_code>>;
  enum class Shutdown { kRead, kWrite, kBoth };

  // Reads what is at hand, without blocking: the bytes read, 0 at the end
  // of the stream, or -errno (-EAGAIN when nothing has arrived yet).
  virtual ssize_t try_read(char* data, size_t size) = 0;
  // Reads away up to `size` bytes at hand without keeping them, answering
  // as try_read does. A socket drops them in the kernel, with no buffer to
  // copy them into; any other stream reads them into a small one.
  virtual ssize_t try_discard(size_t size) {
    char scratch[512];
    return try_read(scratch, size < sizeof scratch ? size : sizeof scratch);
  }
  // Writes as much of `parts` as the stream takes now, in order and without
  // blocking: the bytes taken, or -errno (-EAGAIN when it takes nothing).
  virtual ssize_t try_write(const iovec* parts, size_t count) = 0;
  // The waits are lazy: nothing is armed until they are awaited, and an
  // implementation returns the operation itself, so waiting costs no
  // coroutine frame beyond the operation's own.
  virtual Wait wait_readable() = 0;
  virtual Wait wait_writable() = 0;
  // Calls `ready` once, on the transport's loop, when the stream has bytes
  // (or an error, or the end of the stream) to read, or with
  // operation_aborted after cancel(). Unlike wait_readable() it needs no
  // coroutine: an idle connection waits here holding only what `ready`
  // captures, so keep that within std::function's small buffer (two
  // pointers) and arming allocates nothing. One at a time; on the
  // executor's thread only.
  using ReadyHandler = std::function<void(const boost::system::error_code&)>;
  virtual void when_readable(ReadyHandler ready) = 0;
  // Ends one or both directions; later reads see the end of the stream or
  // an error, later writes fail.
  virtual void shutdown(Shutdown how) = 0;
  // Completes the waits that are blocked with operation_aborted. On the
  // executor's thread only.
  virtual void cancel() = 0;
  // The event loop that the stream's waits complete on.
  virtual boost::asio::any_io_executor executor() = 0;
  // A mark of the loop's readiness reports: it changes whenever the loop
  // may have passed over a readiness event of the stream because no wait
  // was armed (never 0). A read that emptied the stream at mark M and a
  // wait armed while the mark is still M then need no read in between:
  // whatever arrived after the read is still to be reported. 0 for a
  // transport that cannot tell, where every wait needs that read.
  virtual uint32_t readiness_mark() { return 0; }

 protected:
  ~Transport() = default;
};

}  // namespace chat_relay
