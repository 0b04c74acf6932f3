// Whole sessions of the profiler through the real kernel's perf core, against the stand-in SPE
// unit (a kernel module of the arm64 test machine): discovery in the real sysfs, set-up, start,
// polls, stop. The unit writes records only when the profiled thread asks on the CPU it runs
// on, and the kernel module decides which of them a correct reader could have read; the
// profiler's counts must be exactly those.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spe/spepolldriver.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/simhost/simhost.h"
#include "tests/spe-standin/spe_standin_uapi.h"
#include "tests/standin/cpuload.h"
#include "tests/standin/standin_fixture.h"

namespace vespora {
namespace {

using standin::kAuxPages;

using Counts = std::map<uint64_t, uint64_t>;

// The metrics the profiler counts, with the event bit each needs (-1: every issued record).
struct MetricBit {
  const char* name;
  const SPEMetric& (SPEProfiler::*metric)() const;
  int bit;
};
const MetricBit kMetrics[] = {
    {"issued", &SPEProfiler::getIssuedMetric, -1},
    {"tlb-walk", &SPEProfiler::getTlbWalkMetric, 5},
    {"mispredict", &SPEProfiler::getBranchMispredictMetric, 7},
    {"l1d-refill", &SPEProfiler::getL1dRefillMetric, 3},
    {"llc-miss", &SPEProfiler::getLlcMissMetric, 9},
    {"sve-partial", &SPEProfiler::getSvePartialMetric, 17},
    {"sve-empty", &SPEProfiler::getSveEmptyMetric, 18},
};

class StandinSession : public standin::StandinFixture {
 protected:
  StandinSession() : StandinFixture("the sessions move the profiled thread between two CPUs") {}

  // The calling (profiled) thread moves to cpu and asks the unit there for records.
  long write(int cpu, uint32_t records) {
    pin(cpu);
    return ioctl(device_, SPE_STANDIN_IOC_WRITE, records);
  }

  // What the counts must be against the records the unit calls readable: exactly those, or
  // (where no reader can tell every readable region from a lost one) none but those.
  enum class Match { kExact, kNothingUnreadable };

  // Stops the session and compares every metric with what the unit says was readable.
  // Returns the truth for further checks.
  std::vector<spe_standin_record> stopAndCompare(Match match = Match::kExact) {
    profiler_->stop();
    const std::vector<spe_standin_record> records = truth();
    std::map<std::string, Counts> expected;
    size_t unread = 0;
    for (const spe_standin_record& r : records) {
      if (r.fate == SPE_STANDIN_UNREAD) ++unread;
      if (r.fate != SPE_STANDIN_READABLE) continue;
      for (const MetricBit& m : kMetrics) {
        if (m.bit < 0 || (r.events >> m.bit & 1) != 0) ++expected[m.name][r.pc];
      }
    }
    EXPECT_EQ(unread, 0u) << "records the reader's stop did not settle";
    EXPECT_TRUE(profiler_->getCountAllIssued());
    for (const MetricBit& m : kMetrics) {
      const SPEAddressCounts& got = (profiler_.get()->*m.metric)().addressCounts;
      const Counts actual(got.begin(), got.end());
      bool within = true;
      for (const auto& [pc, n] : actual) {
        const auto it = expected[m.name].find(pc);
        within = within && it != expected[m.name].end() && n <= it->second;
      }
      EXPECT_TRUE(match == Match::kExact ? actual == expected[m.name] : within)
          << "metric " << m.name << ": " << describeDifference(records, actual, expected[m.name]);
    }
    return records;
  }

