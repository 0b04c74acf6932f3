// The poll driver on a busy machine: a profiler on the simulated SPE host polled every
// millisecond by SPEPollDriver while twice as many spinning threads as the process has CPUs
// keep every CPU busy. Its thread as the driver sets it (SCHED_FIFO priority 1 where the
// process may use it, normal priority elsewhere: counter fifo) against the same thread put
// back to normal priority, in the same run.
// Counters: the share of timer periods that got their poll (expiries that come while the
// signal is still pending merge into one), and the poll thread's time waiting on the run
// queue (/proc schedstat) as a share of the session.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spe/speprofiler.h"
#include "spe/spepolldriver.h"
#include "tests/simhost/simhost.h"

namespace {

using namespace vespora;

constexpr auto kSession = std::chrono::milliseconds(500);

// Nanoseconds the thread has waited on a run queue so far (schedstat's second field).
uint64_t runQueueWaitNs(int tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t onCpu = 0, waiting = 0;
  file >> onCpu >> waiting;
  return waiting;
}

bool policyIsFifo(int tid) { return (sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO; }

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Arg 1: the driver's own scheduling; arg 0: its thread put back to normal priority.
void BM_PollsOnBusyMachine(benchmark::State& state) {
  const bool driversOwn = state.range(0) != 0;
  simhost::SimHost host;
  simhost::ScopedEnvironment env;
  env.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "1");
  SPEPollDriver driver;
  // Where the process may not take SCHED_FIFO, the driver's own case is its fallback.
  if (driversOwn && !driver.isRealTime()) state.SetLabel("SCHED_FIFO refused: normal priority");
  if (!driversOwn) {
    const sched_param normal{0};
    if (sched_setscheduler(driver.threadId(), SCHED_OTHER, &normal) != 0) {
      state.SkipWithError("cannot put the poll thread back to normal priority");
      return;
    }
  }
  std::string error;
  simhost::FdCapture quiet(2);
  SPEProfiler profiler(false, false, false, "", driver.threadId(), &error);
  quiet.release();
  if (!profiler.isInitialised() || !profiler.start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double periodsServed = 0, waitShare = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2 * usableCpus(); ++i) {
      busy.emplace_back([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    }
    const uint64_t waitBefore = runQueueWaitNs(driver.threadId());
    const uint64_t pollsBefore = driver.pollCount();
    const auto start = std::chrono::steady_clock::now();
    driver.startPolling(profiler);
    std::this_thread::sleep_for(kSession);
    driver.stopPolling();
    const double sessionMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const uint64_t polls = driver.pollCount() - pollsBefore;
    const uint64_t waited = runQueueWaitNs(driver.threadId()) - waitBefore;
    stop = true;
    for (std::thread& t : busy) t.join();
    // One period per millisecond of the session.
    periodsServed = double(polls) / sessionMs;
    waitShare = double(waited) / 1e6 / sessionMs;
  }
  profiler.stop();
  state.counters["periods_polled_pct"] = periodsServed * 100;
  state.counters["run_queue_wait_pct"] = waitShare * 100;
  state.counters["cpus"] = usableCpus();
  state.counters["fifo"] = policyIsFifo(driver.threadId()) ? 1 : 0;
}

BENCHMARK(BM_PollsOnBusyMachine)
    ->ArgName("drivers_own")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
