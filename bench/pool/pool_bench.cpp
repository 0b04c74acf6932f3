// The pool against glibc's malloc (fast, not signal-safe) and against the arena allocator of
// Abseil in its signal-safe and plain modes. Compare figures of one run only.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "spe/support/pool.h"
#include "spe/support/poolfreelist.h"

#ifdef VESPORA_BENCH_ABSL
#include "absl/base/internal/low_level_alloc.h"
#endif

namespace {

struct PoolApi {
  static void* allocate(size_t size) { return vespora::poolMalloc(size); }
  static void release(void* p) { vespora::poolFree(p); }
};

struct GlibcApi {
  static void* allocate(size_t size) { return std::malloc(size); }
  static void release(void* p) { std::free(p); }
};

// The process's mapped address space in bytes.
double mappedBytes() {
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// One allocation and its free per iteration. Under contention the pool maps fresh memory
// rather than wait; mapped_growth shows how much that costs.
template <typename Api>
void pairs(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const double mappedBefore = state.thread_index() == 0 ? mappedBytes() : 0;
  for (auto _ : state) {
    void* p = Api::allocate(size);
    benchmark::DoNotOptimize(p);
    Api::release(p);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["mapped_growth"] = benchmark::Counter(
        mappedBytes() - mappedBefore, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  }
}

// 1000 blocks of classes 16 to 256 bytes live at once, freed in reverse order; the time is
// per allocation-and-free pair.
template <typename Api>
void lifo(benchmark::State& state) {
  constexpr int kLive = 1000;
  void* blocks[kLive];
  for (auto _ : state) {
    for (int i = 0; i < kLive; ++i) {
      blocks[i] = Api::allocate(16 + (i % 16) * 16);
      benchmark::DoNotOptimize(blocks[i]);
    }
    for (int i = kLive - 1; i >= 0; --i) Api::release(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kLive);
  state.counters["per_pair"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kLive,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PoolPair(benchmark::State& state) {
  pairs<PoolApi>(state);
}
void BM_GlibcPair(benchmark::State& state) {
  pairs<GlibcApi>(state);
}
void BM_PoolLifo1000(benchmark::State& state) {
  lifo<PoolApi>(state);
}
void BM_GlibcLifo1000(benchmark::State& state) {
  lifo<GlibcApi>(state);
}

// The floor of the pool's design: one pair is two pops (each an exchange, a compare-and-swap
// and a release store) and two pushes (a compare-and-swap each), all uncontended.
void BM_AtomicFloorOfPair(benchmark::State& state) {
  vespora::PoolFreeList lists[2];
  vespora::PoolDescriptor descriptors[2] = {};
  lists[0].push(&descriptors[0]);
  lists[1].push(&descriptors[1]);
  for (auto _ : state) {
    vespora::PoolDescriptor* block = lists[1].popNonBlocking();
    lists[0].push(block);
    vespora::PoolDescriptor* spare = lists[0].popNonBlocking();
    lists[1].push(spare);
    benchmark::DoNotOptimize(lists);
  }
}
BENCHMARK(BM_AtomicFloorOfPair);

#define VESPORA_PAIR_SIZES ->Arg(16)->Arg(48)->Arg(200)->Arg(4096)
BENCHMARK(BM_GlibcPair) VESPORA_PAIR_SIZES->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_PoolPair) VESPORA_PAIR_SIZES->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GlibcLifo1000)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_PoolLifo1000)->Threads(1)->Threads(2)->UseRealTime();

#ifdef VESPORA_BENCH_ABSL
using absl::base_internal::LowLevelAlloc;

template <int32_t kFlags>
struct AbslApi {
  static LowLevelAlloc::Arena* arena() {
    static LowLevelAlloc::Arena* const instance = LowLevelAlloc::NewArena(kFlags);
    return instance;
  }
  static void* allocate(size_t size) { return LowLevelAlloc::AllocWithArena(size, arena()); }
  static void release(void* p) { LowLevelAlloc::Free(p); }
};
using AbslSignalSafeApi = AbslApi<LowLevelAlloc::kAsyncSignalSafe>;
using AbslPlainApi = AbslApi<0>;

void BM_AbslSignalSafePair(benchmark::State& state) {
  pairs<AbslSignalSafeApi>(state);
}
void BM_AbslPlainPair(benchmark::State& state) {
  pairs<AbslPlainApi>(state);
}
void BM_AbslSignalSafeLifo1000(benchmark::State& state) {
  lifo<AbslSignalSafeApi>(state);
}
void BM_AbslPlainLifo1000(benchmark::State& state) {
  lifo<AbslPlainApi>(state);
}

BENCHMARK(BM_AbslSignalSafePair) VESPORA_PAIR_SIZES->UseRealTime();
BENCHMARK(BM_AbslPlainPair) VESPORA_PAIR_SIZES->UseRealTime();
BENCHMARK(BM_AbslSignalSafeLifo1000)->UseRealTime();
BENCHMARK(BM_AbslPlainLifo1000)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