  // The records counted but not readable and those readable but not counted, with their fates.
  static std::string describeDifference(const std::vector<spe_standin_record>& records,
                                        const Counts& actual, const Counts& expected) {
    std::map<uint64_t, size_t> byPc;
    for (size_t i = 0; i < records.size(); ++i) byPc[records[i].pc] = i;
    std::string text;
    size_t extra = 0, missing = 0;
    auto note = [&](const char* what, uint64_t pc) {
      const auto it = byPc.find(pc);
      char line[160];
      if (it == byPc.end()) {
        std::snprintf(line, sizeof line, "\n  %s 0x%llx, never written", what, (unsigned long long)pc);
      } else {
        const spe_standin_record& r = records[it->second];
        std::snprintf(line, sizeof line, "\n  %s 0x%llx, record %zu, fate %d, cpu %d", what,
                      (unsigned long long)pc, it->second, r.fate, r.cpu);
      }
      text += line;
    };
    for (const auto& [pc, n] : actual) {
      const auto it = expected.find(pc);
      if ((it == expected.end() || it->second != n) && ++extra <= 8) note("counted, not readable:", pc);
    }
    for (const auto& [pc, n] : expected) {
      if (actual.count(pc) == 0 && ++missing <= 8) note("readable, not counted:", pc);
    }
    return std::to_string(actual.size()) + " addresses counted, " + std::to_string(expected.size()) +
           " readable; " + std::to_string(extra) + " counted wrongly, " + std::to_string(missing) +
           " missed" + text;
  }

  static size_t countFate(const std::vector<spe_standin_record>& records, uint8_t fate) {
    size_t n = 0;
    for (const spe_standin_record& r : records) n += r.fate == fate ? 1 : 0;
    return n;
  }

  // Lets the truth read every CPU's ring, to tell dropped and lost ring records.
  void showRingsToTheUnit() {
    for (const SPECpuProfiler& c : profiler_->getCpuProfilers()) {
      spe_standin_ring ring{};
      ring.address = reinterpret_cast<uintptr_t>(c.metadataPage());
      ring.pages = uint32_t(profiler_->getPerfBufferPages());
      ring.cpu = c.cpu();
      ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_RING, &ring), 0) << std::strerror(errno);
    }
  }

  PerfRingStats stats(int cpu) const {
    for (const SPECpuProfiler& c : profiler_->getCpuProfilers()) {
      if (c.cpu() == cpu) return c.statistics();
    }
    ADD_FAILURE() << "no profiler for cpu " << cpu;
    return PerfRingStats();
  }
};

// Several regions per CPU between polls: the thread moves between the CPUs (each move ends the
// output on the CPU it leaves) and crosses the half-area limit, but never laps the area.
TEST_F(StandinSession, SeveralRegionsBetweenPollsAreAllCounted) {
  startSession();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(write(0, 200), 200);
    EXPECT_EQ(write(1, 150), 150);
    EXPECT_EQ(write(0, 350), 350);
    EXPECT_EQ(write(1, 100), 100);
    profiler_->poll();
  }
  const auto records = stopAndCompare();
  EXPECT_EQ(countFate(records, SPE_STANDIN_READABLE), records.size());
  const spe_standin_counts unit = unitCounts();
  EXPECT_GT(unit.padding_bytes, 0u) << "no limit was reached";
  EXPECT_EQ(unit.regions_overwritten, 0u);
  EXPECT_GT(unit.context_stops, 0u);
  EXPECT_EQ(unit.snapshot_areas, uint64_t(cpus_)) << "the AUX areas must be mapped read-only";
}

// Between two polls the unit laps the area several times: only the regions still intact when
// the reader stops the event may be counted.
TEST_F(StandinSession, OverrunBetweenPollsCountsOnlyIntactRegions) {
  startSession();
  EXPECT_EQ(write(0, 100), 100);
  profiler_->poll();
  EXPECT_EQ(write(0, 3000), 3000);
  EXPECT_EQ(write(1, 50), 50);
  profiler_->poll();
  EXPECT_EQ(write(0, 40), 40);
  const auto records = stopAndCompare();
  EXPECT_GT(countFate(records, SPE_STANDIN_OVERWRITTEN), 0u);
  EXPECT_GT(countFate(records, SPE_STANDIN_READABLE), 190u);
}

// Data loss ends the output with TRUNCATED and leaves the event stopped: the unit refuses
// records until the reader's next poll enables the event again.
TEST_F(StandinSession, TruncatedThenMoreData) {
  startSession();
  EXPECT_EQ(write(0, 120), 120);
  pin(0);
  EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_LOSE), 1);
  EXPECT_EQ(write(0, 10), 0) << "the event wrote on after data loss";
  EXPECT_EQ(write(1, 30), 30) << "the other CPU's event stopped too";
  profiler_->poll();
  EXPECT_EQ(write(0, 60), 60) << "the poll's enable did not restart the event";
  const auto records = stopAndCompare();
  EXPECT_EQ(countFate(records, SPE_STANDIN_CUT), 1u);
  EXPECT_EQ(stats(0).auxTruncatedRecords, 1u);
  EXPECT_EQ(stats(1).auxTruncatedRecords, 0u);
}

