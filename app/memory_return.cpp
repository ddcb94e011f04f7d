#include "app/memory_return.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace chat_relay {
namespace {

// Often enough that memory is back soon after a crowd leaves; a check is
// one read of the count.
constexpr std::chrono::seconds kCheckInterval{2};

struct Checker {
  boost::asio::steady_timer timer;
  std::function<size_t()> connections;
  TrimRule rule;
};

void schedule(std::shared_ptr<Checker> checker) {
  checker->timer.expires_after(kCheckInterval);
  auto check = [checker](const boost::system::error_code& ec) {
    if (ec) return;
    if (checker->rule.observe(checker->connections())) ::malloc_trim(0);
    schedule(checker);
  };
  checker->timer.async_wait(std::move(check));
}

}  // namespace

bool TrimRule::observe(size_t connections) {
  if (connections > peak_) peak_ = connections;
  size_t gone = peak_ - connections;
  if (gone < kMinConnectionsGone || connections > peak_ / 2) return false;
  peak_ = connections;
  return true;
}

void return_memory_as_connections_leave(boost::asio::io_context& loop,
                                        std::function<size_t()> connections) {
  auto checker = std::make_shared<Checker>(
      Checker{boost::asio::steady_timer(loop), std::move(connections), {}});
  schedule(std::move(checker));
}

}  // namespace chat_relay
