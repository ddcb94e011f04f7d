#include "app/memory_return.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "server/scratch.hpp"
#include "websocket/poller.hpp"

namespace chat_relay {
namespace {

// Often enough that memory is back soon after a crowd leaves; a check is
// one read of the count.
constexpr std::chrono::seconds kCheckInterval{1};

// The block release_heap_top() frees to make a thread's heap trim itself:
// freeing a block of at least 64 KiB is what makes the allocator look at
// the top of the heap it belongs to. Under the mmap threshold, so that it
// comes from a heap.
constexpr size_t kTopReleaseBlock = 64 * 1024 + 4096;
static_assert(kTopReleaseBlock < kHeapReturnBytes);

// The padding glibc keeps at the top of a heap when it shrinks it (its
// default), set again once a heap has been given back.
constexpr int kTopPadding = 128 * 1024;

// glibc's per-thread cache: up to 7 freed blocks of each of 64 sizes, 24
// to 1032 bytes usable in steps of 16, kept for the thread's next
// allocations. A trim counts them as in use, and another thread cannot
// empty them. Taking blocks of a size empties that size's cache; the
// allocator also refills it from the heap on the way (what it finds of that
// size there), so twice the cache's count is taken, in two rounds.
constexpr size_t kCachedSizes = 64;
constexpr size_t kSmallestCached = 24;
constexpr size_t kCachedStep = 16;
constexpr size_t kTakenPerSize = 14;
constexpr int kCacheRounds = 2;

// Asio keeps a few freed blocks per thread for each kind of use (handlers,
// coroutine frames, ...), of up to about 1 KiB, and frees larger ones at
// once. A block of this size is never kept.
constexpr size_t kPastAsioCache = 4096;

// Empties the calling loop thread's Asio caches into the allocator's: these
// are the blocks the crowd's last handlers freed, wherever they lie. A
// request for a block too large for the cache finds none there and frees
// one cached block to make room; the block it gets back is too large to be
// cached and is freed at once.
template <typename Purpose>
void empty_asio_cache(boost::asio::detail::thread_info_base* thread) {
  using boost::asio::detail::thread_info_base;
  for (int i = Purpose::begin_mem_index; i < Purpose::end_mem_index; ++i) {
    void* block = thread_info_base::allocate(Purpose(), thread, kPastAsioCache);
    thread_info_base::deallocate(Purpose(), thread, block, kPastAsioCache);
  }
}

void empty_asio_caches() {
  using boost::asio::detail::thread_info_base;
  thread_info_base* thread = boost::asio::detail::thread_context::top_of_thread_call_stack();
  if (thread == nullptr) return;
  empty_asio_cache<thread_info_base::default_tag>(thread);
  empty_asio_cache<thread_info_base::awaitable_frame_tag>(thread);
  empty_asio_cache<thread_info_base::executor_function_tag>(thread);
  empty_asio_cache<thread_info_base::cancellation_signal_tag>(thread);
  empty_asio_cache<thread_info_base::parallel_group_tag>(thread);
}

// The allocator writes up to four pointers at the start of a free block.
constexpr uintptr_t kFreeBlockHead = 4 * sizeof(void*);

// Read once at start: asked for first when a crowd has gone, the answer
// would bring code pages in that stay for good.
const uintptr_t page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));

struct Checker {
  boost::asio::steady_timer timer;
  std::vector<boost::asio::io_context*> loops;
  std::function<size_t()> connections;
  TrimRule rule;
};

// What each loop does on its own thread, in the two rounds of a hand-back.
enum class Round { kCaches, kHeapTop };

// One loop after the other, so that one helper thread at a time is made
// (each thread gets a heap of its own; one at a time, they share one).
// First every loop empties its caches into its heap; a trim then merges
// every free block with its neighbours, so that the free memory at each
// heap's top is whole; only then can each loop give that back. Taken
// before the merge, the top's blocks come from between the cached blocks
// just given back, and the top's pages stay.
void hand_back_from(std::shared_ptr<const std::vector<boost::asio::io_context*>> loops,
                    size_t index, Round round, std::function<void()> done) {
  auto step = [loops, index, round, done = std::move(done)]() mutable {
    if (round == Round::kCaches) {
      give_back_scratch();
      empty_asio_caches();
      hand_back_thread_cache();
    } else {
      release_heap_top();
    }
    if (index + 1 < loops->size()) {
      hand_back_from(std::move(loops), index + 1, round, std::move(done));
      return;
    }
    ::malloc_trim(0);
    if (round == Round::kCaches) {
      hand_back_from(std::move(loops), 0, Round::kHeapTop, std::move(done));
      return;
    }
    if (done) done();
  };
  boost::asio::post(*(*loops)[index], std::move(step));
}