// A collision is reported with the next buffer-management event, at a limit.
TEST_F(StandinSession, CollisionIsFlaggedAndDataStillCounted) {
  startSession();
  EXPECT_EQ(write(0, 10), 10);
  pin(0);
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_COLLIDE), 0);
  EXPECT_EQ(write(0, 600), 600);  // past the half-area limit
  profiler_->poll();
  const auto records = stopAndCompare();
  EXPECT_EQ(countFate(records, SPE_STANDIN_READABLE), records.size());
  EXPECT_EQ(unitCounts().collisions, 1u);
  EXPECT_EQ(stats(0).auxCollisionRecords, 1u);
}

// Records written just before stop, with no poll at all, are read by stop's final drain.
TEST_F(StandinSession, DataWrittenJustBeforeStopIsCounted) {
  startSession();
  EXPECT_EQ(write(1, 30), 30);
  EXPECT_EQ(write(0, 25), 25);
  const auto records = stopAndCompare();
  EXPECT_EQ(records.size(), 55u);
  EXPECT_EQ(countFate(records, SPE_STANDIN_READABLE), 55u);
}

// The unit writes only for the event's own thread while the event runs: before start and
// after stop nothing is written.
TEST_F(StandinSession, NothingIsWrittenOutsideTheSession) {
  env_.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
  std::string error;
  profiler_ = std::make_unique<SPEProfiler>(false, false, false, "", currentThreadId(), &error);
  ASSERT_TRUE(profiler_->isInitialised()) << error;
  EXPECT_EQ(write(0, 5), 0) << "written before start (events are opened disabled)";
  ASSERT_TRUE(profiler_->start(&error)) << error;
  EXPECT_EQ(write(0, 5), 5);
  profiler_->stop();
  EXPECT_EQ(write(0, 5), 0) << "written after stop";
}

// Threads created after start inherit the events: their records go through their own child
// events into the same areas, on both CPUs; the threads then exit. Two of them take turns on
// one CPU, switching between threads of the process there.
TEST_F(StandinSession, ThreadsCreatedAfterStartAndThreadsThatExit) {
  startSession();
  std::thread first([this] {
    EXPECT_EQ(write(0, 100), 100);
    EXPECT_EQ(write(1, 80), 80);
  });
  first.join();
  profiler_->poll();

  pin(1);  // the main thread keeps off the CPU the two threads share
  const spe_standin_counts before = unitCounts();
  std::atomic<int> turn{0};
  constexpr int kTurns = 10;
  auto taker = [&](int me) {
    pin(0);
    for (int i = 0; i < kTurns; ++i) {
      while (turn.load() % 2 != me) sched_yield();
      EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_WRITE, 20), 20);
      turn.fetch_add(1);
    }
  };
  std::thread a(taker, 0), b(taker, 1);
  a.join();
  b.join();
  const spe_standin_counts after = unitCounts();
  // How often the kernel stopped the SPE event for those 2 * kTurns hand-overs on one CPU.
  RecordProperty("handovers", 2 * kTurns);
  RecordProperty("outputs_ended", std::to_string(after.outputs_ended - before.outputs_ended));
  RecordProperty("context_stops", std::to_string(after.context_stops - before.context_stops));
  std::printf("hand-overs between two threads on cpu 0: %d, outputs ended: %llu, context stops: %llu\n",
              2 * kTurns, (unsigned long long)(after.outputs_ended - before.outputs_ended),
              (unsigned long long)(after.context_stops - before.context_stops));
  profiler_->poll();
  EXPECT_EQ(write(0, 30), 30);
  const auto records = stopAndCompare();
  EXPECT_EQ(records.size(), 100u + 80u + 2 * kTurns * 20u + 30u);
  EXPECT_EQ(countFate(records, SPE_STANDIN_READABLE), records.size());
}

