// A transport in memory, for tests of what runs over a WebSocket connection:
// the test scripts what the client sends (and how the stream ends or fails),
// how much the stream takes before a write has to wait, and reads what the
// server wrote and how it shut the stream down. Everything happens on one
// event loop: the test touches the stream only from that loop, or while
// nothing runs on it.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/transport.hpp"

namespace chat_relay::testing {

// The far end of the stream, shared by the test and the transport.
class MemoryStream {
 public:
  explicit MemoryStream(boost::asio::any_io_executor executor)
      : read_timer_(executor), write_timer_(executor) {}

  // --- the client's side ---
  void send(std::string_view bytes) {
    input_.append(bytes);
    wake();
  }
  // After what was sent: the end of the stream (0), or reads failing with
  // `error`.
  void end(int error = 0) {
    ended_ = true;
    read_error_ = error;
    wake();
  }
  // What the server's writes do: take at most `bytes` more before they have
  // to wait, or fail with `error` (an errno).
  void set_write_room(size_t bytes) {
    write_room_ = bytes;
    wake();
  }
  void fail_writes(int error) {
    write_error_ = error;
    wake();
  }
  // What the server wrote so far, taken away.
  std::string take_output() { return std::exchange(output_, {}); }
  // "shut read", "shut write", "shut both" and "cancel", in order.
  const std::vector<std::string>& events() const { return events_; }

  // --- the transport's side ---
  ssize_t try_read(char* data, size_t size) {
    if (read_shut_) return 0;
    if (input_position_ < input_.size()) {
      size_t n = std::min(size, input_.size() - input_position_);
      std::memcpy(data, input_.data() + input_position_, n);
      input_position_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!ended_) return -EAGAIN;
    return read_error_ == 0 ? 0 : -read_error_;
  }
  ssize_t try_write(const iovec* parts, size_t count) {
    if (write_shut_) return -EPIPE;
    if (write_error_ != 0) return -write_error_;
    size_t taken = 0;
    for (size_t i = 0; i < count && write_room_ > 0; ++i) {
      size_t n = std::min(parts[i].iov_len, write_room_);
      output_.append(static_cast<const char*>(parts[i].iov_base), n);
      write_room_ -= n;
      taken += n;
    }
    return taken == 0 ? -EAGAIN : static_cast<ssize_t>(taken);
  }
  Transport::Wait wait(bool for_write) {
    const unsigned cancels = cancels_;
    if (!for_write) ++read_waits_;
    struct Done {
      bool for_write;
      ~Done() {
        if (!for_write) --read_waits_;
      }
    } done{for_write};
    boost::asio::steady_timer& timer = for_write ? write_timer_ : read_timer_;
    for (;;) {
      if (cancels_ != cancels) co_return boost::asio::error::operation_aborted;
      if (for_write ? writable() : readable()) co_return boost::system::error_code{};
      timer.expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // Cancelled from outside, as by a || that another wait has won.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        co_return boost::asio::error::operation_aborted;
      }
    }
  }
  void shutdown(Transport::Shutdown how) {
    using Shutdown = Transport::Shutdown;
    events_.push_back(how == Shutdown::kRead    ? "shut read"
                      : how == Shutdown::kWrite ? "shut write"
                                                : "shut both");
    if (how != Shutdown::kWrite) read_shut_ = true;
    if (how != Shutdown::kRead) write_shut_ = true;
    wake();
  }
  void cancel() {
    events_.push_back("cancel");
    ++cancels_;
    wake();
  }
  boost::asio::any_io_executor executor() { return read_timer_.get_executor(); }

  // Reads waiting for bytes right now, over every stream, and how many of
  // them are handlers armed by when_readable (the rest are coroutines).
  static int read_waits() { return read_waits_; }
  static int armed_handlers() { return armed_handlers_; }
  static inline int armed_handlers_ = 0;  // kept by MemoryTransport

 private:
  static inline int read_waits_ = 0;
  bool readable() const { return read_shut_ || ended_ || input_position_ < input_.size(); }
  bool writable() const { return write_shut_ || write_error_ != 0 || write_room_ > 0; }
  void wake() {
    read_timer_.cancel();
    write_timer_.cancel();
  }

  std::string input_;
  size_t input_position_ = 0;
  bool ended_ = false;
  int read_error_ = 0;
  std::string output_;
  size_t write_room_ = std::numeric_limits<size_t>::max();
  int write_error_ = 0;
  bool read_shut_ = false;
  bool write_shut_ = false;
  unsigned cancels_ = 0;
  std::vector<std::string> events_;
  boost::asio::steady_timer read_timer_;
  boost::asio::steady_timer write_timer_;
};

class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::shared_ptr<MemoryStream> stream) : stream_(std::move(stream)) {}

  ssize_t try_read(char* data, size_t size) override { return stream_->try_read(data, size); }
  ssize_t try_write(const iovec* parts, size_t count) override {
    return stream_->try_write(parts, count);
  }
  Wait wait_readable() override { return stream_->wait(false); }
  Wait wait_writable() override { return stream_->wait(true); }
  void when_readable(ReadyHandler ready) override {
    auto wait = stream_->wait(false);
    ++MemoryStream::armed_handlers_;
    auto call = [ready = std::move(ready)](std::exception_ptr,
                                           std::tuple<boost::system::error_code> r) {
      --MemoryStream::armed_handlers_;
      ready(std::get<0>(r));
    };
    boost::asio::co_spawn(stream_->executor(), std::move(wait), std::move(call));
  }
  void shutdown(Shutdown how) override { stream_->shutdown(how); }
  void cancel() override { stream_->cancel(); }
  boost::asio::any_io_executor executor() override { return stream_->executor(); }

 private:
  std::shared_ptr<MemoryStream> stream_;
};

// A masked client frame, as a client sends it, the length in its shortest form.
inline std::string client_frame(int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      f.push_back(static_cast<char>(static_cast<uint64_t>(payload.size()) >> shift));
    }
  }
  const char key[4] = {1, 2, 3, 4};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

}  // namespace chat_relay::testing
