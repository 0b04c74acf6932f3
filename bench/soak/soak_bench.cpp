// Memory over many whole profiling sessions in one process (set-up, start, polls while the
// simulated hardware writes, stop, reports, serialisation, teardown), with the address spread
// of a small program and of large ones. Reports resident memory and the pool's mapped bytes
// after each session (one line per session on standard error) and, as counters, their growth
// from the second session on, against a tolerance of one page per CPU and metric.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/soak/soaksession.h"
#include "spe/support/pool.h"

namespace {

using namespace vespora;

constexpr int kSessions = 50;
constexpr int kLaps = 2;  // each address sampled twice per session
constexpr int kMetrics = 7;

void BM_Soak(benchmark::State& state) {
  const soak::SessionRecords records(size_t(state.range(0)), kLaps, 2024);
  soak::SoakHost soakHost;
  std::vector<uint64_t> resident, mapped;
  size_t cpus = 0;  // as the sessions opened them
  const uint64_t residentBefore = soak::residentBytes();
  const uint64_t mappedBefore = poolMappedBytes();
  for (auto _ : state) {
    for (int session = 1; session <= kSessions; ++session) {
      const soak::SessionResult result = soak::runSession(soakHost, records);
      if (!result.error.empty()) {
        state.SkipWithError(result.error.c_str());
        return;
      }
      if (result.issuedAddresses != records.distinct) {
        state.SkipWithError("the sessions did not count every address");
        return;
      }
      cpus = result.cpus;
      resident.push_back(soak::residentBytes());
      mapped.push_back(poolMappedBytes());
      std::fprintf(stderr, "soak distinct=%zu session=%d resident_kib=%llu pool_mapped_kib=%llu\n",
                   records.distinct, session,
                   static_cast<unsigned long long>(resident.back() >> 10),
                   static_cast<unsigned long long>(mapped.back() >> 10));
    }
  }
  const double page = double(sysconf(_SC_PAGESIZE));
  const double tolerance = page * double(cpus) * kMetrics;
  const auto growthFrom = [](const std::vector<uint64_t>& values, size_t from) {
    const uint64_t top = *std::max_element(values.begin() + from, values.end());
    return double(top) - double(values[from]);
  };
  state.counters["distinct"] = double(records.distinct);
  state.counters["cpus"] = double(cpus);
  state.counters["records_per_session"] = double(records.recordEnds.size());
  state.counters["first_session_resident_growth_kib"] =
      (double(resident[0]) - double(residentBefore)) / 1024;
  state.counters["resident_after_2_kib"] = double(resident[1]) / 1024;
  state.counters["resident_after_50_kib"] = double(resident.back()) / 1024;
  state.counters["resident_growth_after_2_kib"] = growthFrom(resident, 1) / 1024;
  state.counters["resident_growth_per_tolerance"] = growthFrom(resident, 1) / tolerance;
  state.counters["pool_first_session_kib"] = (double(mapped[0]) - double(mappedBefore)) / 1024;
  state.counters["pool_mapped_after_2_kib"] = double(mapped[1]) / 1024;
  state.counters["pool_mapped_after_50_kib"] = double(mapped.back()) / 1024;
  state.counters["pool_growth_after_2_kib"] = growthFrom(mapped, 1) / 1024;
}

// 4,000 addresses: a small program (the decoding benchmark's spread). 40,000: the results'
// temporary arrays are large blocks under 1 MiB. 100,000: a large program, whose count maps
// pass through a bucket array of that kind while they grow.
BENCHMARK(BM_Soak)->Arg(4000)->Arg(40000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
