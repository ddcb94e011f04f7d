#include "app/memory_return.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace chat_relay {
namespace {

// Each reading of the connection count, and whether a trim is due after it.
struct Reading {
  size_t connections;
  bool trim;
};

void expect_trims(const std::vector<Reading>& readings) {
  TrimRule rule;
  for (size_t i = 0; i < readings.size(); ++i) {
    EXPECT_EQ(rule.observe(readings[i].connections), readings[i].trim) << "reading " << i;
  }
}

TEST(TrimRule, TrimsOnceACrowdHasHalvedAndThenFromTheNewLevel) {
  const std::vector<Reading> readings = {
      {0, false},     {5000, false},
      {19000, false}, {10000, false},  // fallen, but not yet to half the peak
      {9500, true},                    // half of 19,000: trimmed
      {9000, false},                   // counted from 9,500 now
      {4000, true},   {4000, false},   // nothing more has gone
      {500, true},                     // half of 4,000 and 3,500 gone
  };
  expect_trims(readings);
}

TEST(TrimRule, SmallServersAreNeverTrimmed) {
  // A server whose count swings by less than the minimum never walks its
  // heaps, however often the count halves.
  TrimRule rule;
  for (int round = 0; round < 50; ++round) {
    EXPECT_FALSE(rule.observe(TrimRule::kMinConnectionsGone - 1));
    EXPECT_FALSE(rule.observe(0));
  }
}

TEST(TrimRule, WhatTheRestOfACrowdLeftAfterATrimGoesOnceTheCountSettles) {
  const std::vector<Reading> readings = {
      {19000, false}, {800, true},               // trimmed while the crowd was still leaving
      {0, false},                                // fewer than 1,000 gone since, still falling
      {0, true},                                 // settled: the rest goes back
      {0, false},     {60, false}, {60, false},  // too few to be worth a walk
      {10, false},    {10, false},               // 50 gone: still too few
  };
  expect_trims(readings);
}

TEST(TrimRule, EveryClientGoneAfterACrowdTrims) {
  TrimRule rule;
  EXPECT_FALSE(rule.observe(19000));
  EXPECT_TRUE(rule.observe(0));
  EXPECT_FALSE(rule.observe(0));
}

// A thread's heap that grew for many small blocks and got them all back
// keeps its pages, as a trim leaves the top of any heap but the main one
// alone. Giving back the top returns them, but for the padding the
// allocator keeps (128 KiB).
TEST(ReleaseHeapTop, GivesBackWhatAThreadsHeapGrewFor) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator whose heaps this measures";
#else
  set_allocator_limits();
  constexpr size_t kBlocks = 4000;  // about 400 KiB of blocks of 100 bytes
  size_t released = 0;
  std::thread worker([&] {
    std::vector<void*> blocks(kBlocks);
    for (void*& block : blocks) block = std::malloc(100);
    for (void* block : blocks) std::free(block);
    size_t held = ::mallinfo2().arena;
    release_heap_top();
    released = held - ::mallinfo2().arena;
  });
  worker.join();
  EXPECT_GT(released, kBlocks * 100 / 2);
#endif
}

// Resident pages in [from, from + length), which is mapped.
size_t resident_pages(const void* from, size_t length) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(from) / page * page;
  std::vector<unsigned char> present((length + page - 1) / page + 1);
  if (::mincore(reinterpret_cast<void*>(start), present.size() * page, present.data()) != 0) {
    return SIZE_MAX;
  }
  size_t n = 0;
  for (unsigned char p : present) n += p & 1;
  return n;
}

// As a crowd leaves it: a block still in use a third of the way up, free
// blocks below it (merged by a trim into one free block larger than any
// release block) and above it up to the top. The pages above the block
// in use go back too, the top's padding included.
TEST(ReleaseHeapTop, NoPagesStayAboveTheLastBlockInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator whose heaps this measures";
#else
  set_allocator_limits();
  constexpr size_t kBlocks = 6000;  // about 600 KiB of blocks of 100 bytes
  size_t above = SIZE_MAX;
  std::thread worker([&] {
    std::vector<void*> blocks(kBlocks);
    for (void*& block : blocks) block = std::malloc(100);
    void* kept = blocks[kBlocks / 3];
    for (void* block : blocks) {
      if (block != kept) std::free(block);
    }
    ::malloc_trim(0);
    release_heap_top();
    // The heap's address space is reserved well past what it ever used.
    above = resident_pages(static_cast<char*>(kept) + 4096, 1024 * 1024);
    std::free(kept);
  });
  worker.join();
  EXPECT_LE(above, 2u);
#endif
}

