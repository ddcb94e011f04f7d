#include "relay/connection_registry.hpp"

#include <charconv>
#include <mutex>

#include "server/console.hpp"

namespace chat_relay {
namespace {

std::string_view to_decimal(size_t n, char (&buffer)[24]) {
  auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  return {buffer, static_cast<size_t>(result.ptr - buffer)};
}

}  // namespace

void ConnectionRegistry::Register(std::string_view name, ConnectionPtr connection) {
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
  console::write_out({"New Connection: ", console::escaped(name),
                      " | Total: ", to_decimal(entries_.size(), digits), "\n"});
}

void ConnectionRegistry::Unregister(std::string_view name, const WebSocketConnection* connection) {
  ConnectionPtr removed;  // released after the lock, never inside it
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.get() == connection) {
      removed = std::move(it->second);
      entries_.erase(it);
      if (observer_ != nullptr) observer_->on_unregister(name, connection);
    }
    char digits[24];
    console::write_out({"Disconnected ", console::escaped(name),
                        " | Remaining: ", to_decimal(entries_.size(), digits), "\n"});
  }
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
  return true;
}

size_t ConnectionRegistry::Count() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace chat_relay
