// The poll driver's early polls on the simulated host: the rule of SPEAuxWatch on heads set by
// hand, a session at 4 MB/s per CPU with an ordinary user's sizes kept whole by the real
// driver thread's early polls, and an idle session polled at the timer's expiries only.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "spe/spepolldriver.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/pipeline/simulatedspe.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using sim::GroundTruth;
using sim::SimulatedSpe;
using simhost::CpuMemory;
using simhost::DriverCounts;
using simhost::FdCapture;
using simhost::ScopedEnvironment;
using simhost::ScopedSignalIgnore;
using simhost::SimHost;

// Every wait of these tests is bounded this generously: a bound that is reached is a fault.
constexpr int kGenerousMs = 60 * 1000;

double secondsNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// --- The rule, on aux_head values written by hand into a 64 KiB area's metadata page.

constexpr uint64_t kAuxBytes = 64 * 1024;
constexpr uint64_t kHalf = kAuxBytes / 2;
constexpr uint64_t kSlack = SPEAuxWatch::kPaddingSlackBytes;

struct RuleCase {
  const char* name;
  uint64_t baseline;            // aux_head just before the last poll
  std::vector<uint64_t> heads;  // aux_head at each look after it
  int firstRisk;                // index of the first look that is at risk; -1: none
};

void PrintTo(const RuleCase& row, std::ostream* out) { *out << row.name; }

const RuleCase kRules[] = {
    {"IdleHeadNeverAtRisk", 4096, {4096, 4096, 4096}, -1},
    // A baseline in the first quarter: at risk at the end of its half.
    {"HeadWithinItsHalf", 4096, {8192, 20000, kHalf - kSlack - 1}, -1},
    {"HeadReachesTheHalfsEnd", 4096, {8192, kHalf}, 1},
    {"HeadWithinTheSlackOfTheHalfsEnd", 4096, {kHalf - kSlack}, 0},
    // A baseline later in its half: at risk at the end of the next half.
    {"LateBaselinePassesTheHalfsEnd", kHalf / 2, {kHalf, kHalf + 4096, kAuxBytes - kSlack - 1}, -1},
    {"LateBaselineReachesTheNextHalfsEnd", kHalf / 2, {kHalf, kAuxBytes - kSlack}, 1},
    // Just before the half's end the next output starts after the padding, in the next half.
    {"BaselineWithinTheSlackCountsTheNextHalf", kHalf - 100, {kHalf, kAuxBytes - kSlack - 1}, -1},
    {"BaselineWithinTheSlackThenTheNextHalfsEnd", kHalf - 100, {kHalf, kAuxBytes - kSlack}, 1},
    // The area's end reads as its size or as 0; either way the head wrapped into the first half.
    {"SecondHalfToTheAreasEnd", kHalf + 10, {kAuxBytes - 4096, kAuxBytes}, 1},
    {"SecondHalfWrappedToZero", kHalf + 10, {kAuxBytes - 4096, 0}, 1},
    {"SecondHalfLateBaselineWrapsToTheFirstHalfsEnd", kHalf + kHalf / 2, {0, 4096, kHalf - kSlack}, 2},
    {"SecondHalfBaselineWithinItsHalf", kHalf, {kHalf + 100, kAuxBytes - kSlack - 1}, -1},
    // A lap unseen cannot be told from no movement; the looks come far more often than that.
    {"ManyLooksAroundTheArea", 0, {8192, 16384, 24576, kHalf - kSlack}, 3},
};

class AuxWatchRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AuxWatchRuleTest, AtRiskOnceTheHeadLeavesItsHalf) {
  const RuleCase& row = GetParam();
  ScopedEnvironment env;
  env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxBytes / 4096));
  SimHost host;
  host.setCpus(1, 1);
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the rows are written for 4 KiB pages";
  std::string error;
  SPEProfiler profiler(true, false, false, "", currentThreadId(), &error, false, CLOCK_MONOTONIC);
  ASSERT_TRUE(profiler.isInitialised()) << error;
  ASSERT_EQ(uint64_t(profiler.getAuxBufferPages()) * 4096, kAuxBytes);
  CpuMemory memory = host.mapEvent(profiler.getCpuProfilers().front().fd());
  ASSERT_TRUE(memory.isMapped());

  SPEAuxWatch watch;
  watch.watch(profiler);
  ASSERT_EQ(watch.size(), 1u);
  memory.metadata()->aux_head = row.baseline;
  watch.rebase();
  int firstRisk = -1;
  for (size_t i = 0; i < row.heads.size(); ++i) {
    memory.metadata()->aux_head = row.heads[i];
    if (watch.look() && firstRisk < 0) firstRisk = int(i);
  }
  EXPECT_EQ(firstRisk, row.firstRisk);
}

