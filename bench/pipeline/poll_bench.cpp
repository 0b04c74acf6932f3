// One poll of a profiler on the simulated host whose first CPU's drain returns a full region
// of realistic SPE records (64 KiB, the default AUX size per CPU on large machines, and 4 MiB),
// against the decode-and-count loop over the same bytes, decoding alone, and memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "spe-record-parser/spebuffer.h"
#include "spe/speaddresscounts.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "decodeandcount.h"
#include "spedatagenerator.h"
#include "tests/pipeline/perfring.h"
#include "tests/simhost/simhost.h"

namespace {

using namespace vespora;

constexpr int kAuxPages = 1024;  // 4 MiB with 4 KiB pages: room for the largest region

// A profiler set up once on the simulated host and its first CPU's memory.
struct Session {
  Session() {
    env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
    simhost::FdCapture quiet(2);
    profiler = std::make_unique<SPEProfiler>(false, false, false, "", currentThreadId(), &error);
    quiet.release();
    if (profiler->isInitialised()) {
      memory = host.mapEvent(profiler->getCpuProfilers().front().fd());
    }
  }
  simhost::SimHost host;
  simhost::ScopedEnvironment env;
  std::string error;
  std::unique_ptr<SPEProfiler> profiler;
  simhost::CpuMemory memory;
};

Session& session() {
  static Session* s = new Session;
  return *s;
}

const std::vector<uint8_t>& region(size_t bytes) {
  static const std::vector<uint8_t> small = bench::generateSpeStream(64 << 10, 20240601);
  static const std::vector<uint8_t> large = bench::generateSpeStream(4 << 20, 20240601);
  return bytes <= (64 << 10) ? small : large;
}

// The poll: the kernel's PERF_RECORD_AUX for a full region, then drain, copy, decode, count
// (and an empty drain of every other CPU).
void BM_Poll(benchmark::State& state) {
  Session& s = session();
  if (!s.profiler->isInitialised() || !s.memory.isMapped()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::vector<uint8_t>& bytes = region(size_t(state.range(0)));
  std::memcpy(s.memory.aux(), bytes.data(), bytes.size());
  sim::PerfRingWriter ring(s.memory.metadata());
  const uint64_t recordsBefore = s.profiler->getRecordCount();
  for (auto _ : state) {
    ring.auxRecord(bytes.size(), bytes.size(), 0);
    ring.publish();
    s.profiler->poll();
  }
  if (s.profiler->getRecordCount() == recordsBefore) state.SkipWithError("nothing was decoded");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["cpus"] = double(s.profiler->getCpuCount());
}

// What processCpu does after the drain: copy into the parse buffer, decode, count into the
// six default metrics.
void BM_DecodeAndCount(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = region(size_t(state.range(0)));
  SPEBuffer buffer(kAuxPages * 4096);
  bench::DefaultMetricCounts counts;
  for (auto _ : state) {
    buffer.assign(bytes.data(), bytes.size());
    counts.count(buffer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Decoding alone, as the record-decoding benchmark measures it.
void BM_DecodeOnly(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = region(size_t(state.range(0)));
  SPEBuffer buffer(kAuxPages * 4096);
  for (auto _ : state) {
    buffer.assign(bytes.data(), bytes.size());
    uint64_t mix = 0;
    for (auto it = buffer.begin(), end = buffer.end(); it != end; ++it) {
      const SPEMinimalRecord& record = *it;
      mix += record.getIssuedInstruction().address ^ record.getEvents().value();
    }
    benchmark::DoNotOptimize(mix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = region(size_t(state.range(0)));
  std::vector<uint8_t> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

BENCHMARK(BM_Poll)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_DecodeAndCount)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_DecodeOnly)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
