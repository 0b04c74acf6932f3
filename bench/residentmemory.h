// The resident memory a count map adds per distinct address, for the benchmarks of the
// counting maps: the process's resident set, and its growth while one map fills.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "spe/support/pool.h"

namespace vespora::bench {

// The process's resident set (/proc/self/statm), read without touching the heap.
inline uint64_t residentBytes() {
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

// Growth of the resident set per address while fill(N) gives one pool-backed map N distinct
// instruction addresses and returns residentBytes() with the map still alive: its nodes and
// bucket arrays. Only meaningful as the pool's first use in a fresh process, since blocks an
// earlier case freed would serve the map from memory already resident: the brief run and the
// figures in the docs run each size alone.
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

// The sizes every resident-memory case takes, each measured once: the process's first use of
// the pool is the only one that counts.
inline void residentSizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace vespora::bench
