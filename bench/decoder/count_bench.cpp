// countSample over 10 million samples, with the pool allocator and with std::allocator, and
// into the per-address latency figures; and the resident memory one count map (address counts
// or latency figures) adds per distinct address.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/residentmemory.h"
#include "spe-record-parser/spebufferiterator.h"
#include "spe/speaddresscounts.h"
#include "spe/spelatencycounts.h"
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

// A load with all three latencies, as a Neoverse core writes it.
const SPEMemoryRecord& sampleLoad() {
  static const SPEMemoryRecord record = [] {
    const uint8_t bytes[] = {0x49, 0x00, 0x99, 0x04, 0x00, 0x98,
                             0x0C, 0x00, 0x9A, 0x01, 0x00, 0x01};
    return *SPEBufferIterator<SPEMemoryRecord>(bytes, bytes + sizeof bytes);
  }();
  return record;
}
void count(SPELatencyCounts& map, uint64_t address) { map.countSample(address, sampleLoad()); }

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
void BM_SkewedLatency(benchmark::State& state) { countAll<SPELatencyCounts>(state, skewed()); }
void BM_UniformLatency(benchmark::State& state) { countAll<SPELatencyCounts>(state, uniform()); }
void BM_SkewedStd(benchmark::State& state) { countAll<StdCounts>(state, skewed()); }
void BM_UniformPool(benchmark::State& state) { countAll<SPEAddressCounts>(state, uniform()); }
void BM_UniformStd(benchmark::State& state) { countAll<StdCounts>(state, uniform()); }

// The resident memory one pool-backed map of the kind adds per distinct address;
// bench/decoder/resident-per-address.sh runs each size alone.
template <typename Map>
void residentPerAddress(benchmark::State& state) {
  bench::residentPerAddress(state, [](size_t n) {
    Map map;
    for (size_t i = 0; i < n; ++i) count(map, 0x400000 + 4 * i);
    const uint64_t after = bench::residentBytes();
    benchmark::DoNotOptimize(map);
    return after;
  });
}
void BM_ResidentBytesPerAddress(benchmark::State& state) {
  residentPerAddress<SPEAddressCounts>(state);
}
void BM_ResidentBytesPerLatencyAddress(benchmark::State& state) {
  residentPerAddress<SPELatencyCounts>(state);
}

BENCHMARK(BM_SkewedStd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkewedPool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniformStd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniformPool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkewedLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniformLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentBytesPerAddress)->Apply(bench::residentSizes);
BENCHMARK(BM_ResidentBytesPerLatencyAddress)->Apply(bench::residentSizes);

}  // namespace

BENCHMARK_MAIN();
