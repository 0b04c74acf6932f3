// The resident memory the per-address figures of loads and stores add: one latency map (per
// class) and the loads' data-source map, each taking N distinct instruction addresses, with
// one data-source value per address.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "spe-record-parser/spememoryrecord.h"
#include "spe/spelatencycounts.h"
#include "spe/support/pool.h"

namespace {

using namespace vespora;

// The process's resident set (/proc/self/statm), read without touching the heap.
uint64_t residentBytes() {
  char text[128] = {};
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  char* rest = nullptr;
  (void)std::strtoull(text, &rest, 10);  // total size
  return std::strtoull(rest, nullptr, 10) * uint64_t(sysconf(_SC_PAGESIZE));
}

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

// Only meaningful as the pool's first use in a fresh process (blocks an earlier case freed
// would serve the map from memory already resident): the brief run and the figures in the
// docs run each size alone.
template <typename Fill>
void residentPerAddress(benchmark::State& state, Fill fill) {
  if (poolMappedBytes() != 0) {
    state.SkipWithError("run each size alone: the pool already holds freed blocks");
    return;
  }
  const size_t n = size_t(state.range(0));
  double perAddress = 0;
  for (auto _ : state) {
    const uint64_t before = residentBytes();
    perAddress = double(fill(n) - before) / double(n);
  }
  state.counters["resident_bytes_per_address"] = perAddress;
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

BENCHMARK(BM_ResidentBytesPerLatencyAddress)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentBytesPerDataSourceAddress)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
