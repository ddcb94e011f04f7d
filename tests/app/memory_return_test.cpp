#include "app/memory_return.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>
#include <vector>

namespace chat_relay {
namespace {

// Each reading of the connection count, and whether a trim is due after it.
struct Reading {
  size_t connections;
  bool trim;
};

TEST(TrimRule, TrimsOnceACrowdHasHalvedAndThenFromTheNewLevel) {
  const std::vector<Reading> readings = {
      {0, false},     {5000, false},
      {19000, false}, {10000, false},  // fallen, but not yet to half the peak
      {9500, true},                    // half of 19,000: trimmed
      {9000, false},                   // counted from 9,500 now
      {4000, true},   {4000, false},   // nothing more has gone
      {500, true},                     // half of 4,000 and 3,500 gone
  };
  TrimRule rule;
  for (size_t i = 0; i < readings.size(); ++i) {
    EXPECT_EQ(rule.observe(readings[i].connections), readings[i].trim) << "reading " << i;
  }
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

TEST(TrimRule, EveryClientGoneAfterACrowdTrims) {
  TrimRule rule;
  EXPECT_FALSE(rule.observe(19000));
  EXPECT_TRUE(rule.observe(0));
  EXPECT_FALSE(rule.observe(0));
}

// A thread's heap that grew for many small blocks and got them all back
// keeps its pages, as a trim leaves the top of any heap but the main one
// alone. Giving back the top returns them.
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
  // Most of it: the thread's bookkeeping and caches stay.
  EXPECT_GT(released, kBlocks * 100 / 2);
#endif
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

}  // namespace
}  // namespace chat_relay
