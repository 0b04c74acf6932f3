// Whole sessions (set-up, start, polls, stop, reports, results buffer) on the simulated host
// whose events follow the Linux SPE driver in overwrite mode, each checked against the driver's
// ground truth: every intact sample counted once, nothing overwritten or hidden counted,
// nothing left unread at stop. Polls run on the test's thread, so each scenario is one fixed
// sequence of driver events, except the one whose hardware writes on its own thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "spe/perfevent.h"
#include "spe/spepolldriver.h"
#include "spe/speprofiler.h"
#include "spe/speresults_generated.h"
#include "spe/support/printmessage.h"
#include "tests/pipeline/simulatedspe.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using sim::AddressCounts;
using sim::GroundTruth;
using sim::SimulatedSpe;
using simhost::DriverCounts;
using simhost::FdCapture;
using simhost::ScopedEnvironment;
using simhost::ScopedSignalIgnore;
using simhost::SimHost;

// One data page in the ring, so that a lagging reader fills it; a 16 KiB AUX area, so that
// an overrun takes a few hundred records.
constexpr int kRingPages = 2;
constexpr int kAuxPages = 4;
// PERF_RECORD_AUX and PERF_RECORD_LOST with their sample-identity trailers.
constexpr uint64_t kAuxRecordBytes = 48;
constexpr uint64_t kLostRecordBytes = 40;

AddressCounts toMap(const SPEAddressCounts& counts) {
  return AddressCounts(counts.begin(), counts.end());
}

AddressCounts toMap(const results::SPEMetricData* metric) {
  AddressCounts map;
  if (metric == nullptr || metric->samples() == nullptr) return map;
  for (const results::SPEAddressSample* s : *metric->samples()) map[s->address()] += s->count();
  return map;
}

DriverCounts sum(const std::vector<DriverCounts>& all) {
  DriverCounts total;
  for (const DriverCounts& c : all) {
    total.recordsWritten += c.recordsWritten;
    total.regionsAnnounced += c.regionsAnnounced;
    total.regionsOverwritten += c.regionsOverwritten;
    total.regionsDropped += c.regionsDropped;
    total.regionsHidden += c.regionsHidden;
    total.collisionRecords += c.collisionRecords;
    total.truncatedRecords += c.truncatedRecords;
    total.lostRecords += c.lostRecords;
    total.bytesAnnounced += c.bytesAnnounced;
    total.bytesRead += c.bytesRead;
    total.bytesOverwritten += c.bytesOverwritten;
    total.bytesHidden += c.bytesHidden;
  }
  return total;
}

// A profiler set up on the simulated host with the SPE unit of every CPU at hand.
class Session {
 public:
  Session(bool excludeKernel, bool timestamps) {
    env.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", std::to_string(kRingPages));
    env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
    // The test polls itself; the timer only has to stay quiet.
    env.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "3600000");
    env.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
    // The module composes config from the published format fields: a PMU publishing the
    // jitter field at bit 0 gets ts_enable on every event, as with timestamps turned on.
    if (timestamps) host.writeFile("devices/arm_spe_0/format/jitter", "config:0\n");
    profiler = std::make_unique<SPEProfiler>(excludeKernel, false, false, "", currentThreadId(),
                                             &error, false, CLOCK_MONOTONIC);
    if (!profiler->isInitialised()) return;
    for (const SPECpuProfiler& cpu : profiler->getCpuProfilers()) {
      simhost::SpeDriver* driver = host.driverForFd(cpu.fd());
      if (driver == nullptr) return;
      cpus.push_back(std::make_unique<SimulatedSpe>(*driver, 500 + uint64_t(cpu.cpu())));
    }
  }

  bool ready() const {
    return profiler->isInitialised() && !cpus.empty() &&
           cpus.size() == profiler->getCpuProfilers().size();
  }
  template <typename Step>
  void each(Step step) {
    for (auto& cpu : cpus) step(*cpu);
  }
  void poll() {
    if (poller) {
      poller();
    } else {
      profiler->poll();
    }
  }
  // Polls with something other than the module when set.
  std::function<void()> poller;

  SimHost host{kRingPages};
  ScopedEnvironment env;
  ScopedSignalIgnore ignoreTimer{SIGPROF};
  std::string error;
  std::unique_ptr<SPEProfiler> profiler;
  std::vector<std::unique_ptr<SimulatedSpe>> cpus;
};

// Fills the ring with context-switch regions until fewer than `room` bytes are free.
void fillRing(SimulatedSpe& cpu, uint64_t room) {
  while (cpu.driver().ringSpace() >= room) {
    cpu.writeRecords(2);
    cpu.contextSwitch();
  }
}

