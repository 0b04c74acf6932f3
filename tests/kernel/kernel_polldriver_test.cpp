// The poll driver against this kernel's own turning off of an event: the kernel disables an
// event by itself and signals the event's descriptor, and the driver must poll at once and let
// the event run again. After data loss the kernel turns an SPE event off the same way; whether
// it signals then depends on the kernel (6.1 wakes only poll() waiters, 7.3 signals POLL_IN),
// so the event limit of a software event of the test's thread, which signals POLL_HUP on every
// kernel, stands in. Where perf_event_open is refused the test skips.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "spe/perfevent.h"
#include "spe/spepolldriver.h"
#include "spe/speprofiler.h"
#include "tests/kernel/softwareevent.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

// So long that no event samples, and so signals, by itself during the test.
constexpr uint64_t kQuietPeriodNs = 3600ull * 1000 * 1000 * 1000;
// Once the test asks for samples: 100 us of this thread's CPU time each.
constexpr uint64_t kSamplePeriodNs = 100000;
constexpr int kSpinTimeoutMs = 60000;

// Each CPU's "SPE" event is a task-clock sampling event of the set-up thread that writes
// nothing but samples and is not inherited (the kernel's event limit needs both).
perf_event_attr quietAttr() {
  perf_event_attr attr = kernel::softwareEventAttr(kQuietPeriodNs);
  attr.comm = attr.mmap = attr.mmap_data = attr.task = 0;
  return attr;
}

// Burns this thread's CPU time (what the events sample) until done() or the bound; false at
// the bound.
template <typename Done>
bool spinUntil(Done done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSpinTimeoutMs);
  volatile uint64_t sink = 0;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  return true;
}

// With the timer an hour away and no event sampling, one event is given a last sample
// (PERF_EVENT_IOC_REFRESH 1): at that sample the kernel turns the event off and signals its
// descriptor with POLL_HUP. Only the driver's poll, which stops and starts each event, can turn
// it on again, so samples after the wake-up show that the poll came and let it run.
TEST(KernelPollDriverTest, AnEventTheKernelTurnedOffWakesAPollThatRunsItAgain) {
  {
    kernel::SoftwareEvent probe(1, kSamplePeriodNs);
    if (!probe.refusal().empty()) GTEST_SKIP() << probe.refusal();
  }
  simhost::SimHost host;
  simhost::ScopedEnvironment environment;
  environment.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "3600000");
  SPEPollDriver driver;
  kernel::SoftwareEventSeams seams(quietAttr());
  std::string error;
  simhost::FdCapture quiet(2);
  SPEProfiler profiler(true, true, false, "", driver.threadId(), &error, false, CLOCK_MONOTONIC);
  quiet.release();
  ASSERT_TRUE(profiler.isInitialised()) << error;
  ASSERT_GE(profiler.getCpuProfilers().size(), 1u);
  ASSERT_TRUE(profiler.start(&error)) << error;
  driver.startPolling(profiler);

  const SPECpuProfiler& turnedOff = profiler.getCpuProfilers().front();
  const int fd = turnedOff.fd();
  // The limit before the period: the event's first sample is its last.
  uint64_t period = kSamplePeriodNs;
  const bool armed =
      ioctl(fd, PERF_EVENT_IOC_REFRESH, 1) == 0 && ioctl(fd, PERF_EVENT_IOC_PERIOD, &period) == 0;
  const int refusal = errno;
  const bool woken = armed && spinUntil([&] { return driver.pollCount() >= 1; });
  driver.stopPolling();  // before any return: the profiler goes before the driver
  ASSERT_TRUE(armed) << "the kernel refused the event limit or period: " << std::strerror(refusal);
  ASSERT_TRUE(woken) << "the kernel turned the event off and the driver did not poll";

  // The polls are over and the ring is read up to where they left it: new samples come only
  // from an event that a poll turned on again.
  const perf_event_mmap_page* page = turnedOff.metadataPage();
  ASSERT_NE(page, nullptr);
  const uint64_t tail = __atomic_load_n(&page->data_tail, __ATOMIC_ACQUIRE);
  EXPECT_TRUE(spinUntil([&] {
    return __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE) != tail;
  })) << "the event the kernel turned off was not let run again";
  profiler.stop();
  EXPECT_GE(turnedOff.statistics().sampleRecords, 2u);
}

}  // namespace
}  // namespace vespora