// Data loss in one thread stops the event that was running; the reader's next poll enables
// every thread's event again.
TEST_F(StandinSession, DataLossInOneThreadThenTheNextPollResumesAll) {
  startSession();
  pin(1);
  std::atomic<int> step{0};
  long otherAfterLoss = -1;
  std::thread loser([&] {
    pin(0);
    EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_WRITE, 40), 40);
    EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_LOSE), 1);
    EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_WRITE, 5), 0) << "wrote on after data loss";
    step.store(1);
    while (step.load() != 2) sched_yield();
    EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_WRITE, 25), 25) << "the poll did not resume it";
  });
  std::thread other([&] {
    pin(0);
    while (step.load() != 1) sched_yield();
    otherAfterLoss = ioctl(device_, SPE_STANDIN_IOC_WRITE, 15);
    step.store(3);
  });
  while (step.load() != 3) sched_yield();
  // Whether the other thread's event kept writing after the loss on the same CPU.
  std::printf("records another thread wrote on cpu 0 after the loss: %ld of 15\n", otherAfterLoss);
  RecordProperty("other_thread_after_loss", std::to_string(otherAfterLoss));
  profiler_->poll();
  step.store(2);
  loser.join();
  other.join();
  const auto records = stopAndCompare();
  EXPECT_EQ(countFate(records, SPE_STANDIN_CUT), 1u);
  EXPECT_EQ(stats(0).auxTruncatedRecords, 1u);
}

// The ring fills between polls: the PERF_RECORD_AUX records of the later regions are dropped
// while the unit laps the area, and the kernel reports the drop only once the reader has
// made room. No region announced before such a drop can be vouched for.
TEST_F(StandinSession, RingFullBetweenPolls) {
  env_.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "3");  // two pages of ring records
  ASSERT_NO_FATAL_FAILURE(startSession());
  showRingsToTheUnit();
  EXPECT_EQ(write(0, 50), 50);
  profiler_->poll();
  // Each move between the CPUs ends a region on the CPU left behind.
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(write(0, 4), 4);
    ASSERT_EQ(write(1, 4), 4);
  }
  profiler_->poll();
  EXPECT_EQ(write(0, 20), 20);
  profiler_->poll();
  EXPECT_EQ(write(1, 20), 20);
  const auto records = stopAndCompare();
  const spe_standin_counts unit = unitCounts();
  std::printf("regions dropped %llu, PERF_RECORD_LOST %llu, PERF_RECORD_ITRACE_START %llu; "
              "records hidden %zu, readable %zu\n",
              (unsigned long long)unit.regions_dropped, (unsigned long long)unit.lost_records,
              (unsigned long long)unit.itrace_starts, countFate(records, SPE_STANDIN_HIDDEN),
              countFate(records, SPE_STANDIN_READABLE));
  EXPECT_GT(unit.regions_dropped, 0u) << "the ring never filled";
  EXPECT_GT(unit.lost_records, 0u) << "the kernel never reported the drop";
  EXPECT_GT(countFate(records, SPE_STANDIN_HIDDEN), 0u);
  // Only the records before the first poll and after the last drop's report can be read.
  EXPECT_EQ(countFate(records, SPE_STANDIN_READABLE), 90u);
}

// The free-running unit writes a burst every millisecond for the profiled thread while it
// runs, and the real timer drives the polls from the poll driver's thread, which does not
// inherit the events. Whatever the timing, the counts are exactly the readable records.
TEST_F(StandinSession, FreeRunningUnitPolledByTheRealTimer) {
  SPEPollDriver driver;
  startSession(driver.threadId(), "20");
  driver.startPolling(*profiler_);
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 100), 0);
  // The profiled thread keeps running, moving between the CPUs, for 30 polls (bounded by a
  // generous minute in case the timer never fires).
  const uint64_t target = 30;
  timespec begin{};
  clock_gettime(CLOCK_MONOTONIC, &begin);
  for (int cpu = 0; driver.pollCount() < target; cpu = 1 - cpu) {
    pin(cpu);
    const uint64_t polls = driver.pollCount();
    timespec now{};
    do {
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (driver.pollCount() == polls && now.tv_sec - begin.tv_sec < 60);
    ASSERT_LT(now.tv_sec - begin.tv_sec, 60) << "the timer drove only " << polls << " polls";
  }
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 0), 0);
  driver.stopPolling();
  const auto records = stopAndCompare();
  const spe_standin_counts unit = unitCounts();
  std::printf("free-running records %llu, readable %zu, overwritten %zu, polls %llu\n",
              (unsigned long long)unit.free_run_records, countFate(records, SPE_STANDIN_READABLE),
              countFate(records, SPE_STANDIN_OVERWRITTEN), (unsigned long long)driver.pollCount());
  EXPECT_GT(unit.free_run_records, 0u);
  EXPECT_GT(countFate(records, SPE_STANDIN_READABLE), 0u);
}

