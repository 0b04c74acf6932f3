// The kernel's wake-ups on the simulated host: with the polling timer an hour away, the poll
// driver polls only because an event's descriptor signals it (O_ASYNC), after data loss and
// when the ring passes its watermark, and a writer that waits while the event is stopped
// waits for the poll that enables it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "spe/speprofiler.h"
#include "spe/spepolldriver.h"
#include "tests/pipeline/simulatedspe.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

// One data page: half of it is the ring's watermark.
constexpr int kRingPages = 2;
constexpr int kWaitMs = 30 * 1000;

class WakeupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setCpus(1, 1);
    host.limits().signalsOnWakeups = signals;
    env.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", std::to_string(kRingPages));
    env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "16");
    env.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", intervalMs);
    std::string error;
    profiler = std::make_unique<SPEProfiler>(false, false, false, "", driver.threadId(), &error,
                                             true, CLOCK_MONOTONIC);
    ASSERT_TRUE(profiler->isInitialised()) << error;
    ASSERT_EQ(profiler->getCpuProfilers().size(), 1u);
    fd = profiler->getCpuProfilers().front().fd();
    spe = std::make_unique<sim::SimulatedSpe>(*host.driverForFd(fd), 7);
    ASSERT_TRUE(profiler->start(&error)) << error;
  }
  void TearDown() override {
    driver.stopPolling();
    if (profiler) profiler->stop();
  }

  // The kernel's signals, and a timer an hour away: only a wake-up can make a poll.
  bool signals = true;
  const char* intervalMs = "3600000";
  simhost::SimHost host{kRingPages};
  simhost::ScopedEnvironment env;
  SPEPollDriver driver;
  std::unique_ptr<SPEProfiler> profiler;
  std::unique_ptr<sim::SimulatedSpe> spe;
  int fd = -1;
};

TEST_F(WakeupTest, DataLossMakesAPollThatLetsAWaitingWriterGoOn) {
  driver.startPolling(*profiler);
  ASSERT_EQ(spe->writeRecords(10), 10u);
  ASSERT_TRUE(spe->dataLoss());
  EXPECT_FALSE(spe->driver().running()) << "the kernel stops the event after data loss";
  // The writer waits for the enable that the signalled poll gives.
  EXPECT_EQ(spe->writeRecords(40, true), 40u);
  EXPECT_TRUE(driver.waitForPolls(1, kWaitMs)) << "no poll after data loss";
  EXPECT_GE(host.wakeupSignals(), 1u);
  EXPECT_EQ(driver.earlyPollCount(), 0u) << "the area was never at risk: the signal polled";
  driver.stopPolling();
  profiler->stop();
  const PerfRingStats stats = profiler->getCpuProfilers().front().statistics();
  EXPECT_EQ(stats.auxTruncatedRecords, 1u);
}

TEST_F(WakeupTest, RingPassingItsWatermarkMakesAPoll) {
  driver.startPolling(*profiler);
  const simhost::CpuMemory memory = host.mapEvent(fd);
  ASSERT_TRUE(memory.isMapped());
  const uint64_t watermark = memory.dataSize() / 2;
  // Short regions, each announced by a PERF_RECORD_AUX, until data_head is past the watermark;
  // the ring still has room, and nothing else could have polled.
  while (__atomic_load_n(&memory.metadata()->data_head, __ATOMIC_ACQUIRE) <= watermark) {
    ASSERT_EQ(driver.pollCount(), 0u) << "a poll before the ring reached its watermark";
    ASSERT_EQ(spe->writeRecords(1), 1u);
    spe->contextSwitch();
  }
  EXPECT_TRUE(driver.waitForPolls(1, kWaitMs)) << "no poll at the ring's watermark";
  EXPECT_TRUE(spe->driver().running());
  EXPECT_EQ(spe->counts().droppedRingRecords, 0u);
}

// Without O_ASYNC on the descriptor (no poll driver watching) the kernel signals nobody: a
// stray SIGIO would end the process.
TEST_F(WakeupTest, NoOwnerNoSignal) {
  ASSERT_EQ(spe->writeRecords(10), 10u);
  ASSERT_TRUE(spe->dataLoss());
  profiler->poll();
  EXPECT_EQ(spe->writeRecords(5), 5u) << "the poll enables the event again";
  EXPECT_EQ(host.wakeupSignals(), 0u);
}

// A kernel that sends no wake-up signals (6.1): the stopped event waits for the timer's poll,
// and the waiting writer with it.
class OlderKernelWakeupTest : public WakeupTest {
 protected:
  OlderKernelWakeupTest() {
    signals = false;
    intervalMs = "20";
  }
};

TEST_F(OlderKernelWakeupTest, DataLossWaitsForTheTimersPoll) {
  driver.startPolling(*profiler);
  ASSERT_EQ(spe->writeRecords(10), 10u);
  ASSERT_TRUE(spe->dataLoss(true));
  EXPECT_EQ(spe->writeRecords(40, true), 40u);
  EXPECT_TRUE(driver.waitForPolls(1, kWaitMs));
  EXPECT_EQ(host.wakeupSignals(), 0u);
}

}  // namespace
}  // namespace vespora