// The hardware of every CPU writes on its own thread, switching the thread now and then,
// while the test's thread polls until it is done.
void runHardwareThreadWhilePolling(Session& s) {
  std::atomic<bool> done{false};
  std::thread hardware([&] {
    for (int i = 0; i < 3000; ++i) {
      s.each([&](SimulatedSpe& cpu) {
        // The event is stopped while the reader copies; the hardware waits for it to run.
        cpu.writeRecords(1, true);
        if (i % 97 == 0) cpu.contextSwitch();
      });
    }
    done.store(true, std::memory_order_release);
  });
  // Polls far enough apart that the hardware can come round the AUX area in between: a
  // reader that copies while it runs then copies bytes being overwritten.
  while (!done.load(std::memory_order_acquire)) {
    s.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  hardware.join();
}

// The hardware thread switches the profiled thread after every record. Each round it fills
// every CPU's ring until the kernel drops a record, then asks for a poll and goes on writing
// while the test's thread polls, so every poll meets a ring that dropped records, whatever
// the speed of either thread.
void runHardwareFillingTheRing(Session& s, int rounds) {
  std::atomic<int> requested{0};
  std::atomic<int> polled{0};
  std::atomic<bool> done{false};
  std::thread hardware([&] {
    auto step = [&] {
      s.each([&](SimulatedSpe& cpu) {
        cpu.writeRecords(1, true);
        cpu.contextSwitch();
      });
    };
    for (int round = 0; round < rounds; ++round) {
      std::vector<uint64_t> before;
      s.each([&](SimulatedSpe& cpu) { before.push_back(cpu.counts().droppedRingRecords); });
      for (bool dropped = false; !dropped;) {
        step();
        dropped = true;
        size_t i = 0;
        s.each([&](SimulatedSpe& cpu) {
          dropped = dropped && cpu.counts().droppedRingRecords > before[i++];
        });
      }
      requested.store(round + 1, std::memory_order_release);
      // Writing on while the poll runs; the poll stops each event for its copy.
      while (polled.load(std::memory_order_acquire) <= round) step();
    }
    done.store(true, std::memory_order_release);
  });
  while (!done.load(std::memory_order_acquire)) {
    if (requested.load(std::memory_order_acquire) > polled.load(std::memory_order_relaxed)) {
      s.poll();
      polled.fetch_add(1, std::memory_order_release);
    } else {
      std::this_thread::yield();
    }
  }
  hardware.join();
}

struct DriverScenario {
  const char* name;
  void (*run)(Session& session);
  bool excludeKernel = true;
  bool timestamps = false;
  // What the scenario must have made the driver do (summed over CPUs).
  bool overwrites = false;
  bool collisions = false;
  bool truncations = false;
  bool lost = false;
  // PERF_RECORD_AUX records each CPU's driver must at least have written.
  uint64_t minRegionsPerCpu = 1;
};

// The scenario made the driver do what it is named for, and nothing else worth a flag.
void expectDriverDid(const DriverScenario& scenario, const std::vector<DriverCounts>& all) {
  for (const DriverCounts& counts : all) {
    EXPECT_GE(counts.regionsAnnounced, scenario.minRegionsPerCpu);
  }
  const DriverCounts total = sum(all);
  EXPECT_EQ(total.regionsOverwritten > 0, scenario.overwrites);
  EXPECT_EQ(total.collisionRecords > 0, scenario.collisions);
  EXPECT_EQ(total.truncatedRecords > 0, scenario.truncations);
  EXPECT_EQ(total.lostRecords > 0 && total.regionsDropped > 0 && total.regionsHidden > 0,
            scenario.lost);
}

const DriverScenario kScenarios[] = {
    {"ManyContextSwitchRegionsPerPoll",
     [](Session& s) {
       for (int poll = 0; poll < 5; ++poll) {
         s.each([](SimulatedSpe& cpu) {
           for (int i = 0; i < 20; ++i) {
             EXPECT_EQ(cpu.writeRecords(7), 7u);
             cpu.contextSwitch();
           }
         });
         s.poll();
       }
     },
     true, false, false, false, false, false, 100},
    {"ThreadNeverLeavesItsCpu",
     [](Session& s) {
       // About 1.3 halves of the area between polls: besides the polls' own, regions end only
       // at the half marks (four of them).
       for (int poll = 0; poll < 4; ++poll) {
         s.each([](SimulatedSpe& cpu) { EXPECT_EQ(cpu.writeRecords(220), 220u); });
         s.poll();
       }
     },
     true, false, false, false, false, false, 8},
    {"OverrunBetweenPolls",
     [](Session& s) {
       for (int poll = 0; poll < 3; ++poll) {
         s.each([](SimulatedSpe& cpu) {
           for (int i = 0; i < 4; ++i) {
             EXPECT_EQ(cpu.writeRecords(300), 300u);
             cpu.contextSwitch();
           }
         });
         s.poll();
       }
     },
     true, false, true},
    {"DataWrittenJustBeforeStop",
     [](Session& s) {
       s.each([](SimulatedSpe& cpu) { EXPECT_EQ(cpu.writeRecords(40), 40u); });
       s.poll();
       s.each([](SimulatedSpe& cpu) { EXPECT_EQ(cpu.writeRecords(25), 25u); });
     }},
    {"TruncatedThenMoreData",
     [](Session& s) {
       s.each([](SimulatedSpe& cpu) {
         EXPECT_EQ(cpu.writeRecords(30), 30u);
         EXPECT_TRUE(cpu.dataLoss());
         // Disabled until user space enables it: a schedule-in does not restart it.
         cpu.contextSwitch();
         EXPECT_EQ(cpu.writeRecords(1), 0u) << "the kernel disables the event";
       });
       s.poll();
       // The reader enabled the event again: sampling resumes.
       s.each([](SimulatedSpe& cpu) { EXPECT_EQ(cpu.writeRecords(30), 30u); });
       s.poll();
     },
     true, false, false, false, true},
    {"Collision",
     [](Session& s) {
       // The unit reports the collision at its next interrupt: the half mark, not the
       // schedule-out before it.
       s.each([](SimulatedSpe& cpu) {
         EXPECT_EQ(cpu.writeRecords(30), 30u);
         cpu.driver().collision();
         EXPECT_EQ(cpu.writeRecords(10), 10u);
         cpu.contextSwitch();
         EXPECT_EQ(cpu.counts().collisionRecords, 0u);
         EXPECT_EQ(cpu.writeRecords(220), 220u);
       });
       s.poll();
     },
     true, false, false, true},
    {"RingFullLostRecordsAndGap",
     [](Session& s) {
       // The reader lags: regions that do not fit in the ring are dropped, the AUX head moves
       // on, and the next record written after the reader caught up is PERF_RECORD_LOST.
       s.each([](SimulatedSpe& cpu) {
         for (int i = 0; i < 100; ++i) {
           cpu.writeRecords(2);
           cpu.contextSwitch();
         }
       });
       s.poll();
       s.each([](SimulatedSpe& cpu) {
         EXPECT_EQ(cpu.writeRecords(5), 5u);
         cpu.contextSwitch();
       });
       s.poll();
       // Now a big record is dropped while unread regions are in the ring, and the next region
       // fits behind PERF_RECORD_LOST: the regions before it are behind a gap. Room is left
       // for that region's records and one more PERF_RECORD_AUX, so the ring shows no drop
       // after it.
       s.each([](SimulatedSpe& cpu) {
         fillRing(cpu, 260);
         EXPECT_FALSE(cpu.driver().writeOtherRecord(PERF_RECORD_SAMPLE, 512));
         EXPECT_EQ(cpu.writeRecords(5), 5u);
         cpu.contextSwitch();
       });
       s.poll();
       s.each([](SimulatedSpe& cpu) { EXPECT_EQ(cpu.writeRecords(5), 5u); });
     },
     true, false, false, false, false, true},
    // The ring fills and the kernel drops the PERF_RECORD_AUX records of everything the unit
    // writes next; at the poll no PERF_RECORD_LOST has been written yet (it goes in front of
    // the next record that fits, after the reader has drained). The regions in the ring were
    // lapped meanwhile.
    {"DropsNotReportedYetAtThePoll",
     [](Session& s) {
       s.each([](SimulatedSpe& cpu) {
         EXPECT_EQ(cpu.writeRecords(5), 5u);
         cpu.contextSwitch();
         fillRing(cpu, kAuxRecordBytes);
         for (int i = 0; i < 40; ++i) {
           EXPECT_EQ(cpu.writeRecords(20), 20u);
           cpu.contextSwitch();
         }
       });
       s.poll();
       s.each([](SimulatedSpe& cpu) { EXPECT_EQ(cpu.writeRecords(5), 5u); });
     },
     true, false, false, false, false, true},
    // Many short runs of the thread between polls: each schedule-out ends a region and each
    // schedule-in writes PERF_RECORD_ITRACE_START, until the ring is full and records drop;
    // every other poll the ring keeps up.
    {"ContextSwitchesFillTheRing",
     [](Session& s) {
       for (int poll = 0; poll < 4; ++poll) {
         s.each([poll](SimulatedSpe& cpu) {
           for (int i = 0; i < (poll % 2 == 0 ? 150 : 20); ++i) {
             EXPECT_EQ(cpu.writeRecords(3), 3u);
             cpu.contextSwitch();
           }
         });
         s.poll();
       }
     },
     true, false, false, false, false, true, 40},
    {"EndTerminatedRecords",
     [](Session& s) {
       s.each([](SimulatedSpe& cpu) {
         EXPECT_FALSE(cpu.driver().timestamps());
         EXPECT_EQ(cpu.writeRecords(60), 60u);
         cpu.contextSwitch();
         EXPECT_EQ(cpu.writeRecords(60), 60u);
       });
       s.poll();
     }},
    {"TimestampTerminatedRecords",
     [](Session& s) {
       s.each([](SimulatedSpe& cpu) {
         EXPECT_TRUE(cpu.driver().timestamps());
         EXPECT_EQ(cpu.writeRecords(60), 60u);
         cpu.contextSwitch();
         EXPECT_EQ(cpu.writeRecords(60), 60u);
       });
       s.poll();
     },
     true, true},
    {"KernelPcs",
     [](Session& s) {
       s.each([](SimulatedSpe& cpu) {
         EXPECT_TRUE(cpu.driver().kernelSampling());
         EXPECT_EQ(cpu.writeRecords(90), 90u);
         cpu.contextSwitch();
       });
       s.poll();
       s.each([](SimulatedSpe& cpu) { EXPECT_EQ(cpu.writeRecords(30), 30u); });
     },
     false},
};

void PrintTo(const DriverScenario& scenario, std::ostream* out) { *out << scenario.name; }

class DriverScenarioTest : public ::testing::TestWithParam<DriverScenario> {};

TEST_P(DriverScenarioTest, CountsExactlyWhatACorrectReaderGets) {
  const DriverScenario& scenario = GetParam();
  Session s(scenario.excludeKernel, scenario.timestamps);
  ASSERT_TRUE(s.ready()) << s.error;

  // The thread is scheduled on every CPU during set-up: nothing may sample before start.
  s.each([](SimulatedSpe& cpu) {
    cpu.contextSwitch();
    EXPECT_EQ(cpu.writeRecords(5), 0u) << "the event sampled before start";
  });
  std::string error;
  ASSERT_TRUE(s.profiler->start(&error)) << error;
  scenario.run(s);
  s.profiler->stop();

  GroundTruth truth;
  std::vector<DriverCounts> all;
  for (size_t i = 0; i < s.cpus.size(); ++i) {
    const SimulatedSpe& cpu = *s.cpus[i];
    const DriverCounts counts = cpu.counts();
    all.push_back(counts);
    truth.add(cpu.truth());
    const PerfRingStats stats = s.profiler->getCpuProfilers()[i].statistics();
    // Each announced region is parsed or counted as missed; missed are exactly those the
    // hardware overwrote before they were read and those a PERF_RECORD_LOST hid.
    EXPECT_EQ(stats.auxRecordsFlagged + stats.auxRecordsMissed, counts.regionsAnnounced)
        << "cpu " << i;
    EXPECT_EQ(stats.auxRecordsMissed, counts.regionsOverwritten + counts.regionsHidden)
        << "cpu " << i;
    EXPECT_EQ(stats.auxRecordsFailed, 0u);
    EXPECT_EQ(stats.lostRecords, counts.lostRecords) << "cpu " << i;
    EXPECT_EQ(stats.auxCollisionRecords, counts.collisionRecords) << "cpu " << i;
    EXPECT_EQ(stats.auxTruncatedRecords, counts.truncatedRecords) << "cpu " << i;
    EXPECT_EQ(stats.itraceStartRecords, counts.itraceStartRecords) << "cpu " << i;
    EXPECT_EQ(s.cpus[i]->driver().readsWhileEnabled(), 0u)
        << "cpu " << i << ": the module read the AUX area while the unit could write to it";
  }
  EXPECT_GT(truth.records, 0u);
  expectDriverDid(scenario, all);
  if (!scenario.excludeKernel) {
    // Both user and kernel addresses, the kernel's with their top byte filled.
    ASSERT_FALSE(truth.issued.empty());
    EXPECT_LT(truth.issued.begin()->first, 0xff00000000000000ull);
    EXPECT_GE(truth.issued.rbegin()->first, 0xff00000000000000ull);
  }

  EXPECT_EQ(s.profiler->getRecordCount(), truth.records);
  EXPECT_EQ(s.profiler->getIssuedRecordCount(), truth.issuedRecords);
  EXPECT_EQ(toMap(s.profiler->getIssuedMetric().addressCounts), truth.issued);
  EXPECT_EQ(toMap(s.profiler->getTlbWalkMetric().addressCounts), truth.byEvent[5]);
  EXPECT_EQ(toMap(s.profiler->getLlcMissMetric().addressCounts), truth.byEvent[9]);
  EXPECT_EQ(toMap(s.profiler->getBranchMispredictMetric().addressCounts), truth.byEvent[7]);
  EXPECT_EQ(toMap(s.profiler->getL1dRefillMetric().addressCounts), truth.byEvent[3]);

  FdCapture capture(2);
  s.profiler->printReport();
  const std::string printed = capture.release();
  const std::string records = "=  Out of " + std::to_string(truth.records) + " SPE records (" +
                              std::to_string(truth.issuedRecords) + " with issued instructions)";
  EXPECT_NE(printed.find(records), std::string::npos) << printed;
  // The flag lines appear exactly when such records were seen.
  EXPECT_EQ(printed.find("COLLISION") != std::string::npos, scenario.collisions) << printed;
  EXPECT_EQ(printed.find("TRUNCATED") != std::string::npos, scenario.truncations) << printed;

  flatbuffers::FlatBufferBuilder builder;
  s.profiler->serialiseResults(builder);
  flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
  ASSERT_TRUE(results::VerifySPEResultsBuffer(verifier));
  const results::SPEResults* root = results::GetSPEResults(builder.GetBufferPointer());
  EXPECT_EQ(toMap(root->metrics()->LookupByKey("com.tovrin.orvex.spe.issued-instuctions")),
            truth.issued);
  EXPECT_EQ(toMap(root->metrics()->LookupByKey("com.tovrin.orvex.spe.llc-miss")), truth.byEvent[9]);
}

// What was read intact and what was lost, per CPU and in total, in the counters, the reports,
// stop's warning and the results buffer, exactly as the driver settled each region: read
// intact, overwritten before it was read, or hidden by a ring drop.
TEST_P(DriverScenarioTest, LossFiguresAreTheDriversTruth) {
  const DriverScenario& scenario = GetParam();
  Session s(scenario.excludeKernel, scenario.timestamps);
  ASSERT_TRUE(s.ready()) << s.error;
  std::string error;
  ASSERT_TRUE(s.profiler->start(&error)) << error;
  scenario.run(s);
  FdCapture stopCapture(2);
  s.profiler->stop();
  const std::string stopPrinted = stopCapture.release();

  std::vector<DriverCounts> all;
  for (size_t i = 0; i < s.cpus.size(); ++i) {
    const DriverCounts c = s.cpus[i]->counts();
    all.push_back(c);
    const PerfRingStats stats = s.profiler->getCpuProfilers()[i].statistics();
    EXPECT_EQ(stats.auxRecordsOverwritten, c.regionsOverwritten) << "cpu " << i;
    EXPECT_EQ(stats.auxRecordsMissedRingFull, c.regionsHidden) << "cpu " << i;
    EXPECT_EQ(stats.auxBytesFlagged, c.bytesRead) << "cpu " << i;
    EXPECT_EQ(stats.auxBytesOverwritten, c.bytesOverwritten) << "cpu " << i;
    EXPECT_EQ(stats.auxBytesMissedRingFull, c.bytesHidden) << "cpu " << i;
    EXPECT_EQ(stats.auxBytesMissed, c.bytesOverwritten + c.bytesHidden) << "cpu " << i;
    EXPECT_EQ(stats.auxBytesFlagged + stats.auxBytesMissed, c.bytesAnnounced) << "cpu " << i;
  }
  const DriverCounts t = sum(all);
  EXPECT_EQ(t.bytesOverwritten > 0, scenario.overwrites);
  EXPECT_EQ(t.bytesHidden > 0, scenario.lost);
  EXPECT_GT(t.bytesRead, 0u);
  const bool lost = scenario.overwrites || scenario.lost || scenario.truncations ||
                    scenario.collisions;
  const uint64_t missed = t.bytesOverwritten + t.bytesHidden;
  char share[64];
  std::snprintf(share, sizeof share, "%.2f", double(t.bytesRead) * 100.0 / double(t.bytesAnnounced));

  // stop warns when more than 5 % of the announced bytes were not read intact.
  const bool warn = double(missed) > double(t.bytesAnnounced) * 0.05;
  const std::string setting = t.bytesOverwritten >= t.bytesHidden
                                  ? "ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE"
                                  : "ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE";
  // The corrupt-buffer warning may come first.
  const size_t lossWarning = stopPrinted.find("Tovrin Orvex sampler: Only ");
  EXPECT_EQ(lossWarning == std::string::npos ? "" : stopPrinted.substr(lossWarning),
            warn ? "Tovrin Orvex sampler: Only " + std::string(share) + "% of the " +
                       std::to_string(t.bytesAnnounced) +
                       " bytes of SPE data announced were read intact; raise " + setting +
                       " or lower ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL\n"
                 : "");

  // The process report's completeness line, then one per CPU that lost anything; none at all
  // when nothing was lost.
  FdCapture capture(2);
  s.profiler->printReport();
  const std::string printed = capture.release();
  const std::string processLine =
      "=\n=  SPE data read intact                    : " + std::string(share) + " % of " +
      std::to_string(t.bytesAnnounced) + " bytes announced (" +
      std::to_string(t.regionsAnnounced - t.regionsOverwritten - t.regionsHidden) + " of " +
      std::to_string(t.regionsAnnounced) + " regions)\n";
  EXPECT_EQ(printed.find(processLine) != std::string::npos, lost) << processLine << printed;
  EXPECT_EQ(printed.find("SPE data read intact") != std::string::npos, lost) << printed;
  EXPECT_EQ(printed.find("overwritten before the read ") != std::string::npos, scenario.overwrites)
      << printed;
  EXPECT_EQ(printed.find("given up as the perf ring filled") != std::string::npos, scenario.lost)
      << printed;
  EXPECT_EQ(printed.find("TRUNCATED, sampling stopped") != std::string::npos, scenario.truncations)
      << printed;

  // The results buffer carries the same figures.
  flatbuffers::FlatBufferBuilder builder;
  s.profiler->serialiseResults(builder);
  flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
  ASSERT_TRUE(results::VerifySPEResultsBuffer(verifier));
  const results::SPECompleteness* completeness =
      results::GetSPEResults(builder.GetBufferPointer())->completeness();
  ASSERT_NE(completeness, nullptr);
  EXPECT_EQ(completeness->auxBytesAnnounced(), t.bytesAnnounced);
  EXPECT_EQ(completeness->auxBytesFlagged(), t.bytesRead);
  EXPECT_EQ(completeness->auxBytesOverwritten(), t.bytesOverwritten);
  EXPECT_EQ(completeness->auxBytesMissedRingFull(), t.bytesHidden);
  EXPECT_EQ(completeness->auxRegionsFailed(), s.profiler->getAuxRegionsFailed());
  ASSERT_NE(completeness->cpus(), nullptr);
  ASSERT_EQ(completeness->cpus()->size(), s.cpus.size());
  for (size_t i = 0; i < s.cpus.size(); ++i) {
    const results::SPECpuCompleteness* cpu = completeness->cpus()->Get(i);
    EXPECT_EQ(cpu->cpu(), s.profiler->getCpuProfilers()[i].cpu());
    EXPECT_EQ(cpu->auxRecordsFlagged(), all[i].regionsAnnounced - all[i].regionsOverwritten -
                                            all[i].regionsHidden);
    EXPECT_EQ(cpu->auxBytesFlagged(), all[i].bytesRead);
    EXPECT_EQ(cpu->auxRecordsMissed(), all[i].regionsOverwritten + all[i].regionsHidden);
    EXPECT_EQ(cpu->auxRecordsOverwritten(), all[i].regionsOverwritten);
    EXPECT_EQ(cpu->auxBytesOverwritten(), all[i].bytesOverwritten);
    EXPECT_EQ(cpu->auxRecordsMissedRingFull(), all[i].regionsHidden);
    EXPECT_EQ(cpu->auxBytesMissedRingFull(), all[i].bytesHidden);
    EXPECT_EQ(cpu->auxTruncatedRecords(), all[i].truncatedRecords);
    EXPECT_EQ(cpu->auxCollisionRecords(), all[i].collisionRecords);
    EXPECT_EQ(cpu->lostRecords(), all[i].lostRecords);
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, DriverScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader written from the kernel's contract alone, to show that the ground truth is what a
// correct reader gets: it stops the event, takes every PERF_RECORD_AUX in order, drops the
// regions a PERF_RECORD_LOST follows and those the hardware has come round to since, copies
// the rest and enables the event again.
class ReferenceReader {
 public:
  ReferenceReader(SimHost& host, int fd) : fd_(fd), memory_(host.mapEvent(fd)) {}
  bool ready() const { return memory_.isMapped(); }

  void poll(bool enableAfter) {
    ASSERT_EQ(perfEventIoctl(fd_, PERF_EVENT_IOC_DISABLE, 0), 0);
    drain();
    if (enableAfter) {
      ASSERT_EQ(perfEventIoctl(fd_, PERF_EVENT_IOC_ENABLE, 0), 0);
    }
  }
  const GroundTruth& got() const { return got_; }
  uint64_t parsed() const { return parsed_; }
  uint64_t missed() const { return missed_; }
  // PERF_RECORD_AUX records the kernel would not write.
  uint64_t unexpected() const { return unexpected_; }

 private:
  struct Region {
    uint64_t start, end, size;
    bool behindGap = false;
  };

  void drain() {
    perf_event_mmap_page* page = memory_.metadata();
    const uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
    uint64_t tail = page->data_tail;
    const uint64_t area = memory_.auxBytes();
    // The kernel drops a record that does not fit (keeping one byte free) and every one after
    // it until the reader makes room; it reports them only later. A ring in which one more
    // PERF_RECORD_AUX does not fit may have dropped regions of any length since the last drain.
    const bool mayHaveDropped = memory_.dataSize() - (head - tail) - 1 < kAuxRecordBytes;
    // Where the hardware's output last ended, announced or not.
    const uint64_t auxHead = __atomic_load_n(&page->aux_head, __ATOMIC_ACQUIRE);
    std::vector<Region> regions;
    while (tail < head) {
      uint8_t record[64] = {};
      perf_event_header header;
      copyRing(tail, &header, sizeof header);
      copyRing(tail, record, std::min<uint64_t>(header.size, sizeof record));
      if (header.type == PERF_RECORD_AUX) {
        uint64_t offset, size, flags;
        std::memcpy(&offset, record + 8, 8);
        std::memcpy(&size, record + 16, 8);
        std::memcpy(&flags, record + 24, 8);
        // Overwrite mode flags every record; an empty one is written only for another flag.
        const bool overwrite = (flags & PERF_AUX_FLAG_OVERWRITE) != 0;
        const bool empty = size == 0 && (flags & ~uint64_t{PERF_AUX_FLAG_OVERWRITE}) == 0;
        if (!overwrite || empty || offset > area || size > offset) {
          ++unexpected_;
        } else {
          regions.push_back(Region{offset - size, offset, size});
        }
      } else if (header.type == PERF_RECORD_LOST) {
        for (Region& region : regions) region.behindGap = true;
      }
      tail += header.size;
    }
    __atomic_store_n(&page->data_tail, tail, __ATOMIC_RELEASE);
    // Bytes written since each region began, from the newest back: the region itself, the
    // padding before the next one and everything after, down to the area's head.
    uint64_t since = 0;
    if (!regions.empty()) since = (auxHead % area + area - regions.back().end % area) % area;
    if (mayHaveDropped) {
      for (Region& region : regions) region.behindGap = true;
    }
    for (size_t i = regions.size(); i-- > 0;) {
      if (i + 1 < regions.size()) {
        since += (regions[i + 1].start + area - regions[i].end % area) % area;
      }
      since += regions[i].size;
      if (regions[i].behindGap || since > area) {
        ++missed_;
        continue;
      }
      ++parsed_;
      got_.add(sim::referenceCount(memory_.aux() + regions[i].start, regions[i].size));
    }
  }

  void copyRing(uint64_t at, void* out, uint64_t length) {
    const uint64_t size = memory_.dataSize();
    for (uint64_t i = 0; i < length; ++i) {
      static_cast<uint8_t*>(out)[i] = memory_.dataArea()[(at + i) % size];
    }
  }

  int fd_;
  simhost::CpuMemory memory_;
  GroundTruth got_;
  uint64_t parsed_ = 0;
  uint64_t missed_ = 0;
  uint64_t unexpected_ = 0;
};

class DriverModelTest : public ::testing::TestWithParam<DriverScenario> {};

TEST_P(DriverModelTest, AReferenceReaderGetsTheGroundTruth) {
  const DriverScenario& scenario = GetParam();
  Session s(scenario.excludeKernel, scenario.timestamps);
  ASSERT_TRUE(s.ready()) << s.error;
  std::vector<std::unique_ptr<ReferenceReader>> readers;
  for (const SPECpuProfiler& cpu : s.profiler->getCpuProfilers()) {
    readers.push_back(std::make_unique<ReferenceReader>(s.host, cpu.fd()));
    ASSERT_TRUE(readers.back()->ready());
  }
  s.poller = [&] {
    for (auto& reader : readers) reader->poll(true);
  };
  std::string error;
  ASSERT_TRUE(s.profiler->start(&error)) << error;
  // Scheduled in after start, so that the event runs whichever way it was opened.
  s.each([](SimulatedSpe& cpu) { cpu.contextSwitch(); });
  scenario.run(s);
  for (auto& reader : readers) reader->poll(false);

  GroundTruth truth, got;
  std::vector<DriverCounts> all;
  for (size_t i = 0; i < s.cpus.size(); ++i) {
    const DriverCounts counts = s.cpus[i]->counts();
    all.push_back(counts);
    truth.add(s.cpus[i]->truth());
    got.add(readers[i]->got());
    EXPECT_EQ(readers[i]->parsed() + readers[i]->missed(), counts.regionsAnnounced);
    EXPECT_EQ(readers[i]->missed(), counts.regionsOverwritten + counts.regionsHidden);
    EXPECT_EQ(readers[i]->unexpected(), 0u);
  }
  EXPECT_GT(truth.records, 0u);
  expectDriverDid(scenario, all);
  EXPECT_EQ(got.records, truth.records);
  EXPECT_EQ(got.issued, truth.issued);
  EXPECT_EQ(got.byEvent[9], truth.byEvent[9]);
}

INSTANTIATE_TEST_SUITE_P(Driver, DriverModelTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// With the hardware on its own thread, a reader that stops the event around its copy gets
// exactly the ground truth, and ThreadSanitizer finds it ordered after every byte it copies.
TEST(DriverModelThreadTest, AReferenceReaderGetsTheGroundTruthWhileTheHardwareRuns) {
  Session s(true, false);
  ASSERT_TRUE(s.ready()) << s.error;
  std::vector<std::unique_ptr<ReferenceReader>> readers;
  for (const SPECpuProfiler& cpu : s.profiler->getCpuProfilers()) {
    readers.push_back(std::make_unique<ReferenceReader>(s.host, cpu.fd()));
  }
  s.poller = [&] {
    for (auto& reader : readers) reader->poll(true);
  };
  std::string error;
  ASSERT_TRUE(s.profiler->start(&error)) << error;
  s.each([](SimulatedSpe& cpu) { cpu.contextSwitch(); });
  runHardwareThreadWhilePolling(s);
  for (auto& reader : readers) reader->poll(false);

  GroundTruth truth, got;
  for (size_t i = 0; i < s.cpus.size(); ++i) {
    truth.add(s.cpus[i]->truth());
    got.add(readers[i]->got());
  }
  EXPECT_GT(truth.records, 0u);
  EXPECT_EQ(got.records, truth.records);
  EXPECT_EQ(got.issued, truth.issued);
}

// The hardware writes on its own thread while the test's thread polls: whatever the timing,
// every counted sample is one the hardware wrote, none is counted twice, and nothing the
// driver settled as read intact is missing. Run under ThreadSanitizer too: a reader that
// copies while the hardware runs races with its writes.
TEST(DriverThreadTest, HardwareOnItsOwnThreadDuringPolls) {
  Session s(true, false);
  ASSERT_TRUE(s.ready()) << s.error;
  std::string error;
  ASSERT_TRUE(s.profiler->start(&error)) << error;
  // Scheduled in after start, so that the event runs whichever way it was opened.
  s.each([](SimulatedSpe& cpu) { cpu.contextSwitch(); });

  runHardwareThreadWhilePolling(s);
  s.profiler->stop();

  GroundTruth written, settled;
  for (const auto& cpu : s.cpus) {
    written.add(cpu->written());
    settled.add(cpu->settledRead());
    EXPECT_EQ(cpu->driver().readsWhileEnabled(), 0u);
  }
  const AddressCounts counted = toMap(s.profiler->getIssuedMetric().addressCounts);
  uint64_t neverWritten = 0, countedTwice = 0, readButMissing = 0;
  for (const auto& [address, count] : counted) {
    const auto it = written.issued.find(address);
    if (it == written.issued.end()) {
      neverWritten += count;
    } else if (count > it->second) {
      countedTwice += count - it->second;
    }
  }
  for (const auto& [address, count] : settled.issued) {
    const auto it = counted.find(address);
    const uint64_t got = it == counted.end() ? 0 : it->second;
    if (got < count) readButMissing += count - got;
  }
  EXPECT_EQ(neverWritten, 0u) << "samples counted at addresses the hardware never wrote";
  EXPECT_EQ(countedTwice, 0u) << "samples counted more often than written";
  EXPECT_EQ(readButMissing, 0u) << "samples read intact but not counted";
  EXPECT_LE(s.profiler->getRecordCount(), written.records);
  EXPECT_GE(s.profiler->getRecordCount(), settled.records);
  EXPECT_GT(settled.records, 0u);
}

// The same with a ring the hardware fills between polls: whatever the timing, nothing counted
// was overwritten or hidden behind a drop, and regions were missed for the full ring. Whether
// a region next to a full ring is vouched for depends on when the poll came (a ring within one
// PERF_RECORD_AUX of full may or may not have dropped one), so this does not ask for every
// region read intact.
TEST(DriverThreadTest, HardwareFillsTheRingBetweenPolls) {
  Session s(true, false);
  ASSERT_TRUE(s.ready()) << s.error;
  std::string error;
  ASSERT_TRUE(s.profiler->start(&error)) << error;
  s.each([](SimulatedSpe& cpu) { cpu.contextSwitch(); });

  runHardwareFillingTheRing(s, 4);
  // The reader catches up; what is written now fits and must be read.
  s.poll();
  s.each([](SimulatedSpe& cpu) {
    EXPECT_EQ(cpu.writeRecords(5), 5u);
    cpu.contextSwitch();
  });
  s.profiler->stop();

  GroundTruth written, settled;
  uint64_t missedRingFull = 0;
  for (size_t i = 0; i < s.cpus.size(); ++i) {
    written.add(s.cpus[i]->written());
    settled.add(s.cpus[i]->settledRead());
    missedRingFull += s.profiler->getCpuProfilers()[i].statistics().auxRecordsMissedRingFull;
    EXPECT_EQ(s.cpus[i]->driver().readsWhileEnabled(), 0u) << "cpu " << i;
  }
  const AddressCounts counted = toMap(s.profiler->getIssuedMetric().addressCounts);
  uint64_t notReadIntact = 0;
  for (const auto& [address, count] : counted) {
    const auto it = settled.issued.find(address);
    const uint64_t intact = it == settled.issued.end() ? 0 : it->second;
    if (count > intact) notReadIntact += count - intact;
  }
  EXPECT_EQ(notReadIntact, 0u) << "samples counted that were overwritten, hidden or never written";
  EXPECT_GT(missedRingFull, 0u);
  EXPECT_GE(s.profiler->getRecordCount(), 5 * s.cpus.size());
  EXPECT_LE(s.profiler->getRecordCount(), settled.records);
}

// A busy server core's SPE output, per CPU: 1 MB of records and 2,000 schedule-ins (each ends
// a region) a second, at the default polling period of 100 ms.
constexpr uint64_t kBytesPerPeriod = 1000 * 1000 / 10;
constexpr int kSchedulesInPerPeriod = 2000 / 10;

// At those rates, with the buffer sizes set-up chooses and polls by the real poll driver
// thread on the profiler's own timer, every region is counted. Each round the hardware writes
// one period's output on every CPU while the driver holds its polls, then lets the next poll
// come and waits for it: every poll meets exactly one period's output, whatever the speed of
// either thread. The timer runs faster than the default period only to keep the test short;
// what a poll meets is the same.
TEST(DriverThreadTest, BusyServerRatesWithTheDefaultSizesCountEveryRegion) {
  ScopedEnvironment env;
  env.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
  env.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "5");
  SimHost host;  // its data area follows the ring the module maps
  ScopedSignalIgnore ignoreStrayTimer(SIGPROF);
  SPEPollDriver driver;
  std::string error;
  SPEProfiler profiler(true, false, false, "", driver.threadId(), &error, false, CLOCK_MONOTONIC);
  ASSERT_TRUE(profiler.isInitialised()) << error;
  const int ringPages = profiler.getPerfBufferPages();
  std::vector<std::unique_ptr<SimulatedSpe>> cpus;
  for (const SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
    simhost::SpeDriver* model = host.driverForFd(cpu.fd());
    ASSERT_NE(model, nullptr);
    cpus.push_back(std::make_unique<SimulatedSpe>(*model, 900 + uint64_t(cpu.cpu())));
  }
  ASSERT_TRUE(profiler.start(&error)) << error;
  for (auto& cpu : cpus) cpu->contextSwitch();
  driver.startPolling(profiler);

  constexpr int kRounds = 5;
  bool pollsCame = true;
  // The test's thread is the hardware; the driver's thread polls.
  for (int round = 0; round < kRounds && pollsCame; ++round) {
    const uint64_t polls = driver.pollCount();
    driver.stopPolling();
    for (auto& cpu : cpus) {
      const uint64_t start = cpu->bytesWritten();
      for (int region = 1; region <= kSchedulesInPerPeriod; ++region) {
        while (cpu->bytesWritten() - start < kBytesPerPeriod * region / kSchedulesInPerPeriod) {
          cpu->writeRecords(1, true);
        }
        cpu->contextSwitch();
      }
    }
    driver.startPolling(profiler);
    pollsCame = driver.waitForPolls(polls + 1, 60 * 1000);
  }
  driver.stopPolling();
  profiler.stop();
  ASSERT_TRUE(pollsCame) << "the timer drove only " << driver.pollCount() << " polls";

  GroundTruth written, readable;
  DriverCounts lost;
  uint64_t missed = 0, announced = 0;
  for (size_t i = 0; i < cpus.size(); ++i) {
    written.add(cpus[i]->written());
    readable.add(cpus[i]->truth());
    const DriverCounts c = cpus[i]->counts();
    lost.regionsDropped += c.regionsDropped;
    lost.regionsHidden += c.regionsHidden;
    lost.regionsOverwritten += c.regionsOverwritten;
    lost.lostRecords += c.lostRecords;
    announced += c.regionsAnnounced;
    missed += profiler.getCpuProfilers()[i].statistics().auxRecordsMissed;
    EXPECT_EQ(cpus[i]->driver().readsWhileEnabled(), 0u) << "cpu " << i;
  }
  RecordProperty("ring_pages", ringPages);
  RecordProperty("aux_pages", profiler.getAuxBufferPages());
  std::printf("ring %d pages, AUX %d pages, %zu CPUs: %llu regions announced, %llu dropped, %llu "
              "hidden, %llu overwritten, %llu missed by the reader; records written %llu, "
              "readable %llu, counted %llu\n",
              ringPages, profiler.getAuxBufferPages(), cpus.size(), (unsigned long long)announced,
              (unsigned long long)lost.regionsDropped, (unsigned long long)lost.regionsHidden,
              (unsigned long long)lost.regionsOverwritten, (unsigned long long)missed,
              (unsigned long long)written.records, (unsigned long long)readable.records,
              (unsigned long long)profiler.getRecordCount());
  EXPECT_GE(announced + lost.regionsDropped, uint64_t(kRounds) * kSchedulesInPerPeriod * cpus.size())
      << "regions ended";
  EXPECT_EQ(lost.regionsDropped, 0u) << "PERF_RECORD_AUX the full ring did not take";
  EXPECT_EQ(lost.regionsHidden, 0u) << "regions announced before a drop";
  EXPECT_EQ(lost.regionsOverwritten, 0u) << "regions the hardware came round to before a poll";
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(readable.records, written.records);
  EXPECT_EQ(profiler.getRecordCount(), written.records);
  EXPECT_TRUE(toMap(profiler.getIssuedMetric().addressCounts) == written.issued)
      << "the issued counts differ from the records written";
}

// Settings the driver or the kernel refuses, through the module's set-up.
struct RefusedSetting {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  void (*host)(SimHost& host);
  const char* hwFilter;
  // Text the set-up error must contain; null: set-up succeeds, with `cpus` CPUs when given.
  std::string (*error)();
  size_t cpus = 0;
};

void noHostChange(SimHost&) {}
// Four KiB of budget per online CPU and 16 KiB of RLIMIT_MEMLOCK: a ring fits, an AUX area
// of 16 pages does not.
void tightMemlock(SimHost& host) {
  host.writeFile("perf_event_mlock_kb", "4\n");
  host.limits().onlineCpus = 1;
  host.limits().memlockLimitBytes = 16384;
  host.limits().memlockLimitSet = true;
}

const RefusedSetting kRefused[] = {
    {"PeriodWithBit63",
     {{"ORVEX_SAMPLER_SPE_INTERVAL", "9223372036854775808"}},
     noHostChange,
     "",
     [] { return describePerfEventOpenError(EINVAL); }},
    {"AuxAreaOfOnePage",
     {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "1"}},
     noHostChange,
     "",
     [] { return std::string("at least 2 pages"); }},
    {"EventFilterNotOffered",
     {},
     [](SimHost& host) { host.limits().offeredEventFilter = 0; },
     "llc-miss",
     [] { return describePerfEventOpenError(EOPNOTSUPP); }},
    {"NoCpuInThePmuCpumask",
     {},
     [](SimHost& host) { host.limits().cpumask = {100000}; },
     "",
     [] { return describePerfEventOpenError(ENOENT); }},
    {"PmuServesCpu0Only",
     {},
     [](SimHost& host) { host.limits().cpumask = {0}; },
     "",
     nullptr,
     1},
    {"LockedMemoryOverBudget",
     {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "16"}},
     tightMemlock,
     "",
     [] { return "Failed to mmap aux buffer: " + std::string(std::strerror(EPERM)); }},
    {"LockedMemoryOverBudgetWithCapIpcLock",
     {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "16"}},
     [](SimHost& host) {
       tightMemlock(host);
       host.limits().capIpcLock = true;
     },
     "",
     nullptr},
};

