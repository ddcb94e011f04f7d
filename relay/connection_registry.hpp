// The table of live connections by client name: the one piece of state that
// sessions share.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "websocket/block_pool.hpp"

namespace chat_relay {

class WebSocketConnection;

// Told of every change of the registry's entries, within the registry's
// write lock, so the calls arrive in the order of the changes. It must only
// take note (queue work), never block, write to a connection or call back
// into the registry.
class RegistryObserver {
 public:
  // `name` now refers to `connection` (any older entry of the name replaced).
  virtual void on_register(std::string_view name,
                           const std::shared_ptr<WebSocketConnection>& connection) = 0;
  // The entry of `name` that referred to `connection` was removed.
  virtual void on_unregister(std::string_view name, const WebSocketConnection* connection) = 0;

 protected:
  ~RegistryObserver() = default;
};

class ConnectionRegistry {
 public:
  using ConnectionPtr = std::shared_ptr<WebSocketConnection>;

  // Set once, before the first registration; null for none. Forget is
  // never reported: it follows a change the observer itself saw elsewhere.
  void set_observer(RegistryObserver* observer) { observer_ = observer; }

  // Sets the entry for `name` (replacing any older one, which is not told)
  // and prints "New Connection: NAME | Total: N". The line takes its count
  // and its place among the registry's lines within the same hold of the
  // write lock, so the count is exact and the lines run in the order of the
  // changes; it is written just after the lock is let go.
  void Register(std::string_view name, ConnectionPtr connection);

  // Removes the entry for `name` only while it still refers to the caller's
  // own `connection`: a newer connection of the same name that took the
  // entry over stays reachable. Prints "Disconnected NAME | Remaining: N" in
  // either case, with the count after the call.
  void Unregister(std::string_view name, const WebSocketConnection* connection);

  // The connection registered under exactly `name`, or null. The caller
  // holds a shared reference, so the connection stays a valid object even
  // if its session ends meanwhile; no registry lock is held on return.
  ConnectionPtr Lookup(std::string_view name) const;

  // Cluster mode: another node has taken `name` over. Removes the entry, with
  // no console line, only while it still refers to `connection`, which is
  // neither closed nor told. Returns whether it removed it.
  bool Forget(std::string_view name, const WebSocketConnection* connection);

  size_t Count() const;
  // The table's bucket count, for tests of its memory.
  size_t Buckets() const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Entries live as long as their clients: from the pool of such records
  // (see BlockPool).
  using Entries = std::unordered_map<std::string, ConnectionPtr, NameHash, std::equal_to<>,
                                     PoolAllocator<std::pair<const std::string, ConnectionPtr>>>;

  // Shrinks the table when it has emptied well below its size; under the
  // write lock.
  void give_back_buckets();
  // The record of an entry, made outside the lock.
  static Entries::node_type new_entry(std::string_view name, ConnectionPtr connection);
  // This thread's console line of a change, all but its count and newline.
  static std::string& line_head(std::string_view before, std::string_view name,
                                std::string_view after);

  RegistryObserver* observer_ = nullptr;
  mutable std::shared_mutex mutex_;
  Entries entries_;
};

}  // namespace chat_relay
