// A whole profiling session on the simulated host: set-up, start, the poll driver polling as
// the timer fires while the simulated SPE hardware writes through the simulated SPE driver,
// stop, reports and the results buffer, checked against the driver's ground truth.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spe/profilerreports.h"
#include "spe/speprofiler.h"
#include "spe/speresults_generated.h"
#include "spe/spepolldriver.h"
#include "spe/support/printmessage.h"
#include "tests/pipeline/simulatedspe.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using sim::AddressCounts;
using sim::SimulatedSpe;
using simhost::FdCapture;
using simhost::ScopedEnvironment;
using simhost::SimHost;

constexpr int kAuxPages = 16;
// The smallest ring (one data page), so that the data area wraps often.
constexpr int kRingPages = 2;
constexpr int kWaitSeconds = 60;

AddressCounts toMap(const SPEAddressCounts& counts) {
  return AddressCounts(counts.begin(), counts.end());
}

AddressCounts toMap(const flatbuffers::Vector<const results::SPEAddressSample*>* samples) {
  AddressCounts map;
  if (samples == nullptr) return map;
  for (const results::SPEAddressSample* s : *samples) map[s->address()] += s->count();
  return map;
}

// Waits on a condition with a generous bound; the tests never depend on timing to pass.
template <typename Condition>
bool waitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", std::to_string(kRingPages));
    env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
    env.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "1");
    env.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
    std::string error;
    profiler = std::make_unique<SPEProfiler>(false, false, false, "", driver.threadId(), &error,
                                             true, CLOCK_MONOTONIC);
    ASSERT_TRUE(profiler->isInitialised()) << error;
    for (const SPECpuProfiler& cpu : profiler->getCpuProfilers()) {
      simhost::SpeDriver* spe = host.driverForFd(cpu.fd());
      ASSERT_NE(spe, nullptr);
      hardware.push_back(std::make_unique<SimulatedSpe>(*spe, 1000 + uint64_t(cpu.cpu())));
    }
  }

  SimHost host{kRingPages};
  ScopedEnvironment env;
  // Declared before the profiler: the driver outlives it and its timer.
  SPEPollDriver driver;
  std::unique_ptr<SPEProfiler> profiler;
  std::vector<std::unique_ptr<SimulatedSpe>> hardware;
};