// The free-running unit fills the smallest ring between polls: a burst every millisecond
// crosses the half-area limits, and the profiled thread moving between the CPUs ends regions
// on both, until the kernel has dropped PERF_RECORD_AUX records it has not reported yet. A
// ring left with less room than one more PERF_RECORD_AUX may or may not have dropped one, and
// no reader can tell which, so the counts cannot be exact: nothing may be counted that the
// unit does not call readable, and the regions given up are counted as missed for the full
// ring. Every poll comes just after a drop, when the other CPU's ring is as full, so those
// polls may rightly count nothing at all. What the unit writes once the rings have been
// drained, behind the PERF_RECORD_LOST that reports the drops, must all be counted again.
TEST_F(StandinSession, RingFullBetweenPollsWhileTheUnitRunsFree) {
  env_.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "2");  // one page of ring records
  ASSERT_NO_FATAL_FAILURE(startSession());
  ASSERT_EQ(profiler_->getPerfBufferPages(), 2);
  showRingsToTheUnit();
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 100), 0);
  timespec begin{};
  clock_gettime(CLOCK_MONOTONIC, &begin);
  constexpr int kPolls = 4;
  for (int poll = 0; poll < kPolls; ++poll) {
    // Until the ring has refused a record since the last poll: within a second here, but with
    // the profiled thread starved by other work the unit writes seldom (three minutes at most).
    const uint64_t dropped = unitCounts().regions_dropped;
    for (int cpu = 0; unitCounts().regions_dropped == dropped; cpu = 1 - cpu) {
      pin(cpu);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      ASSERT_LT(now.tv_sec - begin.tv_sec, 180) << "the ring never filled before poll " << poll;
    }
    profiler_->poll();
  }
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 0), 0);
  profiler_->poll();  // empties both rings; what the unit wrote up to now may all be given up
  const size_t before = truth().size();
  constexpr uint32_t kAfter = 40;  // well within half the area
  for (int cpu = 0; cpu < 2; ++cpu) ASSERT_EQ(write(cpu, kAfter), long(kAfter));
  const auto records = stopAndCompare(Match::kNothingUnreadable);
  const spe_standin_counts unit = unitCounts();
  const SPEAddressCounts& issued = profiler_->getIssuedMetric().addressCounts;
  uint64_t counted = 0;
  for (const auto& [pc, n] : issued) counted += n;
  ASSERT_EQ(records.size(), before + 2 * kAfter);
  size_t countedAfter = 0;
  for (size_t i = before; i < records.size(); ++i) {
    EXPECT_EQ(records[i].fate, SPE_STANDIN_READABLE) << "record " << i;
    const auto it = issued.find(records[i].pc);
    countedAfter += it != issued.end() && it->second == 1;
  }
  EXPECT_EQ(countedAfter, 2 * kAfter) << "the drains did not count again after the drops";
  uint64_t missedRingFull = 0;
  for (int cpu = 0; cpu < cpus_; ++cpu) missedRingFull += stats(cpu).auxRecordsMissedRingFull;
  std::printf("free-running records %llu, regions dropped %llu, announced and hidden %llu, "
              "PERF_RECORD_LOST %llu; records hidden %zu, overwritten %zu, readable %zu, counted "
              "%llu; regions missed for the full ring %llu\n",
              (unsigned long long)unit.free_run_records, (unsigned long long)unit.regions_dropped,
              (unsigned long long)unit.regions_hidden, (unsigned long long)unit.lost_records,
              countFate(records, SPE_STANDIN_HIDDEN),
              countFate(records, SPE_STANDIN_OVERWRITTEN), countFate(records, SPE_STANDIN_READABLE),
              (unsigned long long)counted, (unsigned long long)missedRingFull);
  EXPECT_GE(unit.regions_dropped, uint64_t(kPolls));
  EXPECT_GT(unit.lost_records, 0u) << "the kernel never reported the drops";
  EXPECT_GT(countFate(records, SPE_STANDIN_HIDDEN), 0u);
  // The regions that reached the ring before a drop hid them are given up for the full ring.
  // (How many did depends on the scheduling: with the profiled thread starved, every
  // PERF_RECORD_AUX can meet a full ring.)
  EXPECT_GE(missedRingFull, unit.regions_hidden)
      << "regions hidden by the ring's drops that were not counted as missed for the full ring";
}

