// Gives freed memory back to the system after many connections have gone.
// The allocator keeps the pages of freed blocks that lie between blocks
// still in use, and every event loop's thread has its own heap: after a
// crowd has left, the process would keep what the crowd needed until the
// next crowd. A trim walks every heap and returns the free pages.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>

namespace chat_relay {

// When to trim, from the connection count seen at each check: once the
// count has fallen to half the highest count seen since the last trim, and
// by at least kMinConnectionsGone. Fewer connections gone free too little
// to be worth a walk of every heap.
class TrimRule {
 public:
  static constexpr size_t kMinConnectionsGone = 1000;
  // Takes one reading; true when a trim is due now.
  bool observe(size_t connections);

 private:
  size_t peak_ = 0;
};

// Checks `connections()` on `loop` every few seconds and trims when the
// rule says so. Runs for the life of the loop.
void return_memory_as_connections_leave(boost::asio::io_context& loop,
                                        std::function<size_t()> connections);

}  // namespace chat_relay