// The whole pages inside a block go, and its first bytes, where the
// allocator keeps its links once the block is free, and its last stay.
TEST(DropPages, DropsOnlyTheWholePagesInsideTheBlock) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Mapped, so that no other block shares its pages.
  size_t length = 4 * page;
  void* mapped =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(mapped);
  std::memset(bytes, 0xab, length);
  // A block from 16 bytes into the first page to 16 bytes into the last.
  unsigned char* block = bytes + 16;
  size_t size = 3 * page;
  drop_pages(block, size);
  EXPECT_EQ(bytes[16], 0xab);
  EXPECT_EQ(bytes[page - 1], 0xab);  // the first page keeps the head
  EXPECT_EQ(bytes[page], 0);         // whole pages inside: dropped
  EXPECT_EQ(bytes[3 * page - 1], 0);
  EXPECT_EQ(bytes[3 * page], 0xab);  // the last, partial page stays
  EXPECT_EQ(bytes[3 * page + 15], 0xab);
  // A block within one page drops nothing.
  std::memset(bytes, 0xab, length);
  drop_pages(bytes + 16, page - 32);
  EXPECT_EQ(bytes[page / 2], 0xab);
  ::munmap(mapped, length);
}

// Blocks a thread freed last stay in its allocator cache, counted as in use,
// where no trim reaches them; handed back, they are free in the heap.
TEST(HandBackThreadCache, CachedBlocksBecomeFreeInTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator whose cache this empties";
#else
  constexpr size_t kPerSize = 7;  // what the cache keeps of one size
  const std::vector<size_t> sizes = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  size_t cached = 0;
  size_t in_use_before = 0;
  size_t in_use_after = 0;
  std::thread worker([&] {
    std::vector<void*> blocks;
    for (size_t size : sizes) {
      for (size_t i = 0; i < kPerSize; ++i) blocks.push_back(std::malloc(size));
      cached += kPerSize * size;
    }
    for (void* block : blocks) std::free(block);
    blocks = {};
    in_use_before = ::mallinfo2().uordblks;
    hand_back_thread_cache();
    in_use_after = ::mallinfo2().uordblks;
  });
  worker.join();
  // The helper thread's own heap, made for it, counts a few KiB in use.
  EXPECT_LE(in_use_after + cached / 2, in_use_before)
      << "in use: " << in_use_before << " -> " << in_use_after << ", cached " << cached;
#endif
}

// Loops running on threads of their own, as the server's do.
class RunningLoops {
 public:
  explicit RunningLoops(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
      loops.push_back(contexts_.back().get());
    }
    for (boost::asio::io_context* loop : loops) threads_.emplace_back([loop] { loop->run(); });
  }
  ~RunningLoops() {
    guards_.clear();
    for (std::thread& thread : threads_) thread.join();
  }
  std::thread::id thread_of(size_t index) const { return threads_[index].get_id(); }

  std::vector<boost::asio::io_context*> loops;

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

TEST(HandBackMemory, EveryLoopTakesItsTurnAndTheLoopsServeOnAfterwards) {
  constexpr size_t kLoops = 3;
  RunningLoops running(kLoops);
  // Blocks of every kind in every loop's caches first: handlers and their
  // memory freed on the loop, small blocks freed last.
  for (int round = 0; round < 100; ++round) {
    for (boost::asio::io_context* loop : running.loops) {
      boost::asio::post(*loop, [] {
        void* volatile block = std::malloc(200);
        std::free(block);
      });
    }
  }
  std::promise<std::thread::id> finished;
  hand_back_memory(running.loops, [&finished] { finished.set_value(std::this_thread::get_id()); });
  std::future<std::thread::id> last = finished.get_future();
  ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(last.get(), running.thread_of(kLoops - 1));
  // Every loop still runs handlers, whose memory now comes anew.
  std::atomic<size_t> served{0};
  std::promise<void> all_served;
  for (boost::asio::io_context* loop : running.loops) {
    boost::asio::post(*loop, [&] {
      if (served.fetch_add(1) + 1 == kLoops) all_served.set_value();
    });
  }
  EXPECT_EQ(all_served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace chat_relay