// Both CPUs write at once, in turns of a few records: the unit's record list interleaves the
// two CPUs' regions, and each region must be settled by its own records. Every record is
// readable (no region is overwritten, the ring never fills) and counted.
TEST_F(StandinSession, BothCpusWritingAtOnceAreSettledRegionByRegion) {
  startSession();
  constexpr int kRounds = 4, kTurns = 60, kRecordsPerTurn = 3;
  writeOnBothCpus(kRounds, kTurns, kRecordsPerTurn);
  const auto records = stopAndCompare();
  EXPECT_EQ(records.size(), size_t(2 * kRounds * kTurns * kRecordsPerTurn));
  EXPECT_EQ(countFate(records, SPE_STANDIN_READABLE), records.size());
  size_t changes = 0;
  for (size_t i = 1; i < records.size(); ++i) changes += records[i].cpu != records[i - 1].cpu;
  EXPECT_GE(changes, size_t(2 * kRounds * kTurns - 1)) << "the CPUs did not write in turns";
}

// A child forked after start is another process: the events are inherited by threads only
// (inherit_thread), so no event runs for the child and the unit, which writes only for the
// thread the event on its CPU runs for, writes nothing for it, whether asked through the device
// or free-running while the child spins on a CPU. The parent's own records are counted
// exactly.
TEST_F(StandinSession, AForkedChildIsNotProfiled) {
  startSession();
  EXPECT_EQ(write(0, 40), 40);
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 4), 0);
  const spe_standin_counts before = unitCounts();
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // Only async-signal-safe calls from here on; the status says how much the unit wrote.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(200);
    const long asked = ioctl(device_, SPE_STANDIN_IOC_WRITE, 50);
    // 50 ms on the CPU with the unit free-running there.
    timespec begin{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &begin);
    do {
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - begin.tv_sec) * 1000000000L + (now.tv_nsec - begin.tv_nsec) < 50000000L);
    _exit(asked < 0 ? 201 : int(std::min(asked, 100L)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 0), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "records the unit wrote when the child asked for 50";
  EXPECT_GT(unitCounts().refused, before.refused) << "the child's request was not refused";
  profiler_->poll();
  EXPECT_EQ(write(1, 30), 30);
  const auto records = stopAndCompare();
  const SPEAddressCounts& issued = profiler_->getIssuedMetric().addressCounts;
  const Counts counted(issued.begin(), issued.end());
  size_t forChild = 0, countedForChild = 0;
  for (const spe_standin_record& r : records) {
    if (r.tgid != uint32_t(child)) continue;
    ++forChild;
    countedForChild += counted.count(r.pc);
  }
  EXPECT_EQ(forChild, 0u) << "records written for the forked child";
  EXPECT_EQ(countedForChild, 0u) << "the forked child's records were counted";
  EXPECT_GE(records.size(), 70u);
}

