#include "relay/write_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace chat_relay {

bool WriteLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

boost::asio::awaitable<bool> WriteLock::lock(Clock::time_point deadline) {
  if (try_lock()) co_return true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  waiter->timer.expires_at(deadline);
  {
    std::lock_guard guard(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  // The timer doubles as the wake-up: unlock() cancels it on the waiter's own
  // executor, a timeout lets it expire.
  co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::lock_guard guard(mutex_);
  if (waiter->granted) co_return true;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  co_return false;
}

void WriteLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;  // ownership passes on; locked_ stays set
  }
  // Timers are not safe to touch from another thread: cancel on its own.
  auto wake = [next] { next->timer.cancel(); };
  boost::asio::post(next->timer.get_executor(), std::move(wake));
}

}  // namespace chat_relay
