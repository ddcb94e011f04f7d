#include "relay/connection_registry.hpp"

#include <charconv>
#include <mutex>

#include "server/console.hpp"
#include "server/scratch.hpp"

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
// What a thread keeps for the text of its registry lines.
constexpr size_t kKeptLineCapacity = 256;

std::string_view to_decimal(size_t n, char (&buffer)[24]) {
  auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  return {buffer, static_cast<size_t>(result.ptr - buffer)};
}

}  // namespace

ConnectionRegistry::Entries::node_type ConnectionRegistry::new_entry(std::string_view name,
                                                                     ConnectionPtr connection) {
  // A table of this thread's that only makes records: it stays empty, and
  // its one small bucket array is made once.
  thread_local Entries maker;
  auto made = maker.emplace(std::string(name), std::move(connection)).first;
  return maker.extract(made);
}

std::string& ConnectionRegistry::line_head(std::string_view before, std::string_view name,
                                           std::string_view after) {
  thread_local Scratch scratch;
  std::string& line = scratch.text;
  // The room of a long name's line goes with the next line; an ordinary
  // line keeps the buffer.
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
  line.assign(before);
  console::append_escaped(line, name);
  line.append(after);
  return line;
}

// The console line of a change is queued within the write lock, which fixes
// its place among the others, and written once the lock is released: a
// write(2) inside the lock would serialise every loop's registrations on it.
//
// Every loop registers and removes its clients under the one write lock, so
// what can be done before it is: the entry's record is made (and an older
// one freed) outside it, and the line's text but its count is written out
// before. Inside, the change walks the table once.
void ConnectionRegistry::Register(std::string_view name, ConnectionPtr connection) {
  Entries::node_type entry = new_entry(name, std::move(connection));
  std::string& line = line_head("New Connection: ", name, " | Total: ");
  Entries::insert_return_type placed;  // holds an older entry's record, if any
  {
    std::unique_lock lock(mutex_);
    // Within the lock, so that the observer sees the changes in their order.
    if (observer_ != nullptr) observer_->on_register(name, entry.mapped());
    placed = entries_.insert(std::move(entry));
    // A name taken already: the newer connection takes the entry over.
    if (!placed.inserted) std::swap(placed.position->second, placed.node.mapped());
    char digits[24];
    console::queue_ordered({line, to_decimal(entries_.size(), digits), "\n"});
  }
  line.clear();
  console::write_ordered();
}

void ConnectionRegistry::Unregister(std::string_view name, const WebSocketConnection* connection) {
  std::string& line = line_head("Disconnected ", name, " | Remaining: ");
  Entries::node_type removed;  // freed after the lock, never inside it
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.get() == connection) {
      removed = entries_.extract(it);
      give_back_buckets();
      if (observer_ != nullptr) observer_->on_unregister(name, connection);
    }
    char digits[24];
    console::queue_ordered({line, to_decimal(entries_.size(), digits), "\n"});
  }
  line.clear();
  console::write_ordered();
}

ConnectionRegistry::ConnectionPtr ConnectionRegistry::Lookup(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

bool ConnectionRegistry::Forget(std::string_view name, const WebSocketConnection* connection) {
  Entries::node_type removed;  // freed after the lock, never inside it
  std::unique_lock lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.get() != connection) return false;
  removed = entries_.extract(it);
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