// Threads that block fill the ring with the records of their schedule-ins: on each CPU one
// thread of the profiled process spins and eight sleep about a millisecond in a loop, while a
// process outside the session spins there too, so that a wake-up finds a thread of another
// process on the CPU and schedules the profiled thread in (between two threads of the process
// the kernel swaps their contexts and the event runs on). The unit runs free. The reader polls
// only once the ring has dropped a PERF_RECORD_AUX, four times. Near a full ring no reader can
// tell every readable region from a lost one, so nothing may be counted that the unit does not
// call readable, and every region the ring's drops hid from the reader after it was announced
// is counted as missed for the full ring. The ring has two pages of records, so that it fills
// within a second of the emulated machine.
TEST_F(StandinSession, RingFilledBySchedulesInOfThreadsThatBlock) {
  SpinningProcesses others(cpus_);
  ASSERT_EQ(others.started(), size_t(cpus_));
  env_.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "3");
  ASSERT_NO_FATAL_FAILURE(startSession());
  showRingsToTheUnit();
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 16), 0);
  CpuLoad load(cpus_, 8);
  timespec begin{};
  clock_gettime(CLOCK_MONOTONIC, &begin);
  constexpr int kPolls = 4;
  for (int poll = 0; poll < kPolls; ++poll) {
    const uint64_t dropped = unitCounts().regions_dropped;
    while (unitCounts().regions_dropped == dropped) {
      const timespec wait{0, 1000 * 1000};
      nanosleep(&wait, nullptr);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      ASSERT_LT(now.tv_sec - begin.tv_sec, 60) << "the ring never filled before poll " << poll;
    }
    profiler_->poll();
  }
  load.stop();
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 0), 0);
  const auto records = stopAndCompare(Match::kNothingUnreadable);
  const spe_standin_counts unit = unitCounts();
  uint64_t counted = 0, missedRingFull = 0;
  for (const auto& [pc, n] : profiler_->getIssuedMetric().addressCounts) counted += n;
  for (int cpu = 0; cpu < cpus_; ++cpu) missedRingFull += stats(cpu).auxRecordsMissedRingFull;
  std::printf("wake-ups %lu, free-running records %llu, ITRACE_START %llu, regions dropped %llu, "
              "announced and hidden %llu, PERF_RECORD_LOST %llu; records hidden %zu, readable "
              "%zu, counted %llu; regions missed for the full ring %llu\n",
              load.wakeUps(), (unsigned long long)unit.free_run_records,
              (unsigned long long)unit.itrace_starts, (unsigned long long)unit.regions_dropped,
              (unsigned long long)unit.regions_hidden, (unsigned long long)unit.lost_records,
              countFate(records, SPE_STANDIN_HIDDEN), countFate(records, SPE_STANDIN_READABLE),
              (unsigned long long)counted, (unsigned long long)missedRingFull);
  EXPECT_GE(unit.regions_dropped, uint64_t(kPolls));
  EXPECT_GT(unit.regions_hidden, 0u) << "no announced region was hidden by a drop";
  EXPECT_GE(missedRingFull, unit.regions_hidden)
      << "regions hidden by the ring's drops that were not counted as missed for the full ring";
}

// The driver's event_init refusals and the exclusive PMU, through the real perf_event_open.
TEST_F(StandinSession, KernelRefusesWhatTheDriverRefuses) {
  std::ifstream typeFile("/sys/bus/event_source/devices/arm_spe_0/type");
  uint32_t type = 0;
  ASSERT_TRUE(typeFile >> type);
  struct Case {
    const char* what;
    void (*edit)(perf_event_attr&);
    int error;
  };
  const Case cases[] = {
      {"frequency sampling", [](perf_event_attr& a) { a.freq = 1; a.sample_freq = 100; }, EINVAL},
      {"exclude_idle", [](perf_event_attr& a) { a.exclude_idle = 1; }, EOPNOTSUPP},
      {"a reserved event-filter bit", [](perf_event_attr& a) { a.config1 = 1; }, EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.sample_period = 4096;
    attr.disabled = 1;
    c.edit(attr);
    errno = 0;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, 0, -1, PERF_FLAG_FD_CLOEXEC);
    EXPECT_EQ(fd, -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    if (fd >= 0) close(int(fd));
  }
  // A second event of an exclusive PMU on the same task and CPU.
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = type;
  attr.sample_period = 4096;
  attr.disabled = 1;
  const long first = syscall(SYS_perf_event_open, &attr, 0, 0, -1, PERF_FLAG_FD_CLOEXEC);
  ASSERT_GE(first, 0) << std::strerror(errno);
  errno = 0;
  const long second = syscall(SYS_perf_event_open, &attr, 0, 0, -1, PERF_FLAG_FD_CLOEXEC);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(errno, EBUSY);
  if (second >= 0) close(int(second));
  close(int(first));
}

// Loaded with units=2, the stand-in registers arm_spe_0 for CPU 0 and arm_spe_1 for CPU 1, as
// the driver does on a host whose CPUs have two SPE implementations; each refuses the other's
// CPU. The thread writes on both CPUs and every record of both is counted.
class StandinTwoUnits : public StandinSession {
 protected:
  void SetUp() override {
    StandinSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/sys/bus/event_source/devices/arm_spe_1", F_OK) != 0) {
      if (std::getenv("VESPORA_SPE_STANDIN_UNITS") != nullptr) {
        FAIL() << "the stand-in SPE unit was not loaded with units=2: no arm_spe_1";
      }
      GTEST_SKIP() << "the stand-in SPE unit is loaded with one unit; the arm64 machine loads it "
                      "with units=2 for these cases";
    }
    ASSERT_EQ(cpus_, 2) << "arm_spe_0 and arm_spe_1 serve CPUs 0 and 1 only";
  }

  static std::string unitFile(int unit, const char* file) {
    std::ifstream in("/sys/bus/event_source/devices/arm_spe_" + std::to_string(unit) + "/" + file);
    std::string text;
    std::getline(in, text);
    return text;
  }
};