TEST_F(SessionTest, CountsEqualGroundTruthAndLossesAreAccounted) {
  std::string error;
  ASSERT_TRUE(profiler->start(&error)) << error;
  driver.startPolling(*profiler);

  // Bursts of records on every CPU while the driver polls every millisecond, each ended by a
  // context switch, some longer than half the AUX area, now and then a data loss, other ring
  // records in between. The hardware waits while the reader has the event stopped. After each
  // burst the test waits until the reader has taken every ring record, so the drains follow
  // the bursts and, over the run, cross the end of the data area.
  std::vector<uint64_t> emptyRing;
  for (auto& spe : hardware) emptyRing.push_back(spe->driver().ringSpace());
  constexpr int kBursts = 100;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (auto& spe : hardware) {
      if (burst % 5 == 1) {
        (void)spe->driver().writeOtherRecord(PERF_RECORD_ITRACE_START, 8);
      }
      spe->writeRecords(20 + 3 * (burst % 9), true);
      if (burst % 17 == 5) spe->writeRecords(800, true);
      spe->contextSwitch();
      if (burst % 23 == 11) {
        spe->writeRecords(1, true);
        (void)spe->dataLoss(true);
      }
    }
    for (size_t i = 0; i < hardware.size(); ++i) {
      ASSERT_TRUE(waitFor([&] { return hardware[i]->driver().ringSpace() == emptyRing[i]; }))
          << "burst " << burst;
    }
  }
  ASSERT_TRUE(driver.waitForPolls(driver.pollCount() + 1, kWaitSeconds * 1000));
  driver.stopPolling();
  const uint64_t polls = driver.pollCount();
  profiler->stop();

  // Ground truth over all CPUs, and every region accounted for.
  sim::GroundTruth truth;
  uint64_t truncated = 0, bytesAnnounced = 0, bytesRead = 0;
  for (size_t i = 0; i < hardware.size(); ++i) {
    const SimulatedSpe& spe = *hardware[i];
    const simhost::DriverCounts counts = spe.counts();
    const PerfRingStats stats = profiler->getCpuProfilers()[i].statistics();
    EXPECT_EQ(stats.auxRecordsFlagged + stats.auxRecordsMissed, counts.regionsAnnounced)
        << "cpu " << i;
    EXPECT_EQ(stats.auxRecordsMissed, counts.regionsOverwritten + counts.regionsHidden);
    EXPECT_EQ(stats.auxRecordsFailed, 0u);
    EXPECT_EQ(stats.headerReadFailures, 0u);
    EXPECT_EQ(stats.lostRecords, counts.lostRecords);
    EXPECT_GT(stats.wrappedDrains, 0u) << "the data area wrapped";
    // What was read intact and lost, in bytes, as the driver settled each region.
    EXPECT_EQ(stats.auxBytesFlagged, counts.bytesRead) << "cpu " << i;
    EXPECT_EQ(stats.auxRecordsOverwritten, counts.regionsOverwritten) << "cpu " << i;
    EXPECT_EQ(stats.auxBytesOverwritten, counts.bytesOverwritten) << "cpu " << i;
    EXPECT_EQ(stats.auxRecordsMissedRingFull, counts.regionsHidden) << "cpu " << i;
    EXPECT_EQ(stats.auxBytesMissedRingFull, counts.bytesHidden) << "cpu " << i;
    EXPECT_EQ(stats.auxBytesFlagged + stats.auxBytesMissed, counts.bytesAnnounced) << "cpu " << i;
    truth.add(spe.truth());
    truncated += counts.truncatedRecords;
    bytesAnnounced += counts.bytesAnnounced;
    bytesRead += counts.bytesRead;
  }
  EXPECT_GT(truncated, 0u);
  // Each cut record leaves its region ending inside a record.
  EXPECT_EQ(profiler->getAuxRegionsFailed(), truncated);
  EXPECT_EQ(profiler->getRecordCount(), truth.records);
  EXPECT_EQ(profiler->getIssuedRecordCount(), truth.issuedRecords);
  EXPECT_EQ(toMap(profiler->getIssuedMetric().addressCounts), truth.issued);
  EXPECT_EQ(toMap(profiler->getTlbWalkMetric().addressCounts), truth.byEvent[5]);
  EXPECT_EQ(toMap(profiler->getLlcMissMetric().addressCounts), truth.byEvent[9]);
  EXPECT_EQ(toMap(profiler->getBranchMispredictMetric().addressCounts), truth.byEvent[7]);
  EXPECT_EQ(toMap(profiler->getL1dRefillMetric().addressCounts), truth.byEvent[3]);
  EXPECT_FALSE(truth.byEvent[3].empty());
  EXPECT_FALSE(truth.byEvent[7].empty());

  // Reports: the process report's figures, one per-CPU report each, the timing share.
  FdCapture capture(2);
  profiler->printReport();
  profiler->printTimings();
  const std::string printed = capture.release();
  const std::string records = "=  Out of " + std::to_string(truth.records) + " SPE records (" +
                              std::to_string(truth.issuedRecords) + " with issued instructions)";
  EXPECT_NE(printed.find(records), std::string::npos) << printed;
  EXPECT_NE(printed.find("=  " + std::to_string(truncated) + " corrupted AUX regions seen"),
            std::string::npos)
      << printed;
  size_t cpuReports = 0;
  for (size_t at = 0; (at = printed.find("SPE sampling report for cpu", at)) != std::string::npos;
       ++at) {
    ++cpuReports;
  }
  EXPECT_EQ(cpuReports, hardware.size());
  // Sampling stopped after each data loss: the completeness lines say so.
  EXPECT_NE(printed.find("=    * TRUNCATED, sampling stopped         : " +
                         std::to_string(truncated) + " times until the next poll"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("* Processing SPE data : "), std::string::npos) << printed;
  const timespec processing = profiler->getProcessingTime();
  EXPECT_TRUE(processing.tv_sec > 0 || processing.tv_nsec > 0);
  EXPECT_LT(processing.tv_nsec, 1000000000L);
  EXPECT_GT(polls, 0u);

  // The results buffer carries the same counts.
  flatbuffers::FlatBufferBuilder builder;
  profiler->serialiseResults(builder);
  flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
  ASSERT_TRUE(results::VerifySPEResultsBuffer(verifier));
  const results::SPEResults* root = results::GetSPEResults(builder.GetBufferPointer());
  EXPECT_EQ(root->settings()->cpuCount(), int(hardware.size()));
  EXPECT_GT(root->settings()->processingPercent(), 0.0f);
  const results::SPEMetricData* issued =
      root->metrics()->LookupByKey("com.tovrin.orvex.spe.issued-instuctions");
  ASSERT_NE(issued, nullptr);
  EXPECT_EQ(toMap(issued->samples()), truth.issued);
  const results::SPEMetricData* llc = root->metrics()->LookupByKey("com.tovrin.orvex.spe.llc-miss");
  ASSERT_NE(llc, nullptr);
  EXPECT_EQ(toMap(llc->samples()), truth.byEvent[9]);
  const results::SPECompleteness* completeness = root->completeness();
  ASSERT_NE(completeness, nullptr);
  EXPECT_EQ(completeness->auxBytesAnnounced(), bytesAnnounced);
  EXPECT_EQ(completeness->auxBytesFlagged(), bytesRead);
  EXPECT_GT(bytesRead, 0u);
  EXPECT_EQ(completeness->auxRegionsFailed(), truncated);
  ASSERT_NE(completeness->cpus(), nullptr);
  uint64_t truncatedInBuffer = 0;
  for (const results::SPECpuCompleteness* cpu : *completeness->cpus()) {
    truncatedInBuffer += cpu->auxTruncatedRecords();
  }
  EXPECT_EQ(truncatedInBuffer, truncated);
}

