// The resident memory the per-address figures of loads and stores add: one latency map (per
// class) and the loads' data-source map, each taking N distinct instruction addresses, with
// one data-source value per address.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "bench/residentmemory.h"
#include "spe-record-parser/spememoryrecord.h"
#include "spe/spelatencycounts.h"

namespace {

using namespace vespora;
using bench::residentBytes;
using bench::residentPerAddress;

// A load with all three latencies, as the decoder leaves it.
SPEMemoryRecord sampledLoad() {
  SPEMemoryRecord record;
  record.beginRecord();
  const uint8_t load[1] = {0x00};
  const uint8_t total[2] = {40, 0}, issue[2] = {6, 0}, translation[2] = {3, 0};
  record.unknownPacket(0x49, load, 1);
  record.unknownPacket(0x98, total, 2);
  record.unknownPacket(0x99, issue, 2);
  record.unknownPacket(0x9A, translation, 2);
  record.endRecord();
  return record;
}

void BM_ResidentBytesPerLatencyAddress(benchmark::State& state) {
  const SPEMemoryRecord record = sampledLoad();
  residentPerAddress(state, [&](size_t n) {
    SPELatencyCounts map;
    for (size_t i = 0; i < n; ++i) map.countSample(0x400000 + 4 * i, record);
    const uint64_t after = residentBytes();
    benchmark::DoNotOptimize(map);
    return after;
  });
}

void BM_ResidentBytesPerDataSourceAddress(benchmark::State& state) {
  residentPerAddress(state, [](size_t n) {
    SPEDataSourceCounts map;
    for (size_t i = 0; i < n; ++i) {
      map.countSample(0x400000 + 4 * i, 0x8, SPEDataSourceEncoding::NeoverseCommon);
    }
    const uint64_t after = residentBytes();
    benchmark::DoNotOptimize(map);
    return after;
  });
}

BENCHMARK(BM_ResidentBytesPerLatencyAddress)->Apply(bench::residentSizes);
BENCHMARK(BM_ResidentBytesPerDataSourceAddress)->Apply(bench::residentSizes);

}  // namespace

BENCHMARK_MAIN();