void schedule(std::shared_ptr<Checker> checker) {
  checker->timer.expires_after(kCheckInterval);
  auto check = [checker](const boost::system::error_code& ec) {
    if (ec) return;
    if (checker->rule.observe(checker->connections())) hand_back_memory(checker->loops, {});
    schedule(checker);
  };
  checker->timer.async_wait(std::move(check));
}

}  // namespace

bool TrimRule::observe(size_t connections) {
  bool settled = connections == last_;
  last_ = connections;
  if (connections > peak_) peak_ = connections;
  size_t gone = peak_ - connections;
  bool halved = gone >= kMinConnectionsGone && connections <= peak_ / 2;
  bool rest = trimmed_ && settled && gone >= kMinRestGone;
  if (!halved && !rest) return false;
  peak_ = connections;
  trimmed_ = true;
  return true;
}

void set_allocator_limits() {
  // A fixed mmap threshold also ends glibc's sliding one, which rises to
  // the largest block freed: after one 1 MiB message every later one would
  // come from the heap and stay there, so a quiet server would keep what
  // its largest messages needed. The top padding stays as it is: without
  // it a busy heap grows and shrinks its top for every burst.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapReturnBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapReturnBytes));
}

void hand_back_thread_cache() {
  for (int round = 0; round < kCacheRounds; ++round) {
    std::vector<void*> blocks;
    blocks.reserve(kCachedSizes * kTakenPerSize);
    for (size_t size_class = 0; size_class < kCachedSizes; ++size_class) {
      for (size_t i = 0; i < kTakenPerSize; ++i) {
        void* block = std::malloc(kSmallestCached + size_class * kCachedStep);
        if (block != nullptr) blocks.push_back(block);
      }
    }
    // Freed on a thread that then ends: its cache goes back to the heaps the
    // blocks came from when it ends, where a block freed here would go back
    // into this thread's cache.
    auto give_back = [&blocks] {
      for (void* block : blocks) std::free(block);
    };
    try {
      std::thread helper(give_back);
      helper.join();
    } catch (const std::system_error&) {
      give_back();  // no thread to be had: the cache keeps what it keeps
      return;
    }
  }
}

void drop_pages(void* block, size_t size) {
  if (block == nullptr) return;
  const uintptr_t page = page_size;
  auto at = reinterpret_cast<uintptr_t>(block);
  uintptr_t start = (at + kFreeBlockHead + page - 1) / page * page;
  uintptr_t end = (at + size) / page * page;
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void release_heap_top() {
  // A thread's own heap shrinks only when a freed block of at least 64 KiB
  // finds more than the trim threshold free at its top, and it then keeps
  // the top padding (128 KiB) mapped, with whatever pages a crowd left
  // there; a trim does not look at the top. So for one free the padding
  // and the threshold are none, and the heap keeps no more than a page
  // above its last block. They are the process's settings: the loops hand
  // back one after the other, and for that moment the others only grow
  // and shrink their heaps in smaller steps. The block may come from
  // between blocks in use instead of the top; its pages go as well.
  ::mallopt(M_TOP_PAD, 0);
  ::mallopt(M_TRIM_THRESHOLD, 0);
  void* block = std::malloc(kTopReleaseBlock);
  drop_pages(block, kTopReleaseBlock);
  std::free(block);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapReturnBytes));
  ::mallopt(M_TOP_PAD, kTopPadding);
}

void hand_back_memory(const std::vector<boost::asio::io_context*>& loops,
                      std::function<void()> done) {
  if (loops.empty()) return;
  hand_back_from(std::make_shared<const std::vector<boost::asio::io_context*>>(loops), 0,
                 Round::kCaches, std::move(done));
}

void return_memory_as_connections_leave(const std::vector<boost::asio::io_context*>& loops,
                                        std::function<size_t()> connections) {
  // The loop's reactor keeps the records of its sockets for good, and makes
  // its first ones when its poller is made. Made by the first connections
  // of a crowd, they would sit among the crowd's blocks and keep those
  // pages after it has gone; made first thing on the loop's own thread,
  // they lie together at the start of its heap.
  for (boost::asio::io_context* loop : loops) {
    boost::asio::post(*loop, [loop] { Poller::of(*loop); });
  }
  auto checker = std::make_shared<Checker>(
      Checker{boost::asio::steady_timer(*loops.front()), loops, std::move(connections), {}});
  schedule(std::move(checker));
}

}  // namespace chat_relay
