#include "relay/connection_registry.hpp"

#include <charconv>
#include <mutex>

#include "server/console.hpp"

namespace chat_relay {
namespace {

// The table's buckets are given back once it holds fewer entries than an
// eighth of them: a table that held a crowd's names would otherwise keep
// their bucket array (8 bytes a name) after they have all gone. An eighth,
// so that shrinking, which visits every entry, happens only after at least
// as many removals, and a table hovering around one size never shrinks and
// grows by turns. Below kMinBuckets there is nothing worth giving back.
constexpr size_t kShrinkRatio = 8;
constexpr size_t kMinBuckets = 1024;

std::string_view to_decimal(size_t n, char (&buffer)[24]) {
  auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  return {buffer, static_cast<size_t>(result.ptr - buffer)};
}

}  // namespace

// The console line of a change is queued within the write lock, which fixes
// its place among the others, and written once the lock is released: a
// write(2) inside the lock would serialise every loop's registrations on it.
void ConnectionRegistry::Register(std::string_view name, ConnectionPtr connection) {
  {
    std::unique_lock lock(mutex_);
    // Within the lock, so that the observer sees the changes in their order.
    if (observer_ != nullptr) observer_->on_register(name, connection);
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      it->second = std::move(connection);
    } else {
      entries_.emplace(std::string(name), std::move(connection));
    }
    char digits[24];
    console::queue_ordered({"New Connection: ", console::escaped(name),
                            " | Total: ", to_decimal(entries_.size(), digits), "\n"});
  }
  console::write_ordered();
}

void ConnectionRegistry::Unregister(std::string_view name, const WebSocketConnection* connection) {
  ConnectionPtr removed;  // released after the lock, never inside it
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.get() == connection) {
      removed = std::move(it->second);
      entries_.erase(it);
      give_back_buckets();
      if (observer_ != nullptr) observer_->on_unregister(name, connection);
    }
    char digits[24];
    console::queue_ordered({"Disconnected ", console::escaped(name),
                            " | Remaining: ", to_decimal(entries_.size(), digits), "\n"});
  }
  console::write_ordered();
}

ConnectionRegistry::ConnectionPtr ConnectionRegistry::Lookup(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

bool ConnectionRegistry::Forget(std::string_view name, const WebSocketConnection* connection) {
  ConnectionPtr removed;  // released after the lock, never inside it
  std::unique_lock lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.get() != connection) return false;
  removed = std::move(it->second);
  entries_.erase(it);
  give_back_buckets();
  return true;
}

void ConnectionRegistry::give_back_buckets() {
  size_t buckets = entries_.bucket_count();
  if (buckets > kMinBuckets && entries_.size() < buckets / kShrinkRatio) entries_.rehash(0);
}

size_t ConnectionRegistry::Count() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

size_t ConnectionRegistry::Buckets() const {
  std::shared_lock lock(mutex_);
  return entries_.bucket_count();
}

}  // namespace chat_relay
