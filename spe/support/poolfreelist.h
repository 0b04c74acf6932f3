// Internals of the signal-safe pool (block header, descriptors, free lists, size classes),
// apart from pool.h so that tests can look at the lists. Neither allocates nor locks; uses
// only std::atomic operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vespora {

inline constexpr uint32_t kPoolAllocatedMagic = 0x0BADF00D;
inline constexpr uint32_t kPoolFreedMagic = 0xF154F00D;
inline constexpr size_t kPoolHeaderSize = 16;
// Classes 1..16 hold blocks of 16 << (k - 1) bytes (16 bytes to 512 KiB).
inline constexpr int kPoolClassCount = 16;
// Blocks of this size or more go back to the system when freed.
inline constexpr uint64_t kPoolUnmapThreshold = uint64_t{1} << 20;

// Starts every block; the caller's pointer is the block start plus 16.
struct PoolBlockHeader {
  uint32_t magic;
  uint32_t reserved;
  uint64_t blockSize;  // whole block, header included
};
static_assert(sizeof(PoolBlockHeader) == kPoolHeaderSize, "16-byte block header");

// One free block, kept apart from the block so that a free block's content stays untouched.
struct PoolDescriptor {
  PoolDescriptor* next;
  void* block;
  uint64_t size;
};

// Where a test may step into a pop: between reading the links and changing the list, with
// popLock held. The pool's lists use NoPopHooks, which does nothing.
struct NoPopHooks {
  static void insidePop() {}
};

// A last-in-first-out list of descriptors. Pushes are lock-free and never wait; only poppers
// take popLock, so that a descriptor cannot be popped and pushed back under a pop in progress
// (which would let that pop install a stale next pointer).
template <typename Hooks>
struct BasicPoolFreeList {
  std::atomic<PoolDescriptor*> head{nullptr};
  std::atomic<int32_t> popLock{0};

  void push(PoolDescriptor* descriptor) {
    PoolDescriptor* first = head.load(std::memory_order_acquire);
    do {
      descriptor->next = first;
    } while (!head.compare_exchange_weak(first, descriptor, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  }

  // Gives up at once when another pop holds the list (possibly the code this signal handler
  // interrupted); the caller then maps fresh memory.
  PoolDescriptor* popNonBlocking() {
    if (popLock.exchange(1, std::memory_order_acquire) != 0) {
      return nullptr;
    }
    PoolDescriptor* first = popHeld();
    popLock.store(0, std::memory_order_release);
    return first;
  }

  // Waits for a pop in progress on another thread; never call it where it can interrupt one.
  PoolDescriptor* popBlocking() {
    while (popLock.exchange(1, std::memory_order_acquire) != 0) {
      while (popLock.load(std::memory_order_relaxed) != 0) {
      }
    }
    PoolDescriptor* first = popHeld();
    popLock.store(0, std::memory_order_release);
    return first;
  }

  // Like popNonBlocking, but takes the first descriptor (from the head) whose block holds at
  // least size bytes; nothing when none does. Used for large blocks, which share list 16 with
  // the class's own blocks. The first fit, not the best, keeps the pop lock held briefly.
  PoolDescriptor* popFitNonBlocking(uint64_t size) {
    if (popLock.exchange(1, std::memory_order_acquire) != 0) {
      return nullptr;
    }
    PoolDescriptor* found = popFitHeld(size);
    popLock.store(0, std::memory_order_release);
    return found;
  }

  // Compare-and-swap alone: sound only while no descriptor can be popped and pushed back
  // during the pop (for example a single popper), since it is open to the ABA problem.
  PoolDescriptor* popLockFree() { return popHeld(); }

  PoolDescriptor* first() const { return head.load(std::memory_order_acquire); }
  bool empty() const { return first() == nullptr; }

 private:
  PoolDescriptor* popHeld() {
    PoolDescriptor* first = head.load(std::memory_order_acquire);
    while (first != nullptr) {
      PoolDescriptor* next = first->next;
      Hooks::insidePop();
      // A failed swap means a push changed head; the reloaded value is retried.
      if (head.compare_exchange_weak(first, next, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        break;
      }
    }
    return first;
  }

  // With popLock held no descriptor leaves the list but through this call, and pushes only put
  // new descriptors before the head: every link behind the head stays as read, so a descriptor
  // behind the head is unlinked with a plain store to its predecessor. Only taking the head
  // itself needs the compare-and-swap, and a push that wins the race means searching again.
  PoolDescriptor* popFitHeld(uint64_t size) {
    for (;;) {
      PoolDescriptor* previous = nullptr;
      PoolDescriptor* found = head.load(std::memory_order_acquire);
      while (found != nullptr && found->size < size) {
        previous = found;
        found = found->next;
      }
      if (found == nullptr) {
        return nullptr;
      }
      Hooks::insidePop();
      if (previous != nullptr) {
        previous->next = found->next;
        return found;
      }
      PoolDescriptor* expected = found;
      if (head.compare_exchange_strong(expected, found->next, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return found;
      }
    }
  }
};

using PoolFreeList = BasicPoolFreeList<NoPopHooks>;

// List 0 holds spare descriptors, lists 1..16 free blocks of classes 1..16.
PoolFreeList& poolFreeList(int index);

// Class 1..16 of a request of size bytes, or 0 when it needs a large block.
inline int poolSizeClass(size_t size) {
  const size_t units = size / 16 + (size % 16 != 0 ? 1 : 0);
  if (units == 0) {
    return 1;
  }
  const int bits = 64 - __builtin_clzll(units);
  return bits > kPoolClassCount - 1 ? 0 : bits + 1;
}

inline constexpr uint64_t poolClassBlockSize(int sizeClass) {
  return uint64_t{16} << (sizeClass - 1);
}

}  // namespace vespora
