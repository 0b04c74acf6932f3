// countSample over 10 million samples, with the pool allocator and with std::allocator.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "spe/speaddresscounts.h"
#include "spedatagenerator.h"

namespace {

using namespace vespora;

constexpr size_t kSamples = 10'000'000;

using StdCounts = std::unordered_map<uint64_t, uint64_t>;

const std::vector<uint64_t>& skewed() {
  static const auto a = bench::skewedAddresses(kSamples, 4000, 17);
  return a;
}
const std::vector<uint64_t>& uniform() {
  static const auto a = bench::uniformAddresses(kSamples, 1'000'000, 23);
  return a;
}

// The same find-or-insert and increment as SPEAddressCounts::countSample.
void count(StdCounts& map, uint64_t address) { ++map[address]; }
void count(SPEAddressCounts& map, uint64_t address) { map.countSample(address); }

template <typename Map>
void countAll(benchmark::State& state, const std::vector<uint64_t>& addresses) {
  size_t distinct = 0;
  for (auto _ : state) {
    // A fresh map per run; its destruction is timed too, as the profiler's teardown pays it.
    Map map;
    for (uint64_t a : addresses) count(map, a);
    distinct = map.size();
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(addresses.size()));
  state.counters["distinct"] = double(distinct);
}

void BM_SkewedPool(benchmark::State& state) { countAll<SPEAddressCounts>(state, skewed()); }
void BM_SkewedStd(benchmark::State& state) { countAll<StdCounts>(state, skewed()); }
void BM_UniformPool(benchmark::State& state) { countAll<SPEAddressCounts>(state, uniform()); }
void BM_UniformStd(benchmark::State& state) { countAll<StdCounts>(state, uniform()); }

BENCHMARK(BM_SkewedStd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkewedPool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniformStd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniformPool)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
