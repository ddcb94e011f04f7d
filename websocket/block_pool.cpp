#include "websocket/block_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace chat_relay {
namespace {

// Big enough that mapping one is rare (about 400 connection records), small
// enough that the last slab of a loop wastes little.
constexpr size_t kSlabSize = 64 * 1024;

// Under AddressSanitizer the slabs come from the ordinary heap, which its
// leak checker scans: blocks in mapped memory would hide the heap blocks
// they point to, and every one would be reported as leaked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapped = false;
#else
constexpr bool kMapped = true;
#endif

std::atomic<BlockPool*> all_pools{nullptr};

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

void* map_aligned() {
  if constexpr (!kMapped) return std::aligned_alloc(kSlabSize, kSlabSize);
  // Twice the size, then the ends cut off so the slab starts on a multiple
  // of its size: a block finds its slab by masking its address.
  void* raw =
      ::mmap(nullptr, 2 * kSlabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = round_up(start, kSlabSize);
  if (aligned > start) ::munmap(raw, aligned - start);
  uintptr_t end = start + 2 * kSlabSize;
  if (end > aligned + kSlabSize) {
    ::munmap(reinterpret_cast<void*>(aligned + kSlabSize), end - aligned - kSlabSize);
  }
  return reinterpret_cast<void*>(aligned);
}

void unmap(void* slab) {
  if constexpr (kMapped) {
    ::munmap(slab, kSlabSize);
  } else {
    std::free(slab);
  }
}

// Room for a pool's record. Records are few (one per thread and block size)
// and live for good, so they come from pages of their own: taken from the
// heap of the thread that first needs one, a record made by a crowd's first
// client would lie among the crowd's blocks and keep a page of them after
// the crowd has gone.
void* record_room(size_t size) {
  if constexpr (!kMapped) return ::operator new(size);
  constexpr size_t kRecordPages = 16 * 1024;
  static std::mutex mutex;
  static char* next = nullptr;
  static size_t left = 0;
  size = round_up(size, alignof(std::max_align_t));
  std::lock_guard lock(mutex);
  if (left < size) {
    void* pages =
        ::mmap(nullptr, kRecordPages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    next = static_cast<char*>(pages);
    left = kRecordPages;
  }
  void* room = next;
  next += size;
  left -= size;
  return room;
}

}  // namespace

struct BlockPool::Slab {
  BlockPool* owner;
  Slab* prev = nullptr;
  Slab* next = nullptr;
  void* free = nullptr;  // blocks given back, linked through their first word
  size_t used = 0;       // blocks handed out now
  size_t carved = 0;     // blocks handed out from the untouched rest so far
};

BlockPool::BlockPool(size_t size, size_t align)
    : size_(round_up(size < sizeof(void*) ? sizeof(void*) : size, align)),
      first_(round_up(sizeof(Slab), align)),
      capacity_((kSlabSize - first_) / size_) {}

BlockPool* BlockPool::make(size_t size, size_t align) {
  static_assert(alignof(BlockPool) <= alignof(std::max_align_t));
  auto* pool = new (record_room(sizeof(BlockPool)))
      BlockPool(size, align < alignof(void*) ? alignof(void*) : align);
  pool->next_pool_ = all_pools.load(std::memory_order_relaxed);
  while (!all_pools.compare_exchange_weak(pool->next_pool_, pool, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
  return pool;
}

BlockPool::Slab* BlockPool::map_slab() {
  void* memory = map_aligned();
  if (memory == nullptr) return nullptr;
  auto* slab = new (memory) Slab{this};
  ++slabs_;
  return slab;
}

void BlockPool::unlink(Slab* slab) {
  if (slab->prev != nullptr) slab->prev->next = slab->next;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  if (available_ == slab) available_ = slab->next;
  slab->prev = slab->next = nullptr;
}

void* BlockPool::allocate() {
  std::lock_guard lock(mutex_);
  Slab* slab = available_;
  if (slab == nullptr) {
    slab = map_slab();
    if (slab == nullptr) throw std::bad_alloc();
    available_ = slab;
  }
  if (slab == spare_) spare_ = nullptr;
  ++used_;
  void* block = slab->free;
  if (block != nullptr) {
    slab->free = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(slab) + first_ + slab->carved++ * size_;
  }
  if (++slab->used == capacity_) unlink(slab);
  return block;
}

void BlockPool::deallocate(void* block) noexcept {
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabSize - 1));
  BlockPool& pool = *slab->owner;
  Slab* gone[2] = {nullptr, nullptr};
  {
    std::lock_guard lock(pool.mutex_);
    if (slab->used == pool.capacity_) {
      // Full until now, so on no list: it has a free block again.
      slab->next = pool.available_;
      if (pool.available_ != nullptr) pool.available_->prev = slab;
      pool.available_ = slab;
    }
    *static_cast<void**>(block) = slab->free;
    slab->free = block;
    --pool.used_;
    if (--slab->used != 0) return;
    if (pool.used_ == 0) {
      // Every block is back: every slab goes, the spare too.
      gone[0] = slab;
      gone[1] = pool.spare_ != slab ? pool.spare_ : nullptr;
    } else if (pool.spare_ == nullptr) {
      // While other blocks are in use, one empty slab stays, so that a
      // count going up and down across a slab's edge does not map and
      // unmap it each time.
      pool.spare_ = slab;
    } else {
      gone[0] = slab;
    }
    for (Slab* s : gone) {
      if (s == nullptr) continue;
      if (s == pool.spare_) pool.spare_ = nullptr;
      pool.unlink(s);
      --pool.slabs_;
    }
  }
  for (Slab* s : gone) {
    if (s != nullptr) unmap(s);
  }
}

size_t BlockPool::slabs() const {
  std::lock_guard lock(mutex_);
  return slabs_;
}

}  // namespace chat_relay
