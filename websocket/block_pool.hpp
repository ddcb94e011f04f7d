// Fixed-size blocks for the records every live connection keeps (the
// connection and its transport, the poller's record, the session), carved
// from slabs mapped for the purpose instead of the allocator's heaps.
//
// Why: those records live as long as their clients, and the allocator puts
// them between the short-lived blocks of handshakes and messages and its
// own per-thread caches. When a crowd leaves, the few blocks still in use
// (caches, pools of the loop's reactor) are spread over every page the
// crowd's records took, and the pages cannot go back. Kept apart, the
// records of a crowd fill slabs of their own, and a slab whose blocks are
// all free is unmapped at once: the memory goes back whole.
//
// One pool per block size and thread: a block is taken from the calling
// thread's pool, and may be given back on any thread, to the pool it came
// from (the records' last references go where they go). Once all of a
// pool's blocks are back, it holds no memory at all.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace chat_relay {

class BlockPool {
 public:
  // The calling thread's pool for blocks of `Size` bytes aligned to
  // `Align`; made on first use and never destroyed, since its blocks may
  // outlive the thread.
  template <size_t Size, size_t Align>
  static BlockPool& of_this_thread() {
    static_assert(Align <= kMaxAlign);
    thread_local BlockPool* pool = make(Size, Align);
    return *pool;
  }

  // One block; throws std::bad_alloc when no slab can be mapped.
  void* allocate();
  // Gives a block of any pool back to its pool; any thread.
  static void deallocate(void* block) noexcept;

  // Slabs this pool holds mapped now (for tests and benchmarks).
  size_t slabs() const;
  size_t blocks_per_slab() const { return capacity_; }

  static constexpr size_t kMaxAlign = 64;

 private:
  struct Slab;
  BlockPool(size_t size, size_t align);
  static BlockPool* make(size_t size, size_t align);
  Slab* map_slab();
  void unlink(Slab* slab);

  const size_t size_;   // of a block, a multiple of the alignment
  const size_t first_;  // offset of the first block in a slab
  const size_t capacity_;
  mutable std::mutex mutex_;
  Slab* available_ = nullptr;  // slabs with a free block
  Slab* spare_ = nullptr;      // an empty slab kept while other blocks are in use
  size_t slabs_ = 0;
  size_t used_ = 0;                 // blocks handed out, over all slabs
  BlockPool* next_pool_ = nullptr;  // every pool, reachable from one global
};

// An allocator of single objects from BlockPool, for allocate_shared and
// the like; arrays go to the ordinary heap.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(BlockPool::of_this_thread<sizeof(T), alignof(T)>().allocate());
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) {
      ::operator delete(p);
      return;
    }
    BlockPool::deallocate(p);
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace chat_relay
