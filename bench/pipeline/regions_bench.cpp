// One poll over N CPUs (1, 8, 64) whose rings each announce several consecutive regions since
// the last poll, as a thread that leaves its CPU often makes them: the module's reading (stop
// the event, gather every intact region, enable it, decode, count) against the least any
// reader must do with the same bytes -- copy each region, decode it and count its samples.
//
// The poll also reports how long each CPU's event stayed disabled, as a share of the default
// 100 ms polling period. The disable and enable requests are answered at once here (neither
// the simulated host's bookkeeping nor a real kernel's cross-CPU call is timed), so the poll
// figures are the module's own work and the window is the ring read and the copy between the
// two requests; on a real machine each request adds a cross-CPU call.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "spe-record-parser/spebuffer.h"
#include "spe/perfevent.h"
#include "spe/speaddresscounts.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "decodeandcount.h"
#include "spedatagenerator.h"
#include "tests/pipeline/perfring.h"
#include "tests/simhost/simhost.h"

namespace {

using namespace vespora;

constexpr int kAuxPages = 16;           // 64 KiB with 4 KiB pages
constexpr int kRegionsPerPoll = 8;      // context switches between two polls
constexpr size_t kRegionBytes = 7 << 10;  // whole records, at most this long
constexpr double kPollPeriodNs = 100e6;   // the default polling period

// The regions one CPU announces per poll: consecutive, whole records each.
struct Regions {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<uint64_t> offsets;
  size_t total = 0;
};

const Regions& regions() {
  static const Regions* r = [] {
    auto* out = new Regions;
    uint64_t offset = 0;
    for (int i = 0; i < kRegionsPerPoll; ++i) {
      out->bytes.push_back(bench::generateSpeStream(kRegionBytes, 20240601 + uint64_t(i)));
      out->offsets.push_back(offset);
      offset += out->bytes.back().size();
      out->total += out->bytes.back().size();
    }
    return out;
  }();
  return *r;
}

// Time each event spends disabled, at the module's ioctl seam; the requests succeed at once.
// Indexed by descriptor, so that the clock adds little beside its two clock reads.
struct DisabledClock {
  static constexpr int kFds = 4096;
  static timespec disabledAt[kFds];
  static double disabledNs;
  static uint64_t windows;

  static int ioctl(int fd, unsigned long request, unsigned long /*arg*/) {
    timespec now{};
    if (fd < 0 || fd >= kFds) return 0;
    timespec& at = disabledAt[fd];
    if (request == PERF_EVENT_IOC_ENABLE && at.tv_sec != 0) {
      (void)clock_gettime(CLOCK_MONOTONIC, &now);
      disabledNs += double(now.tv_sec - at.tv_sec) * 1e9 + double(now.tv_nsec - at.tv_nsec);
      ++windows;
      at = timespec{0, 0};
    }
    if (request == PERF_EVENT_IOC_DISABLE) (void)clock_gettime(CLOCK_MONOTONIC, &at);
    return 0;
  }
};
timespec DisabledClock::disabledAt[DisabledClock::kFds] = {};
double DisabledClock::disabledNs = 0;
uint64_t DisabledClock::windows = 0;

// A profiler for its settings and metrics, and N started events of the simulated host with
// their memory mapped, all the same size as the profiler's own. The profiler's set-up keeps
// an event open on each of this machine's CPUs, and the PMU is exclusive per CPU within a
// process, as perf has it; so the benchmark's events take the CPU numbers after the
// profiler's, which the simulated unit serves as well.
struct Cpus {
  explicit Cpus(int count) {
    env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
    // N events lock N rings and AUX areas; the budget must not be what is measured.
    host.writeFile("perf_event_mlock_kb", "4194304\n");
    simhost::FdCapture quiet(2);
    profiler = std::make_unique<SPEProfiler>(false, false, false, "", currentThreadId(), &error);
    if (!profiler->isInitialised()) return;
    const uint64_t page = uint64_t(profiler->getPageSize());
    const PerfConfig config{0x10000, 0, 0};
    const std::vector<SPECpuProfiler>& own = profiler->getCpuProfilers();
    const int firstCpu = own.empty() ? 0 : own.back().cpu() + 1;
    for (int cpu = firstCpu; cpu < firstCpu + count; ++cpu) {
      events.emplace_back(cpu, 8, config, 500000, page * uint64_t(profiler->getPerfBufferPages()),
                          page * kAuxPages, true, true, &error);
      if (!events.back().isReady() || !events.back().start(&error)) return;
      memory.push_back(host.mapEvent(events.back().fd()));
      if (!memory.back().isMapped()) {
        error = "cannot map the simulated event";
        return;
      }
      for (size_t i = 0; i < regions().bytes.size(); ++i) {
        std::memcpy(memory.back().aux() + regions().offsets[i], regions().bytes[i].data(),
                    regions().bytes[i].size());
      }
    }
    ready = true;
  }
  simhost::SimHost host;
  simhost::ScopedEnvironment env;
  std::string error;
  std::unique_ptr<SPEProfiler> profiler;
  std::vector<SPECpuProfiler> events;
  std::vector<simhost::CpuMemory> memory;
  bool ready = false;
};

void BM_PollRegions(benchmark::State& state) {
  const int count = int(state.range(0));
  Cpus cpus(count);
  if (!cpus.ready) {
    state.SkipWithError(cpus.error.c_str());
    return;
  }
  const Regions& r = regions();
  const PerfEventIoctlFunction hostIoctl = perfEventIoctl;
  perfEventIoctl = &DisabledClock::ioctl;
  DisabledClock::disabledNs = 0;
  DisabledClock::windows = 0;
  for (auto _ : state) {
    for (int cpu = 0; cpu < count; ++cpu) {
      sim::PerfRingWriter ring(cpus.memory[size_t(cpu)].metadata());
      for (size_t i = 0; i < r.bytes.size(); ++i) {
        ring.auxRecord(r.offsets[i] + r.bytes[i].size(), r.bytes[i].size(), 0x2,
                       uint32_t(cpus.events[size_t(cpu)].cpu()));
      }
      ring.publish();
      cpus.profiler->processCpu(cpus.events[size_t(cpu)]);
    }
  }
  perfEventIoctl = hostIoctl;
  const uint64_t expected = uint64_t(state.iterations()) * uint64_t(count) * r.bytes.size();
  if (cpus.profiler->getAuxRegionsAttempted() != expected) {
    state.SkipWithError("not every region was decoded");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * int64_t(r.total));
  const double perWindow =
      DisabledClock::windows != 0 ? DisabledClock::disabledNs / double(DisabledClock::windows) : 0;
  state.counters["disabled_us"] = perWindow / 1e3;
  state.counters["unsampled_pct"] = perWindow * 100.0 / kPollPeriodNs;
}

// The same bytes, region by region: copy, decode, count into the six default metrics. Each
// CPU's regions lie in memory of their own, as the AUX areas do, so the caches see as much
// data as the poll's.
void BM_DecodeAndCountRegions(benchmark::State& state) {
  const int count = int(state.range(0));
  const Regions& r = regions();
  std::vector<std::vector<std::vector<uint8_t>>> areas(size_t(count), r.bytes);
  SPEBuffer buffer(kAuxPages * 4096);
  bench::DefaultMetricCounts counts;
  for (auto _ : state) {
    for (int cpu = 0; cpu < count; ++cpu) {
      for (const std::vector<uint8_t>& bytes : areas[size_t(cpu)]) {
        buffer.assign(bytes.data(), bytes.size());
        counts.count(buffer);
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * int64_t(r.total));
}

BENCHMARK(BM_PollRegions)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAndCountRegions)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
