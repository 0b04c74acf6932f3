#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe/support/pool.h"
#include "spe/support/poolfreelist.h"

namespace vespora {
namespace {

uint64_t pageSize() {
  return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}
uint64_t roundToPages(uint64_t size) {
  return (size + pageSize() - 1) / pageSize() * pageSize();
}
// The block a request above the largest class gets: whole 16-byte units and the header, in
// whole pages.
uint64_t largeBlockSize(size_t request) {
  return roundToPages((request + 15) / 16 * 16 + kPoolHeaderSize);
}

PoolBlockHeader* headerOf(void* p) {
  return reinterpret_cast<PoolBlockHeader*>(static_cast<char*>(p) - kPoolHeaderSize);
}

// msync fails with ENOMEM on an address range that is no longer mapped.
bool isMapped(void* block, uint64_t size) {
  return msync(block, size, MS_ASYNC) == 0;
}

void fillPattern(void* p, size_t size, uint8_t seed) {
  auto* bytes = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
}

size_t firstPatternMismatch(const void* p, size_t size, uint8_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<uint8_t>(seed + i * 7)) return i;
  }
  return size;
}

struct SizeClassCase {
  const char* name;
  size_t request;
  uint64_t blockSize;  // before page rounding for large blocks
  bool large;
  int freedList;  // list the freed block joins; 0 when it is unmapped
};

void PrintTo(const SizeClassCase& c, std::ostream* os) {
  *os << c.name;
}

// Blocks that earlier tests (the stress test, for one) left on list 16 would serve class 16 or
// fit a large request; they wait aside while a case looks at that list.
template <typename Case>
class ListSixteenAside : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    while (PoolDescriptor* descriptor = list().popNonBlocking()) aside_.push_back(descriptor);
  }
  // The case's own free blocks stay on the list, behind the ones set aside.
  void TearDown() override {
    for (auto it = aside_.rbegin(); it != aside_.rend(); ++it) list().push(*it);
  }
  static PoolFreeList& list() { return poolFreeList(kPoolClassCount); }

 private:
  std::vector<PoolDescriptor*> aside_;
};

class PoolSizeClassTest : public ListSixteenAside<SizeClassCase> {};

TEST_P(PoolSizeClassTest, BlockSizeFreeListAndReuse) {
  const SizeClassCase& c = GetParam();
  const uint64_t blockSize = c.large ? roundToPages(c.blockSize) : c.blockSize;

  void* p = poolMalloc(c.request);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  PoolBlockHeader* header = headerOf(p);
  EXPECT_EQ(header->magic, kPoolAllocatedMagic);
  EXPECT_EQ(header->blockSize, blockSize);
  const size_t usable = blockSize - kPoolHeaderSize;
  ASSERT_GE(usable, c.request);
  fillPattern(p, usable, 3);

  poolFree(p);
  if (c.freedList == 0) {
    EXPECT_FALSE(isMapped(header, blockSize)) << "a block of 1 MiB or more is unmapped";
    return;
  }
  EXPECT_EQ(header->magic, kPoolFreedMagic);
  // Free lists are kept through descriptors: the block keeps its content.
  EXPECT_EQ(firstPatternMismatch(p, usable, 3), usable);
  const PoolDescriptor* top = poolFreeList(c.freedList).first();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->block, static_cast<void*>(header));
  EXPECT_EQ(top->size, blockSize);

  // Last in, first out: the next request of that list's class gets the same block back,
  // with the size recorded for it (a large block under 1 MiB serves class 16).
  void* again = poolMalloc(c.large ? 524272 : c.request);
  EXPECT_EQ(again, p);
  EXPECT_EQ(headerOf(again)->magic, kPoolAllocatedMagic);
  EXPECT_EQ(headerOf(again)->blockSize, blockSize);
  poolFree(again);
}