TEST_F(StandinTwoUnits, EveryUnitsSamplesAreCounted) {
  // Each unit serves its own CPU under its own dynamic type.
  EXPECT_EQ(unitFile(0, "cpumask"), "0");
  EXPECT_EQ(unitFile(1, "cpumask"), "1");
  EXPECT_NE(unitFile(0, "type"), unitFile(1, "type"));
  EXPECT_EQ(unitFile(0, "format/jitter"), unitFile(1, "format/jitter"));

  ASSERT_NO_FATAL_FAILURE(startSession());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(write(0, 120), 120);
    EXPECT_EQ(write(1, 90), 90);
    EXPECT_EQ(write(0, 300), 300);
    EXPECT_EQ(write(1, 20), 20);
    profiler_->poll();
  }
  EXPECT_EQ(write(1, 15), 15);
  const auto records = stopAndCompare();
  EXPECT_EQ(countFate(records, SPE_STANDIN_READABLE), records.size());
  size_t perCpu[2] = {0, 0};
  for (const spe_standin_record& r : records) {
    ASSERT_LT(r.cpu, 2);
    ++perCpu[r.cpu];
    // The event that ran there was opened with the type of the CPU's own unit.
    EXPECT_EQ(r.unit, r.cpu) << "a record of cpu " << r.cpu << " was written for arm_spe_"
                             << int(r.unit) << " (type " << unitFile(r.unit, "type") << ")";
  }
  EXPECT_EQ(perCpu[0], 3u * 420u);
  EXPECT_EQ(perCpu[1], 3u * 110u + 15u);
  EXPECT_GT(stats(0).recordsRead, 0u);
  EXPECT_GT(stats(1).recordsRead, 0u);
}

// Each unit's event_init refuses a CPU outside its cpumask, as the driver does.
TEST_F(StandinTwoUnits, EachUnitRefusesTheOtherUnitsCpu) {
  for (int unit = 0; unit < 2; ++unit) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = uint32_t(std::stoul(unitFile(unit, "type")));
    attr.sample_period = 4096;
    attr.disabled = 1;
    errno = 0;
    const long refused = syscall(SYS_perf_event_open, &attr, 0, 1 - unit, -1, PERF_FLAG_FD_CLOEXEC);
    EXPECT_EQ(refused, -1) << "arm_spe_" << unit << " on cpu " << 1 - unit;
    EXPECT_EQ(errno, ENOENT) << "arm_spe_" << unit << " on cpu " << 1 - unit;
    if (refused >= 0) close(int(refused));
    const long own = syscall(SYS_perf_event_open, &attr, 0, unit, -1, PERF_FLAG_FD_CLOEXEC);
    EXPECT_GE(own, 0) << "arm_spe_" << unit << " on cpu " << unit << ": " << std::strerror(errno);
    if (own >= 0) close(int(own));
  }
}

}  // namespace
}  // namespace vespora
