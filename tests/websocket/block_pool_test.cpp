#include "websocket/block_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace chat_relay {
namespace {

// Each test uses a block size of its own, so every pool starts empty.
template <size_t Size, size_t Align>
std::vector<void*> take(BlockPool& pool, size_t count) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) {
    void* block = pool.allocate();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % Align, 0u);
    // Filled with its own index: a block handed out twice, or overlapping
    // another, shows as a changed pattern below.
    std::memset(block, static_cast<int>(i & 0xff), Size);
    blocks.push_back(block);
  }
  return blocks;
}

bool intact(const std::vector<void*>& blocks, size_t size) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    if (std::any_of(bytes, bytes + size, [&](unsigned char b) { return b != (i & 0xff); })) {
      return false;
    }
  }
  return true;
}

TEST(BlockPool, EverySlabGoesOnceAllItsBlocksAreBackInAnyOrder) {
  constexpr size_t kSize = 200;
  constexpr size_t kAlign = 16;
  BlockPool& pool = BlockPool::of_this_thread<kSize, kAlign>();
  size_t per_slab = pool.blocks_per_slab();
  ASSERT_GT(per_slab, 100u);
  std::vector<void*> blocks = take<kSize, kAlign>(pool, 3 * per_slab + 1);
  EXPECT_TRUE(intact(blocks, kSize));
  EXPECT_EQ(pool.slabs(), 4u);
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
  for (void* block : blocks) BlockPool::deallocate(block);
  EXPECT_EQ(pool.slabs(), 0u);
  // And it serves again from nothing.
  std::vector<void*> again = take<kSize, kAlign>(pool, per_slab + 1);
  EXPECT_TRUE(intact(again, kSize));
  EXPECT_EQ(pool.slabs(), 2u);
  for (void* block : again) BlockPool::deallocate(block);
  EXPECT_EQ(pool.slabs(), 0u);
}

// A count going up and down across a slab's edge keeps one empty slab
// rather than mapping it each time; it goes with the last block.
TEST(BlockPool, KeepsOneEmptySlabOnlyWhileOtherBlocksAreInUse) {
  constexpr size_t kSize = 56;
  BlockPool& pool = BlockPool::of_this_thread<kSize, 8>();
  size_t per_slab = pool.blocks_per_slab();
  std::vector<void*> blocks = take<kSize, 8>(pool, 3 * per_slab);
  EXPECT_EQ(pool.slabs(), 3u);
  // Empty the second and the third slab: one of them stays.
  for (size_t i = per_slab; i < 3 * per_slab; ++i) BlockPool::deallocate(blocks[i]);
  blocks.resize(per_slab);
  EXPECT_EQ(pool.slabs(), 2u);
  for (int round = 0; round < 3; ++round) {
    void* extra = pool.allocate();
    BlockPool::deallocate(extra);
    EXPECT_EQ(pool.slabs(), 2u);
  }
  EXPECT_TRUE(intact(blocks, kSize));
  for (void* block : blocks) BlockPool::deallocate(block);
  EXPECT_EQ(pool.slabs(), 0u);
}

// Records are made on their loop's thread and may be let go on any other,
// while the loop goes on making more.
TEST(BlockPool, BlocksGoBackToThePoolOfTheThreadThatTookThem) {
  constexpr size_t kSize = 104;
  constexpr uint64_t kRecords = 5000;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<uint64_t*> handed;
  BlockPool* maker_pool = nullptr;
  bool done = false;
  std::thread maker([&] {
    BlockPool& pool = BlockPool::of_this_thread<kSize, 8>();
    for (uint64_t i = 0; i < kRecords; ++i) {
      auto* record = static_cast<uint64_t*>(pool.allocate());
      std::fill(record, record + kSize / 8, i);
      std::lock_guard lock(mutex);
      handed.push_back(record);
      ready.notify_one();
    }
    std::lock_guard lock(mutex);
    maker_pool = &pool;
    done = true;
    ready.notify_one();
  });
  uint64_t released = 0;
  for (;;) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !handed.empty() || done; });
    if (handed.empty()) break;
    uint64_t* record = handed.front();
    handed.pop_front();
    lock.unlock();
    EXPECT_EQ(record[0], released);
    EXPECT_EQ(record[kSize / 8 - 1], released);
    BlockPool::deallocate(record);
    ++released;
  }
  maker.join();
  EXPECT_EQ(released, kRecords);
  ASSERT_NE(maker_pool, nullptr);
  EXPECT_EQ(maker_pool->slabs(), 0u);
  // This thread's pool of the same size was never used.
  EXPECT_EQ((BlockPool::of_this_thread<kSize, 8>().slabs()), 0u);
}

}  // namespace
}  // namespace chat_relay
