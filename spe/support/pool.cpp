// Signal-safe memory pool: neither allocates from the C library nor locks; uses only mmap,
// munmap, sysconf, write, raise and _exit (plus memcpy and memset on its own blocks).
#include "spe/support/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "spe/support/poolfreelist.h"

namespace vespora {
namespace {

// Zero-initialised at load time, so the pool works before any constructor has run.
PoolFreeList gFreeLists[kPoolClassCount + 1];
// Concurrent first uses may both ask sysconf and store the same value.
std::atomic<int32_t> gPageSize{0};
// Bytes mapped and not unmapped, for callers that watch the pool's footprint.
std::atomic<uint64_t> gMappedBytes{0};

// Keeps errno as the caller left it, whatever the pool's system calls do to it.
class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver&) = delete;
  ErrnoSaver& operator=(const ErrnoSaver&) = delete;

 private:
  int saved_;
};

// One write of the whole message, then abort; _exit covers a caught or ignored SIGABRT.
template <size_t N>
[[noreturn]] void fatal(const char (&message)[N]) noexcept {
  (void)!write(2, message, N - 1);
  raise(SIGABRT);
  _exit(1);
}

size_t pageSize() {
  int32_t size = gPageSize.load(std::memory_order_relaxed);
  if (size == 0) {
    size = static_cast<int32_t>(sysconf(_SC_PAGESIZE));
    gPageSize.store(size, std::memory_order_relaxed);
  }
  return static_cast<size_t>(size);
}

// Rounds up to whole pages; a size too large to round is more than any mapping can hold.
size_t roundToPages(size_t size) {
  const size_t page = pageSize();
  if (size > SIZE_MAX - (page - 1)) {
    fatal("Out of memory\n");
  }
  return (size + page - 1) / page * page;
}

void* mapMemory(size_t length) {
  ErrnoSaver errnoSaver;
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    if (errno == ENOMEM) {
      fatal("Out of memory\n");
    }
    fatal("mmap failed\n");
  }
  gMappedBytes.fetch_add(length, std::memory_order_relaxed);
  return memory;
}

// A spare descriptor, or a fresh page of them when list 0 is empty or busy.
PoolDescriptor* getDescriptor() {
  if (PoolDescriptor* descriptor = gFreeLists[0].popNonBlocking()) {
    return descriptor;
  }
  const size_t page = pageSize();
  auto* descriptors = static_cast<PoolDescriptor*>(mapMemory(page));
  const size_t count = page / sizeof(PoolDescriptor);
  for (size_t i = 1; i < count; ++i) {
    gFreeLists[0].push(&descriptors[i]);
  }
  return &descriptors[0];
}

void* startBlock(void* block, uint64_t blockSize) {
  auto* header = static_cast<PoolBlockHeader*>(block);
  header->magic = kPoolAllocatedMagic;
  header->blockSize = blockSize;
  return static_cast<char*>(block) + kPoolHeaderSize;
}

PoolBlockHeader* headerOf(void* ptr) {
  return reinterpret_cast<PoolBlockHeader*>(static_cast<char*>(ptr) - kPoolHeaderSize);
}