void PrintTo(const RefusedSetting& row, std::ostream* out) { *out << row.name; }

class RefusedSettingTest : public ::testing::TestWithParam<RefusedSetting> {};

TEST_P(RefusedSettingTest, SetUpReportsTheKernelsRefusal) {
  const RefusedSetting& row = GetParam();
  SimHost host;
  ScopedEnvironment env;
  for (const auto& [name, value] : row.settings) env.set(name, value);
  row.host(host);
  std::string error;
  FdCapture quiet(2);
  SPEProfiler profiler(true, false, false, row.hwFilter, currentThreadId(), &error, false,
                       CLOCK_MONOTONIC);
  quiet.release();
  if (row.error == nullptr) {
    EXPECT_TRUE(profiler.isInitialised()) << error;
    EXPECT_EQ(error, "");
    if (row.cpus != 0) {
      ASSERT_EQ(profiler.getCpuProfilers().size(), row.cpus);
      EXPECT_EQ(profiler.getCpuProfilers().front().cpu(), 0);
    }
    return;
  }
  EXPECT_FALSE(profiler.isInitialised());
  EXPECT_NE(error.find(row.error()), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Kernel, RefusedSettingTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// The SPE PMU is exclusive: while one profiler of the process has its events open, the kernel
// refuses a second one's on the same CPUs; once the first is gone, a new one opens.
TEST(ExclusiveUnitTest, ASecondProfilerInTheProcessIsRefused) {
  SimHost host;
  ScopedEnvironment env;
  std::string error;
  FdCapture quiet(2);
  auto first = std::make_unique<SPEProfiler>(true, false, false, "", currentThreadId(), &error,
                                             false, CLOCK_MONOTONIC);
  ASSERT_TRUE(first->isInitialised()) << error;
  std::string secondError;
  SPEProfiler second(true, false, false, "", currentThreadId(), &secondError, false,
                     CLOCK_MONOTONIC);
  EXPECT_FALSE(second.isInitialised());
  EXPECT_NE(secondError.find(describePerfEventOpenError(EBUSY)), std::string::npos)
      << secondError;
  first.reset();
  SPEProfiler third(true, false, false, "", currentThreadId(), &error, false, CLOCK_MONOTONIC);
  quiet.release();
  EXPECT_TRUE(third.isInitialised()) << error;
}

}  // namespace
}  // namespace vespora
