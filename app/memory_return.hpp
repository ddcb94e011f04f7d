// Gives freed memory back to the system after many connections have gone.
// The allocator keeps the pages of freed blocks that lie between blocks
// still in use, and every event loop's thread has its own heap: after a
// crowd has left, the process would keep what the crowd needed until the
// next crowd. A trim walks every heap and returns the free pages.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <vector>

namespace chat_relay {

// Blocks from this size on are mapped and unmapped on their own, and free
// memory above it at a heap's top goes back to the system (the allocator's
// mmap and trim thresholds).
constexpr size_t kHeapReturnBytes = 128 * 1024;

// Sets the allocator's thresholds to kHeapReturnBytes; once, at start,
// before any other thread runs.
void set_allocator_limits();

// When to trim, from the connection count seen at each check: once the
// count has fallen to half the highest count seen since the last trim, and
// by at least kMinConnectionsGone. Fewer connections gone free too little
// to be worth a walk of every heap. A trim that came while a crowd was
// still leaving is followed by one more once the count has stopped falling
// (the same at two checks in a row), if at least kMinRestGone have gone
// since: what the rest of the crowd left goes back too.
class TrimRule {
 public:
  static constexpr size_t kMinConnectionsGone = 1000;
  static constexpr size_t kMinRestGone = 100;
  // Takes one reading; true when a trim is due now.
  bool observe(size_t connections);

 private:
  size_t peak_ = 0;
  size_t last_ = 0;
  bool trimmed_ = false;
};

// Gives the blocks in the calling thread's allocator cache back to their
// heap, where a trim can return their pages. Takes a helper thread for a
// moment (the cache empties into the heaps when its thread ends).
void hand_back_thread_cache();

// Gives back the whole pages inside a heap block that is about to be freed
// unused (they read as zeros when next touched), keeping its first bytes,
// where the allocator links a free block.
void drop_pages(void* block, size_t size);

// Gives the free memory at the top of the calling thread's heap back to the
// system, the padding the allocator keeps there included. A trim leaves
// that part alone in every heap but the main one.
void release_heap_top();

// Every loop in turn, on its own thread, gives back its scratch texts'
// room, empties its Asio caches and hands back its allocator cache; every
// heap is trimmed; then every loop in turn hands back its heap's top, every
// heap is trimmed again, and `done` (if any) runs, on the last loop. Any
// thread.
void hand_back_memory(const std::vector<boost::asio::io_context*>& loops,
                      std::function<void()> done);

// Readies every loop's heap before the first client (see the .cpp), then
// checks `connections()` on the first loop every second and, when the rule
// says so, hands memory back (hand_back_memory). Runs for the life of the
// loops.
void return_memory_as_connections_leave(const std::vector<boost::asio::io_context*>& loops,
                                        std::function<size_t()> connections);

}  // namespace chat_relay