void* allocate(size_t size) {
  const int sizeClass = poolSizeClass(size);
  if (sizeClass == 0) {
    // Whole 16-byte units plus the header; a size near 2^64 would wrap around, and no
    // mapping could hold it anyway.
    const size_t units = size / 16 + (size % 16 != 0 ? 1 : 0);
    if (units > (SIZE_MAX - kPoolHeaderSize) / 16) {
      fatal("Out of memory\n");
    }
    const size_t blockSize = roundToPages(units * 16 + kPoolHeaderSize);
    // Blocks under 1 MiB are never unmapped; a freed one that is large enough serves again.
    if (blockSize < kPoolUnmapThreshold) {
      if (PoolDescriptor* descriptor = gFreeLists[kPoolClassCount].popFitNonBlocking(blockSize)) {
        void* block = descriptor->block;
        const uint64_t size = descriptor->size;
        gFreeLists[0].push(descriptor);
        return startBlock(block, size);
      }
    }
    return startBlock(mapMemory(blockSize), blockSize);
  }

  PoolFreeList& list = gFreeLists[sizeClass];
  if (PoolDescriptor* descriptor = list.popNonBlocking()) {
    void* block = descriptor->block;
    const uint64_t blockSize = descriptor->size;
    gFreeLists[0].push(descriptor);
    return startBlock(block, blockSize);
  }

  // The list was empty, or another pop held it: cut a fresh chunk into blocks of the class.
  const uint64_t blockSize = poolClassBlockSize(sizeClass);
  const size_t chunkSize = roundToPages(blockSize);
  char* chunk = static_cast<char*>(mapMemory(chunkSize));
  const size_t blocks = chunkSize / blockSize;
  for (size_t i = 1; i < blocks; ++i) {
    PoolDescriptor* descriptor = getDescriptor();
    descriptor->block = chunk + i * blockSize;
    descriptor->size = blockSize;
    list.push(descriptor);
  }
  return startBlock(chunk, blockSize);
}

void release(void* ptr) {
  PoolBlockHeader* header = headerOf(ptr);
  if (header->magic == kPoolFreedMagic) {
    fatal("double free\n");
  }
  if (header->magic != kPoolAllocatedMagic) {
    fatal("bad free\n");
  }
  header->magic = kPoolFreedMagic;
  const uint64_t blockSize = header->blockSize;

  // floor(log2(size / 16)) + 1 is the list; 1 MiB and more goes back to the system.
  const uint64_t units = blockSize / 16;
  const int list = units == 0 ? 1 : 64 - __builtin_clzll(units);
  if (list > kPoolClassCount) {
    ErrnoSaver errnoSaver;
    if (munmap(header, blockSize) != 0) {
      fatal("munmap failed\n");
    }
    gMappedBytes.fetch_sub(blockSize, std::memory_order_relaxed);
    return;
  }
  // A large block under 1 MiB joins list 16 with its real size; it serves class 16 or a large
  // request that it holds.
  PoolDescriptor* descriptor = getDescriptor();
  descriptor->block = header;
  descriptor->size = blockSize;
  gFreeLists[list].push(descriptor);
}

}  // namespace

PoolFreeList& poolFreeList(int index) {
  return gFreeLists[index];
}

uint64_t poolMappedBytes() noexcept {
  return gMappedBytes.load(std::memory_order_relaxed);
}

void* poolMalloc(size_t size) noexcept {
  ErrnoSaver errnoSaver;
  return allocate(size);
}

void poolFree(void* ptr) noexcept {
  ErrnoSaver errnoSaver;
  if (ptr != nullptr) {
    release(ptr);
  }
}

void* poolCalloc(size_t count, size_t size) noexcept {
  ErrnoSaver errnoSaver;
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    fatal("Out of memory\n");
  }
  void* ptr = allocate(bytes);
  // Recycled blocks keep their old content.
  std::memset(ptr, 0, bytes);
  return ptr;
}

void* poolRealloc(void* ptr, size_t size) noexcept {
  ErrnoSaver errnoSaver;
  if (ptr == nullptr) {
    return allocate(size);
  }
  const PoolBlockHeader* header = headerOf(ptr);
  if (header->magic != kPoolAllocatedMagic) {
    fatal("bad realloc\n");
  }
  const size_t usable = header->blockSize - kPoolHeaderSize;
  if (size <= usable) {
    return ptr;
  }
  void* grown = allocate(size);
  std::memcpy(grown, ptr, usable);
  release(ptr);
  return grown;
}

namespace pooldetail {
void* poolMallocArray(size_t count, size_t size) noexcept {
  ErrnoSaver errnoSaver;
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    fatal("Out of memory\n");
  }
  return allocate(bytes);
}
}  // namespace pooldetail

}  // namespace vespora
