// The cost of the poll driver's looks at the AUX heads, at 1, 8 and 64 CPUs of the simulated
// host: one look (SPEAuxWatch::look, a load and a few additions per CPU), and an idle session
// polled by the real driver thread, whose CPU time is then its timer's polls and its looks,
// against a thread that only waits for the timer and polls (the driver without its looks).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include "spe/spepolldriver.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/simhost/simhost.h"

namespace {

using namespace vespora;

// A profiler of count CPUs on the simulated host, with the sizes set-up chooses.
struct Session {
  Session(int count, int signalThreadId) {
    env.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "100");
    host.setCpus(count, count);
    simhost::FdCapture quiet(2);
    profiler = std::make_unique<SPEProfiler>(true, false, false, "", signalThreadId, &error);
    ready = profiler->isInitialised() && int(profiler->getCpuProfilers().size()) == count;
    if (!ready && error.empty()) error = "set-up gave another number of CPUs";
  }
  simhost::SimHost host;
  simhost::ScopedEnvironment env;
  std::string error;
  std::unique_ptr<SPEProfiler> profiler;
  bool ready = false;
};

void BM_Look(benchmark::State& state) {
  Session s(int(state.range(0)), currentThreadId());
  if (!s.ready) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  SPEAuxWatch watch;
  watch.watch(*s.profiler);
  watch.rebase();
  bool risk = false;
  for (auto _ : state) {
    risk = watch.look() || risk;
    benchmark::ClobberMemory();
  }
  if (risk) state.SkipWithError("an idle area was at risk");
  state.counters["cpus"] = double(watch.size());
}

// Nanoseconds the thread has run, from the scheduler's own account.
uint64_t threadRunNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

double secondsNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The driver as it was before its looks: a thread that waits for the timer's SIGPROF
// synchronously and polls once per expiry.
class TimerOnlyPoller {
 public:
  TimerOnlyPoller() {
    sigset_t set, previous;
    sigemptyset(&set);
    sigaddset(&set, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~TimerOnlyPoller() {
    stop_.store(true);
    thread_.join();
  }
  int threadId() const { return tid_.load(); }
  void startPolling(SPEProfiler& profiler) { profiler_.store(&profiler); }
  uint64_t pollCount() const { return polls_.load(); }

 private:
  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPROF);
    tid_.store(currentThreadId());
    const timespec recheck{0, 50 * 1000 * 1000};
    while (!stop_.load()) {
      siginfo_t info;
      if (sigtimedwait(&set, &info, &recheck) < 0) continue;
      SPEProfiler* profiler = profiler_.load();
      if (profiler == nullptr || stop_.load() || info.si_code != SI_TIMER ||
          info.si_value.sival_ptr != static_cast<void*>(profiler->timerHandle())) {
        continue;
      }
      profiler->poll();
      polls_.fetch_add(1);
    }
  }
  std::thread thread_;
  std::atomic<int> tid_{0};
  std::atomic<bool> stop_{false};
  std::atomic<SPEProfiler*> profiler_{nullptr};
  std::atomic<uint64_t> polls_{0};
};

// An idle session polled for 0.5 s: looks, polls (all the timer's) and the polling thread's
// CPU time, per second; looking:1 is the driver, looking:0 the timer-only poller.
template <typename Poller>
void idleSession(benchmark::State& state, Poller& poller, SPEPollDriver* driver) {
  Session s(int(state.range(0)), poller.threadId());
  std::string error;
  if (!s.ready || !s.profiler->start(&error)) {
    state.SkipWithError((s.error + error).c_str());
    return;
  }
  poller.startPolling(*s.profiler);
  double seconds = 0, runNs = 0;
  const uint64_t looks = driver ? driver->lookCount() : 0, polls = poller.pollCount();
  for (auto _ : state) {
    const uint64_t ran = threadRunNs(poller.threadId());
    const double begin = secondsNow();
    const timespec wait{0, 500 * 1000 * 1000};
    nanosleep(&wait, nullptr);
    seconds += secondsNow() - begin;
    runNs += double(threadRunNs(poller.threadId()) - ran);
  }
  const uint64_t polled = poller.pollCount() - polls;
  if (driver) {
    driver->stopPolling();
    state.counters["looks_per_s"] = double(driver->lookCount() - looks) / seconds;
    if (driver->earlyPollCount() != 0) state.SkipWithError("an idle session polled early");
  }
  s.profiler->stop();
  state.counters["polls_per_s"] = double(polled) / seconds;
  state.counters["thread_cpu_pct"] = runNs / seconds / 1e9 * 100.0;
}

void BM_IdleDriver(benchmark::State& state) {
  simhost::ScopedSignalIgnore ignoreStrayTimer(SIGPROF);
  if (state.range(1) != 0) {
    SPEPollDriver driver;
    idleSession(state, driver, &driver);
  } else {
    TimerOnlyPoller poller;
    idleSession(state, poller, nullptr);
  }
}

BENCHMARK(BM_Look)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_IdleDriver)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->ArgNames({"cpus", "looking"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