const SizeClassCase kSizeClassCases[] = {
    {"Zero", 0, 16, false, 1},
    {"Sixteen", 16, 32, false, 2},
    {"Seventeen", 17, 64, false, 3},
    {"FortyEight", 48, 64, false, 3},
    {"FortyNine", 49, 128, false, 4},
    {"Page", 4096, 8192, false, 10},
    {"LargestPooled", 524272, 524288, false, 16},
    {"SmallestLarge", 524273, 524304, true, 16},
    {"LargeOneMiB", 1048560, 1048576, true, 0},
    {"LargeFiveMiB", 5 << 20, (5 << 20) + 16, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Sizes, PoolSizeClassTest, ::testing::ValuesIn(kSizeClassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Large blocks under 1 MiB wait on list 16 for a request they hold; blocks of 1 MiB or more go
// back to the system. Each case frees blocks of the given sizes, in order (the last kept one is
// the list's head), then asks for one more.
struct LargeReuseCase {
  const char* name;
  std::vector<size_t> freed;
  size_t request;
  int servedBy;  // index into freed of the block that serves the request; -1: fresh memory
};

void PrintTo(const LargeReuseCase& c, std::ostream* os) {
  *os << c.name;
}

class PoolLargeReuseTest : public ListSixteenAside<LargeReuseCase> {};

TEST_P(PoolLargeReuseTest, FirstFreedBlockThatHoldsTheRequest) {
  const LargeReuseCase& c = GetParam();
  std::vector<void*> freed;
  for (size_t size : c.freed) {
    freed.push_back(poolMalloc(size));
    fillPattern(freed.back(), size, 5);
  }
  for (void* p : freed) poolFree(p);
  std::vector<bool> kept;
  for (size_t i = 0; i < freed.size(); ++i) {
    const uint64_t blockSize = largeBlockSize(c.freed[i]);
    kept.push_back(blockSize < kPoolUnmapThreshold);
    if (!kept.back()) {
      EXPECT_FALSE(isMapped(headerOf(freed[i]), blockSize))
          << "a freed block of " << blockSize << " bytes is unmapped";
    }
  }

  const uint64_t mappedBefore = poolMappedBytes();
  void* p = poolMalloc(c.request);
  const uint64_t mapped = poolMappedBytes() - mappedBefore;
  ASSERT_EQ(headerOf(p)->magic, kPoolAllocatedMagic);
  ASSERT_GE(headerOf(p)->blockSize - kPoolHeaderSize, c.request);
  fillPattern(p, c.request, 9);

  // An unmapped block's address may come back with fresh memory: only kept ones are compared.
  if (c.servedBy < 0) {
    for (size_t i = 0; i < freed.size(); ++i) {
      if (kept[i]) {
        EXPECT_NE(p, freed[i]);
      }
    }
    EXPECT_EQ(mapped, headerOf(p)->blockSize) << "fresh memory for the request alone";
  } else {
    EXPECT_EQ(p, freed[size_t(c.servedBy)]);
    EXPECT_EQ(headerOf(p)->blockSize, largeBlockSize(c.freed[size_t(c.servedBy)]))
        << "the block keeps its own size";
    EXPECT_EQ(mapped, 0u) << "nothing mapped";
  }
  // Every other kept block is still on the list, untouched, in its order.
  std::vector<void*> expected;
  for (size_t i = freed.size(); i-- > 0;) {
    if (kept[i] && freed[i] != p) expected.push_back(freed[i]);
  }
  std::vector<void*> onList;
  for (const PoolDescriptor* d = list().first(); d != nullptr; d = d->next) {
    onList.push_back(static_cast<char*>(d->block) + kPoolHeaderSize);
    EXPECT_EQ(d->size, headerOf(onList.back())->blockSize);
  }
  EXPECT_EQ(onList, expected);
  for (size_t i = 0; i < freed.size(); ++i) {
    if (!kept[i] || freed[i] == p) continue;
    EXPECT_EQ(headerOf(freed[i])->magic, kPoolFreedMagic);
    EXPECT_EQ(firstPatternMismatch(freed[i], c.freed[i], 5), c.freed[i]);
  }
  EXPECT_EQ(list().popLock.load(), 0);
  poolFree(p);
}

const LargeReuseCase kLargeReuseCases[] = {
    {"SameSize", {600000}, 600000, 0},
    {"SmallerFreedBlockDoesNotServe", {530000}, 600000, -1},
    {"LargerFreedBlockServes", {900000}, 600000, 0},
    {"HeadHoldsIt", {600000, 900000}, 600000, 1},
    {"FirstThatHoldsItBehindHead", {900000, 600000, 530000}, 550000, 1},
    {"OnlyFitBehindHead", {700000, 530000}, 650000, 0},
    {"ClassSixteenTakesTheHead", {900000, 600000}, 524272, 1},
    {"ClassSixteenBlockServesNoLargeRequest", {524272}, 524273, -1},
    // A block of 1 MiB is unmapped when freed, so a request of that size is mapped afresh; a
    // larger freed block is unmapped too, and does not serve it either. A kept block beside
    // them stays on the list.
    {"OneMiBBlockIsUnmappedAndMappedAfresh", {600000, 1048560}, 1048560, -1},
    {"LargerBlockIsUnmappedAndServesNoOneMiBRequest", {3 << 20, 600000}, 1048560, -1},
};
INSTANTIATE_TEST_SUITE_P(Sizes, PoolLargeReuseTest, ::testing::ValuesIn(kLargeReuseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolTest, ZeroByteRequestsAreUnique) {
  void* a = poolMalloc(0);
  void* b = poolMalloc(0);
  EXPECT_NE(a, b);
  poolFree(b);
  poolFree(a);
  poolFree(nullptr);
}

// What a signal handler meets when it interrupts a pop: the busy lists are passed over, the
// pool maps fresh memory and descriptors instead of waiting.
TEST(PoolTest, BusyListsAreNotWaitedFor) {
  void* p = poolMalloc(200);
  poolFree(p);
  PoolFreeList& list = poolFreeList(5);
  ASSERT_EQ(list.first()->block, static_cast<void*>(headerOf(p)));

  list.popLock.store(1);
  poolFreeList(0).popLock.store(1);
  // A large request meets a busy list 16 the same way.
  void* large = poolMalloc(600000);
  poolFree(large);
  poolFreeList(kPoolClassCount).popLock.store(1);
  void* otherLarge = poolMalloc(600000);
  EXPECT_NE(otherLarge, large);
  poolFreeList(kPoolClassCount).popLock.store(0);
  poolFree(otherLarge);
  void* q = poolMalloc(200);
  EXPECT_NE(q, p);
  EXPECT_EQ(headerOf(q)->blockSize, 256u);
  poolFree(q);
  EXPECT_EQ(list.first()->block, static_cast<void*>(headerOf(q)));
  poolFreeList(0).popLock.store(0);
  list.popLock.store(0);

  EXPECT_EQ(poolMalloc(200), q);
  poolFree(q);
}

TEST(PoolTest, CallocZeroesARecycledBlock) {
  void* p = poolMalloc(64);
  std::memset(p, 0xff, 64);
  poolFree(p);
  auto* q = static_cast<uint8_t*>(poolCalloc(8, 8));
  ASSERT_EQ(static_cast<void*>(q), p) << "the freed block comes back first";
  for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], 0) << "byte " << i;
  poolFree(q);
}

struct ReallocCase {
  const char* name;
  size_t initial;  // 0: realloc of null
  size_t request;
  bool sameBlock;
};

void PrintTo(const ReallocCase& c, std::ostream* os) {
  *os << c.name;
}

class PoolReallocTest : public ::testing::TestWithParam<ReallocCase> {};

TEST_P(PoolReallocTest, KeepsOrMovesTheContent) {
  const ReallocCase& c = GetParam();
  void* p = c.initial == 0 ? nullptr : poolMalloc(c.initial);
  const size_t usable = p == nullptr ? 0 : headerOf(p)->blockSize - kPoolHeaderSize;
  if (p != nullptr) fillPattern(p, usable, 11);

  void* q = poolRealloc(p, c.request);
  ASSERT_NE(q, nullptr);
  EXPECT_GE(headerOf(q)->blockSize - kPoolHeaderSize, c.request);
  EXPECT_EQ(headerOf(q)->magic, kPoolAllocatedMagic);
  if (c.sameBlock) {
    EXPECT_EQ(q, p) << "a block never shrinks or moves while the request fits";
  } else {
    EXPECT_NE(q, p);
    EXPECT_EQ(firstPatternMismatch(q, usable, 11), usable) << "the old usable bytes are copied";
    if (p != nullptr) {
      EXPECT_EQ(headerOf(p)->magic, kPoolFreedMagic) << "the old block is freed";
    }
  }
  poolFree(q);
}

const ReallocCase kReallocCases[] = {
    {"Null", 0, 40, false},
    {"Shrink", 100, 10, true},
    {"WholeUsablePart", 100, 112, true},
    {"OneByteMore", 100, 113, false},
    {"PooledToLarge", 1000, 600000, false},
    {"LargeToLarger", 600000, 2000000, false},
};
INSTANTIATE_TEST_SUITE_P(Reallocs, PoolReallocTest, ::testing::ValuesIn(kReallocCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrnoCase {
  const char* name;
  void (*operation)();
};

void PrintTo(const ErrnoCase& c, std::ostream* os) {
  *os << c.name;
}

class PoolErrnoTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(PoolErrnoTest, LeavesErrnoAlone) {
  errno = 4242;
  GetParam().operation();
  EXPECT_EQ(errno, 4242);
}

const ErrnoCase kErrnoCases[] = {
    {"SmallBlock", [] { poolFree(poolMalloc(24)); }},
    {"FreshClass", [] { poolFree(poolMalloc(65536)); }},
    {"LargeUnmapped", [] { poolFree(poolMalloc(3 << 20)); }},
    {"Calloc", [] { poolFree(poolCalloc(3, 50)); }},
    {"ReallocMoves", [] { poolFree(poolRealloc(poolMalloc(10), 5000)); }},
    {"FreeNull", [] { poolFree(nullptr); }},
};
INSTANTIATE_TEST_SUITE_P(Calls, PoolErrnoTest, ::testing::ValuesIn(kErrnoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolFreeListTest, LifoWithPopLock) {
  PoolDescriptor d[3] = {};
  PoolFreeList list;
  EXPECT_TRUE(list.empty());
  for (PoolDescriptor& descriptor : d) list.push(&descriptor);
  EXPECT_EQ(list.first(), &d[2]);
  EXPECT_EQ(list.popNonBlocking(), &d[2]);

  // A pop in progress elsewhere: the non-blocking pop gives up, pushes still go through.
  list.popLock.store(1);
  EXPECT_EQ(list.popNonBlocking(), nullptr);
  list.push(&d[2]);
  EXPECT_EQ(list.first(), &d[2]);
  list.popLock.store(0);

  EXPECT_EQ(list.popBlocking(), &d[2]);
  EXPECT_EQ(list.popLockFree(), &d[1]);
  EXPECT_EQ(list.popNonBlocking(), &d[0]);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.popNonBlocking(), nullptr);
  EXPECT_EQ(list.popBlocking(), nullptr);
  EXPECT_EQ(list.popLock.load(), 0);
}

TEST(PoolFreeListTest, FitPopTakesTheFirstThatHoldsAndNeverWaits) {
  PoolDescriptor d[4] = {};
  const uint64_t sizes[] = {700, 900, 600, 800};
  PoolFreeList list;
  for (int i = 0; i < 4; ++i) {
    d[i].size = sizes[i];
    list.push(&d[i]);
  }
  list.popLock.store(1);
  EXPECT_EQ(list.popFitNonBlocking(600), nullptr) << "a pop in progress: give up at once";
  list.popLock.store(0);

  // From the head: 800, 600, 900, 700.
  EXPECT_EQ(list.popFitNonBlocking(850), &d[1]);
  EXPECT_EQ(list.popFitNonBlocking(1000), nullptr);
  EXPECT_EQ(list.popFitNonBlocking(650), &d[3]);
  EXPECT_EQ(list.popFitNonBlocking(0), &d[2]);
  EXPECT_EQ(list.first(), &d[0]);
  EXPECT_EQ(d[0].next, nullptr);
  EXPECT_EQ(list.popLock.load(), 0);
}

TEST(PoolAllocatorTest, ContainersLiveInThePool) {
  std::vector<uint64_t, PoolAllocator<uint64_t>> values;
  for (uint64_t i = 0; i < 5000; ++i) values.push_back(i * i);
  EXPECT_EQ(headerOf(values.data())->magic, kPoolAllocatedMagic);
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(values[i], i * i);

  // Node containers rebind the allocator to their node type.
  std::map<int, int, std::less<int>, PoolAllocator<std::pair<const int, int>>> counts;
  for (int i = 0; i < 1000; ++i) counts[i % 37] += i;
  EXPECT_EQ(counts.size(), 37u);
  EXPECT_EQ(counts[0], 13986);

  PoolAllocator<std::pair<const int, int>> pairs;
  EXPECT_TRUE(pairs == PoolAllocator<char>(pairs));
  EXPECT_FALSE(pairs != PoolAllocator<char>());
}

// mmap fails with EACCES in this process only; false when seccomp filters are unavailable
// (qemu's user mode, for one).
bool denyMmap() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

// Why mmap cannot be denied to the pool alone here, or nullptr when it can.
const char* whyMmapCannotBeDenied() {
  if (kThreadSanitizer) {
    return "ThreadSanitizer's runtime maps memory for itself and dies first when mmap fails";
  }
  const pid_t child = fork();
  if (child == 0) _exit(denyMmap() ? 0 : 1);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0) {
    return nullptr;
  }
  return "cannot install a seccomp filter that makes mmap fail (qemu-user, for one, has none)";
}

// A header claiming a 1 MiB block at an address munmap refuses (not page-aligned).
void freeMisalignedLargeBlock() {
  void* pages =
      mmap(nullptr, 2 * pageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  auto* header = reinterpret_cast<PoolBlockHeader*>(static_cast<char*>(pages) + 16);
  header->magic = kPoolAllocatedMagic;
  header->blockSize = kPoolUnmapThreshold;
  poolFree(reinterpret_cast<char*>(header) + kPoolHeaderSize);
}

// The aborting child leaves no core file behind (qemu writes its own otherwise).
void disableCoreDump() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

void withoutCoreDump(void (*action)()) {
  disableCoreDump();
  action();
}

struct FatalCase {
  const char* name;
  void (*action)();
  const char* message;
  const char* (*unavailable)() = nullptr;  // the reason it cannot be provoked here, or nullptr
};

void PrintTo(const FatalCase& c, std::ostream* os) {
  *os << c.name;
}

class PoolDeathTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(PoolDeathTest, WritesTheMessageAndAborts) {
  const FatalCase& c = GetParam();
  if (c.unavailable != nullptr) {
    if (const char* reason = c.unavailable()) GTEST_SKIP() << reason;
  }
  EXPECT_EXIT(withoutCoreDump(c.action), ::testing::KilledBySignal(SIGABRT),
              std::string("^") + c.message);
}

alignas(16) uint8_t gNoMagic[64];

const FatalCase kFatalCases[] = {
    {"DoubleFree",
     [] {
       void* p = poolMalloc(40);
       poolFree(p);
       poolFree(p);
     },
     "double free\n"},
    {"BadFree", [] { poolFree(gNoMagic + 16); }, "bad free\n"},
    {"ReallocOfFreedBlock",
     [] {
       void* p = poolMalloc(40);
       poolFree(p);
       (void)poolRealloc(p, 100);
     },
     "bad realloc\n"},
    {"CallocProductOverflows", [] { (void)poolCalloc(uint64_t{1} << 33, uint64_t{1} << 31); },
     "Out of memory\n"},
    {"AllocatorArrayOverflows", [] { (void)PoolAllocator<uint64_t>().allocate(SIZE_MAX / 4); },
     "Out of memory\n"},
    {"RequestTooLargeToRound", [] { (void)poolMalloc(SIZE_MAX - 8); }, "Out of memory\n"},
    {"MmapOutOfMemory", [] { (void)poolMalloc(uint64_t{1} << 62); }, "Out of memory\n"},
    {"MmapDenied",
     [] {
       if (denyMmap()) (void)poolMalloc(8 << 20);
     },
     "mmap failed\n", whyMmapCannotBeDenied},
    {"MunmapRefused", freeMisalignedLargeBlock, "munmap failed\n"},
};
INSTANTIATE_TEST_SUITE_P(Faults, PoolDeathTest, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolExitDeathTest, ExitsWhenAbortIsIgnored) {
  EXPECT_EXIT(
      {
        disableCoreDump();
        signal(SIGABRT, SIG_IGN);
        void* p = poolMalloc(8);
        poolFree(p);
        poolFree(p);
      },
      ::testing::ExitedWithCode(1), "^double free\n");
}

}  // namespace
}  // namespace vespora
