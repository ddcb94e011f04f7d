// A mutex for coroutines on different event loops: a task that waits for it
// suspends instead of blocking its thread, and may give up after a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

namespace chat_relay {

class WriteLock {
 public:
  using Clock = std::chrono::steady_clock;

  bool try_lock();

  // Waits until the lock is held (true) or `deadline` passes (false). The
  // waiter resumes on its own executor.
  boost::asio::awaitable<bool> lock(Clock::time_point deadline);

  // Hands the lock to the longest waiter, or frees it.
  void unlock();

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    bool granted = false;  // guarded by mutex_
  };

  std::mutex mutex_;
  bool locked_ = false;
  // A list holds nothing while empty; an idle connection keeps no waiter
  // storage.
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace chat_relay
