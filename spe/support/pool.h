// Signal-safe memory pool: neither allocates from the C library nor locks; uses only mmap,
// munmap, sysconf, write, raise and _exit. Callable from a signal handler, also one that
// interrupts another pool call on the same thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vespora {

// Never returns null: a failure writes a fixed message on fd 2 and aborts. Results are 16-byte
// aligned; a request of 0 bytes yields a unique pointer with no usable bytes.
void* poolMalloc(size_t size) noexcept;
// Accepts null. Blocks below 1 MiB are recycled, larger ones unmapped. A freed block above
// the largest class (512 KiB) serves that class or a later request that it holds.
void poolFree(void* ptr) noexcept;
// Zeroed memory; a count and size whose product overflows 64 bits aborts with "Out of memory".
void* poolCalloc(size_t count, size_t size) noexcept;
// Null ptr allocates; a block never shrinks, so a size that fits returns ptr unchanged.
void* poolRealloc(void* ptr, size_t size) noexcept;

// Bytes the pool has mapped and not unmapped (blocks, free or not, and descriptor pages).
// One atomic load: cheap and signal-safe.
uint64_t poolMappedBytes() noexcept;

namespace pooldetail {
// poolMalloc of count * size, aborting with "Out of memory" when the product overflows.
void* poolMallocArray(size_t count, size_t size) noexcept;
}  // namespace pooldetail

// Standard allocator over the pool; all instances are interchangeable and nothing throws.
template <typename T>
class PoolAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;

  static_assert(alignof(T) <= 16, "the pool aligns blocks to 16 bytes");

  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) noexcept {
    return static_cast<T*>(pooldetail::poolMallocArray(n, sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { poolFree(p); }
};

template <typename T, typename U>
bool operator==(const PoolAllocator<T>&, const PoolAllocator<U>&) noexcept {
  return true;
}
template <typename T, typename U>
bool operator!=(const PoolAllocator<T>&, const PoolAllocator<U>&) noexcept {
  return false;
}

}  // namespace vespora