// The driver polls only for expiries of the polled profiler's timer, on its own thread, and
// after stopPolling no further poll runs even though the timer still fires.
TEST_F(SessionTest, DriverPollsOnTimerSignalsOnlyAndStopsOnRequest) {
  EXPECT_NE(driver.threadId(), currentThreadId());
  EXPECT_EQ(profiler->processingInterval().tv_nsec, 1000000L);
  std::string error;
  ASSERT_TRUE(profiler->start(&error)) << error;
  driver.startPolling(*profiler);
  // A SIGPROF that does not carry the timer, sent to the driver's thread, is not a poll (and
  // does not end the process: the thread keeps it blocked).
  ASSERT_EQ(syscall(SYS_tgkill, getpid(), driver.threadId(), SIGPROF), 0);
  ASSERT_TRUE(driver.waitForPolls(5, kWaitSeconds * 1000)) << driver.pollCount();

  auto& spe = *hardware.front();
  spe.contextSwitch();
  ASSERT_EQ(spe.writeRecords(80, true), 80u);
  spe.contextSwitch();
  // The poll after the switch reads the region the switch announced.
  ASSERT_TRUE(waitFor([&] { return spe.settledRead().records == 80; }));

  driver.stopPolling();
  const uint64_t polls = driver.pollCount();
  const uint64_t emptyDrains = profiler->getCpuProfilers().front().statistics().emptyDrains;
  // The timer is still armed: give it time to fire many times.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(driver.pollCount(), polls);
  EXPECT_EQ(profiler->getCpuProfilers().front().statistics().emptyDrains, emptyDrains);
  profiler->stop();
  EXPECT_EQ(profiler->getRecordCount(), spe.truth().records);
}

// A host with two SPE units, one for the even and one for the odd CPUs: the samples of every
// CPU reach the counts, each CPU has its report, and the results buffer counts every CPU.
TEST(UnitsSessionTest, EveryUnitsSamplesAreCounted) {
  const int cpus = get_nprocs_conf();
  if (cpus < 2) GTEST_SKIP() << "needs two CPUs";
  SimHost host{kRingPages};
  ScopedEnvironment env;
  simhost::ScopedSignalIgnore ignoreTimer{SIGPROF};
  env.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", std::to_string(kRingPages));
  env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
  env.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
  std::vector<int> even, odd;
  for (int cpu = 0; cpu < cpus; ++cpu) (cpu % 2 == 0 ? even : odd).push_back(cpu);
  host.publishUnit(0, 8, even);
  host.publishUnit(1, 9, odd);

  std::string error;
  FdCapture quiet(2);
  SPEProfiler profiler(false, false, false, "", currentThreadId(), &error);
  quiet.release();
  ASSERT_TRUE(profiler.isInitialised()) << error;
  ASSERT_EQ(profiler.getCpuProfilers().size(), size_t(cpus));
  ASSERT_TRUE(profiler.start(&error)) << error;
  std::vector<std::unique_ptr<SimulatedSpe>> hardware;
  for (const SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
    EXPECT_EQ(host.eventForFd(cpu.fd())->attr.type, cpu.cpu() % 2 == 0 ? 8u : 9u);
    hardware.push_back(std::make_unique<SimulatedSpe>(*host.driverForFd(cpu.fd()), 50 + cpu.cpu()));
    hardware.back()->writeRecords(30);
    hardware.back()->contextSwitch();
  }
  profiler.stop();

  sim::GroundTruth truth;
  for (size_t i = 0; i < hardware.size(); ++i) {
    EXPECT_GT(profiler.getCpuProfilers()[i].statistics().auxRecordsFlagged, 0u) << "cpu " << i;
    truth.add(hardware[i]->truth());
  }
  EXPECT_EQ(profiler.getRecordCount(), truth.records);
  EXPECT_EQ(toMap(profiler.getIssuedMetric().addressCounts), truth.issued);

  FdCapture capture(2);
  profiler.printReport();
  const std::string printed = capture.release();
  for (int cpu = 0; cpu < cpus; ++cpu) {
    const std::string report = "SPE sampling report for cpu " + std::to_string(cpu) + " on pid";
    EXPECT_NE(printed.find(report), std::string::npos) << report << "\n" << printed;
  }
  flatbuffers::FlatBufferBuilder builder;
  profiler.serialiseResults(builder);
  EXPECT_EQ(results::GetSPEResults(builder.GetBufferPointer())->settings()->cpuCount(), cpus);
}

// The driver ends even when its wake-up merges with a pending timer signal that the kernel
// then drops because the timer was deleted: the case of a profiler torn down while its timer
// fires.
TEST(PollDriverTest, EndsWhenTimerSignalsRaceItsEnd) {
  for (int round = 0; round < 40; ++round) {
    SPEPollDriver driver;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGPROF;
    event._sigev_un._tid = driver.threadId();
    timer_t timer;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    const itimerspec often{{0, 20000}, {0, 20000}};
    ASSERT_EQ(timer_settime(timer, 0, &often, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_EQ(timer_delete(timer), 0);
  }  // each driver is destroyed here; a lost wake-up would hang the test
}

}  // namespace
}  // namespace vespora