INSTANTIATE_TEST_SUITE_P(Heads, AuxWatchRuleTest, ::testing::ValuesIn(kRules),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Whole sessions with the real driver thread.

// A session on the simulated host of 4 CPUs with the sizes set-up chooses from the default
// allowance (no CAP_IPC_LOCK): ring 65 and AUX 64 pages of 4 KiB.
class DriverSession {
 public:
  explicit DriverSession(const char* processingIntervalMs, bool debug = false) : driver(debug) {
    env.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
    env.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", processingIntervalMs);
    host.setCpus(4, 4);
    profiler = std::make_unique<SPEProfiler>(true, false, false, "", driver.threadId(), &error,
                                             false, CLOCK_MONOTONIC);
    if (!profiler->isInitialised()) return;
    for (const SPECpuProfiler& cpu : profiler->getCpuProfilers()) {
      simhost::SpeDriver* model = host.driverForFd(cpu.fd());
      if (model == nullptr) return;
      cpus.push_back(std::make_unique<SimulatedSpe>(*model, 700 + uint64_t(cpu.cpu())));
    }
  }
  bool ready() const { return profiler->isInitialised() && cpus.size() == 4; }

  ScopedEnvironment env;
  SimHost host;  // its data area follows the ring the module maps
  ScopedSignalIgnore ignoreStrayTimer{SIGPROF};
  SPEPollDriver driver;
  std::string error;
  std::unique_ptr<SPEProfiler> profiler;
  std::vector<std::unique_ptr<SimulatedSpe>> cpus;
};

// 4 MB/s per CPU on the driver's own clock: the bytes of one look interval between looks.
constexpr uint64_t kBytesPerSecond = 4 * 1000 * 1000;
constexpr uint64_t kBytesPerLook = kBytesPerSecond * SPEPollDriver::kLookIntervalMicroseconds / 1000000;
// A schedule-in every 20 KB (200 a second), besides the ends at every half of the area.
constexpr uint64_t kBytesPerScheduleIn = 20 * 1000;

// The test's thread is the hardware of every CPU. After each look interval's bytes it waits
// for a look that began after them, so the driver sees the heads exactly as often as a
// driver whose looks keep their interval sees 4 MB/s, however slowly either thread runs: at
// each look at most one interval's bytes are new. The timer's period lies beyond the test's
// end, so no poll comes but the early ones. Without them the hardware laps the area about
// six times over unread data.
TEST(EarlyPollTest, FourMegabytesPerSecondPerCpuWithTheDefaultSizesCountsEveryRegion) {
  DriverSession s("3600000", true);
  ASSERT_TRUE(s.ready()) << s.error;
  if (sysconf(_SC_PAGESIZE) == 4096) {
    ASSERT_EQ(s.profiler->getPerfBufferPages(), 65);
    ASSERT_EQ(s.profiler->getAuxBufferPages(), 64);
  }
  const uint64_t auxBytes = uint64_t(s.profiler->getAuxBufferPages()) * uint64_t(s.profiler->getPageSize());
  ASSERT_TRUE(s.profiler->start(&s.error)) << s.error;
  for (auto& cpu : s.cpus) cpu->contextSwitch();
  s.driver.startPolling(*s.profiler);

  const uint64_t total = 6 * auxBytes;
  bool looked = true;
  for (uint64_t step = 1; step * kBytesPerLook <= total && looked; ++step) {
    for (auto& cpu : s.cpus) {
      const uint64_t before = cpu->bytesWritten();
      while (cpu->bytesWritten() < step * kBytesPerLook) cpu->writeRecords(1, true);
      if (cpu->bytesWritten() / kBytesPerScheduleIn != before / kBytesPerScheduleIn) {
        cpu->contextSwitch();
      }
    }
    looked = s.driver.waitForLooks(s.driver.lookCount() + 2, kGenerousMs);
  }
  FdCapture debugLine(2);
  s.driver.stopPolling();
  const std::string printed = debugLine.release();
  s.profiler->stop();
  ASSERT_TRUE(looked) << "the driver stopped looking after " << s.driver.lookCount() << " looks";

  GroundTruth written, readable;
  DriverCounts lost;
  uint64_t missed = 0, announced = 0;
  for (size_t i = 0; i < s.cpus.size(); ++i) {
    written.add(s.cpus[i]->written());
    readable.add(s.cpus[i]->truth());
    const DriverCounts c = s.cpus[i]->counts();
    lost.regionsDropped += c.regionsDropped;
    lost.regionsHidden += c.regionsHidden;
    lost.regionsOverwritten += c.regionsOverwritten;
    announced += c.regionsAnnounced;
    missed += s.profiler->getCpuProfilers()[i].statistics().auxRecordsMissed;
    EXPECT_EQ(s.cpus[i]->driver().readsWhileEnabled(), 0u) << "cpu " << i;
  }
  const uint64_t polls = s.driver.pollCount();
  const uint64_t early = s.driver.earlyPollCount();
  std::printf("%zu CPUs, AUX %llu bytes: %llu looks, %llu polls (%llu early), %llu regions "
              "announced, %llu overwritten; records written %llu, counted %llu\n",
              s.cpus.size(), (unsigned long long)auxBytes,
              (unsigned long long)s.driver.lookCount(), (unsigned long long)polls,
              (unsigned long long)early, (unsigned long long)announced,
              (unsigned long long)lost.regionsOverwritten, (unsigned long long)written.records,
              (unsigned long long)s.profiler->getRecordCount());
  EXPECT_EQ(lost.regionsOverwritten, 0u) << "regions the hardware came round to before a poll";
  EXPECT_EQ(lost.regionsDropped, 0u);
  EXPECT_EQ(lost.regionsHidden, 0u);
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(readable.records, written.records);
  EXPECT_EQ(s.profiler->getRecordCount(), written.records);
  EXPECT_TRUE(readable.issued == written.issued);
  // Between one and four polls per area written, and none from the timer.
  EXPECT_EQ(early, polls);
  EXPECT_GE(early, total / auxBytes);
  EXPECT_LE(early, 4 * total / auxBytes + 1);
  EXPECT_EQ(printed, "Tovrin Orvex sampler: Poll thread " + std::to_string(s.driver.threadId()) +
                         " made " + std::to_string(polls) + " polls, " + std::to_string(early) +
                         " of them early for an AUX area at risk\n");
}

// An idle session: the sampled thread comes and goes on every CPU and nothing is written. The
// heads stay where they are, so every poll is one of the timer's, and there are no more of
// them than expiries: at most one per period of the session's time.
TEST(EarlyPollTest, IdleSessionPollsOnlyAtTheTimersExpiries) {
  constexpr double kPeriodSeconds = 0.02;
  DriverSession s("20");
  ASSERT_TRUE(s.ready()) << s.error;
  const double begin = secondsNow();
  ASSERT_TRUE(s.profiler->start(&s.error)) << s.error;
  s.driver.startPolling(*s.profiler);
  bool looked = true;
  for (int look = 0; look < 100 && looked; ++look) {
    for (auto& cpu : s.cpus) cpu->contextSwitch();
    looked = s.driver.waitForLooks(s.driver.lookCount() + 1, kGenerousMs);
  }
  const bool polled = s.driver.waitForPolls(3, kGenerousMs);
  s.driver.stopPolling();
  s.profiler->stop();
  const double elapsed = secondsNow() - begin;
  ASSERT_TRUE(looked && polled) << s.driver.lookCount() << " looks, " << s.driver.pollCount()
                                << " polls";
  EXPECT_EQ(s.driver.earlyPollCount(), 0u);
  EXPECT_LE(double(s.driver.pollCount()), elapsed / kPeriodSeconds + 1)
      << "more polls than the timer's expiries in " << elapsed << " s";
  EXPECT_GE(s.driver.lookCount(), 100u);
}

}  // namespace
}  // namespace vespora
