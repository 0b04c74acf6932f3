// The drain over real perf ring buffers of this kernel: software events of the test's own
// thread, whose records the kernel writes while the test maps files, renames itself and burns
// CPU time. Each drain is checked against an independent walk of the same bytes. Where the
// kernel refuses perf_event_open (an emulator, paranoid level 3, a seccomp filter) the tests
// skip with the reason.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe/perfevent.h"
#include "spe/perfringdrain.h"
#include "spe/speprofiler.h"
#include "spe/spepolldriver.h"
#include "spe/support/printmessage.h"
#include "tests/kernel/softwareevent.h"
#include "tests/pipeline/perfringstatsfields.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using kernel::MappableFile;
using kernel::RingWalk;
using kernel::SoftwareEvent;
using kernel::SoftwareEventSeams;
using kernel::ThreadNamer;

// 100 us of this thread's CPU time per sample: a few samples per round even on a slow CPU.
constexpr uint64_t kSamplePeriodNs = 100000;
// Generous bound for the kernel to write a sample while the test spins.
constexpr int kSpinTimeoutMs = 60000;

// The drain's notion of a wrapped drain: the unread bytes reach the end of the data area
// without starting at its beginning.
bool reachesEnd(uint64_t tail, uint64_t head, uint64_t size) {
  return tail % size != 0 && tail % size + (head - tail) >= size;
}

void addTypes(std::map<uint32_t, uint64_t>& totals, const RingWalk& walk) {
  for (const auto& [type, count] : walk.types) totals[type] += count;
}

// One round: the kernel's records since the last drain are walked independently, then
// drained; the counters the drain adds must be exactly what the walk found, and the whole
// unread span must be handed back.
void drainAndCompare(const SoftwareEvent& event, const uint8_t*& priorHead, PerfRingStats& stats,
                     std::map<uint32_t, uint64_t>& totals, uint64_t& wraps) {
  const uint64_t tail = event.tail();
  const uint64_t head = event.head();
  const uint64_t size = event.dataSize();
  ASSERT_LE(head - tail, size);
  const RingWalk walk = kernel::walkRing(event.data(), size, tail, head);
  ASSERT_TRUE(walk.sane) << "the kernel's records do not chain from tail " << tail << " to head "
                         << head;
  const PerfRingStats before = stats;
  const PerfRingView ring{0, event.page(), nullptr, 0};
  ::testing::internal::CaptureStderr();
  const uint64_t regions = drainPerfRing(ring, priorHead, stats, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(regions, 0u);
  const PerfRingStats added = kernel::difference(stats, before);
  EXPECT_EQ(ringstats::statsDiff(kernel::recordCounters(added), kernel::expectedRecordCounters(walk)),
            "")
      << kernel::describeTypes(walk.types);
  const bool wrapped = reachesEnd(tail, head, size);
  EXPECT_EQ(added.wrappedDrains, wrapped ? 1u : 0u);
  EXPECT_EQ(added.normalDrains, wrapped ? 0u : 1u);
  EXPECT_EQ(added.emptyDrains, 0u);
  EXPECT_EQ(event.tail(), head) << "the drain hands back everything up to the head";
  addTypes(totals, walk);
  if (wrapped) ++wraps;
}

// One software event of this thread with a file to map and a thread to rename (what makes the
// kernel write), and the figures of every drain so far.
class KernelRingDrainTest : public ::testing::Test {
 protected:
  void open(int dataPages) {
    event.emplace(dataPages, kSamplePeriodNs);
    if (!event->refusal().empty()) GTEST_SKIP() << event->refusal();
    ASSERT_TRUE(file.ok()) << std::strerror(errno);
  }
  void drain() { drainAndCompare(*event, priorHead, stats, totals, wraps); }
  void print(const char* how, int rounds) {
    std::printf("kernel wrote, %s (%d rounds, %llu-byte data area, %llu wrapped): %s\n", how,
                rounds, static_cast<unsigned long long>(event->dataSize()),
                static_cast<unsigned long long>(wraps), kernel::describeTypes(totals).c_str());
  }

  std::optional<SoftwareEvent> event;
  MappableFile file;
  ThreadNamer namer;
  const uint8_t* priorHead = nullptr;
  PerfRingStats stats;
  std::map<uint32_t, uint64_t> totals;
  uint64_t wraps = 0;
};

// Drained after every burst of records: nothing is lost, and every record type the kernel
// wrote is counted exactly as the independent walk finds it.
TEST_F(KernelRingDrainTest, DrainedOftenAgreesWithIndependentWalk) {
  ASSERT_NO_FATAL_FAILURE(open(2));
  if (IsSkipped()) return;
  SoftwareEvent& event = *this->event;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(event.enable()) << std::strerror(errno);
    ASSERT_TRUE(file.map(3));
    namer.rename(round);
    ASSERT_TRUE(kernel::spinUntilHeadMoves(event, event.head(), kSpinTimeoutMs))
        << "no sample within the bound";
    ASSERT_TRUE(event.disable()) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(drain());
  }
  // Nothing new since: an empty drain that prints nothing and leaves the tail.
  const uint64_t tail = event.tail();
  ::testing::internal::CaptureStderr();
  drainPerfRing(PerfRingView{0, event.page(), nullptr, 0}, priorHead, stats, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stats.emptyDrains, 1u);
  EXPECT_EQ(event.tail(), tail);

  EXPECT_EQ(totals[PERF_RECORD_LOST], 0u);
  EXPECT_EQ(stats.lostRecords, 0u);
  EXPECT_GE(totals[PERF_RECORD_MMAP], 3u * kRounds);
  EXPECT_GE(totals[PERF_RECORD_COMM], 1u * kRounds);
  EXPECT_GE(totals[PERF_RECORD_SAMPLE], 1u * kRounds);
  EXPECT_EQ(stats.headerReadFailures + stats.auxRecordsFailed + stats.otherRecords, 0u);
  EXPECT_EQ(stats.wrappedDrains, wraps);
  print("drained often", kRounds);
}

// A one-page data area drained only after far more records than fit: the kernel drops what
// does not fit and says so with PERF_RECORD_LOST once space is handed back; the drain counts
// those, counts the wraps, misreads nothing, and the kernel writes again after each drain.
TEST_F(KernelRingDrainTest, SmallRingDrainedRarelyCountsLostAndWraps) {
  ASSERT_NO_FATAL_FAILURE(open(1));
  if (IsSkipped()) return;
  SoftwareEvent& event = *this->event;
  constexpr int kOverflowRounds = 6;
  const int overflowMappings = static_cast<int>(event.dataSize() / 16);
  for (int round = 0; round <= kOverflowRounds; ++round) {
    const uint64_t headBefore = event.head();
    ASSERT_TRUE(event.enable()) << std::strerror(errno);
    // Each mapping makes a record of more than 64 bytes: four times the data area, whatever
    // the page size. The last round writes little, to collect the loss notice of the round
    // before.
    ASSERT_TRUE(file.map(round < kOverflowRounds ? overflowMappings : 1));
    namer.rename(round);
    ASSERT_TRUE(event.disable()) << std::strerror(errno);
    EXPECT_GT(event.head(), headBefore) << "the kernel writes again once space is handed back";
    if (round < kOverflowRounds) {
      EXPECT_GT(event.head() - event.tail() + 200, event.dataSize()) << "the ring filled up";
    }
    ASSERT_NO_FATAL_FAILURE(drain());
  }
  EXPECT_GE(totals[PERF_RECORD_LOST], 1u);
  EXPECT_EQ(stats.lostRecords, totals[PERF_RECORD_LOST]);
  EXPECT_GE(wraps, 1u);
  EXPECT_EQ(stats.wrappedDrains, wraps);
  EXPECT_EQ(stats.headerReadFailures + stats.auxRecordsFailed + stats.otherRecords, 0u);
  print("drained rarely", kOverflowRounds + 1);
}

// ---------------------------------------------------------------- poll driver, real timer

// The poll driver reacts to the profiler's SIGEV_THREAD_ID timer of this kernel and drains
// the real rings while the test thread makes the kernel write. A witness event, walked at
// the end, sees the same mappings and renames: the drained counts must match it. The polls
// disable and enable the real events, as they would SPE events.
TEST(KernelRingPollDriverTest, RealTimerDrainsRealRings) {
  {
    SoftwareEvent probe(1, kSamplePeriodNs);
    if (!probe.refusal().empty()) GTEST_SKIP() << probe.refusal();
  }
  simhost::SimHost host;  // the PMU tree and settings files
  simhost::ScopedEnvironment environment;
  environment.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "1");
  SPEPollDriver driver;  // outlives the profiler and its timer
  SoftwareEventSeams seams(kernel::softwareEventAttr(kSamplePeriodNs));
  MappableFile file;
  ASSERT_TRUE(file.ok()) << std::strerror(errno);
  ThreadNamer namer;
  SoftwareEvent witness(16, kSamplePeriodNs);
  ASSERT_EQ(witness.refusal(), "");

  std::string error;
  simhost::FdCapture quiet(2);
  SPEProfiler profiler(true, true, false, "", driver.threadId(), &error, false, CLOCK_MONOTONIC);
  quiet.release();
  ASSERT_TRUE(profiler.isInitialised()) << error;
  ASSERT_GE(profiler.getCpuProfilers().size(), 1u);
  ASSERT_TRUE(profiler.start(&error)) << error;
  ASSERT_TRUE(witness.enable());
  driver.startPolling(profiler);

  // Each poll disables the profiler's events while it reads their rings, and a disabled event
  // gets no MMAP or COMM records: the kernel writes them while no poll runs, so that the
  // profiler's rings must hold exactly what the witness's does. Polls happen between rounds.
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    driver.stopPolling();
    ASSERT_TRUE(file.map(2));
    namer.rename(round);
    ASSERT_TRUE(kernel::spinUntilHeadMoves(witness, witness.head(), kSpinTimeoutMs));
    driver.startPolling(profiler);
    const uint64_t polls = driver.pollCount();
    ASSERT_TRUE(driver.waitForPolls(polls + 2, kSpinTimeoutMs)) << "the timer stopped firing";
  }
  driver.stopPolling();
  // Stop disables the events and reads what they wrote last.
  profiler.stop();
  ASSERT_TRUE(witness.disable());

  const RingWalk seen =
      kernel::walkRing(witness.data(), witness.dataSize(), witness.tail(), witness.head());
  ASSERT_TRUE(seen.sane);
  ASSERT_EQ(seen.types.count(PERF_RECORD_LOST), 0u) << "the witness ring is large enough";
  const auto count = [&](uint32_t type) {
    const auto it = seen.types.find(type);
    return it == seen.types.end() ? uint64_t{0} : it->second;
  };
  EXPECT_GE(count(PERF_RECORD_MMAP), 2u * kRounds);
  EXPECT_GE(count(PERF_RECORD_COMM), 1u * kRounds);
  for (const SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
    const PerfRingStats s = cpu.statistics();
    const perf_event_mmap_page* page = cpu.metadataPage();
    EXPECT_EQ(page->data_tail, page->data_head) << "cpu " << cpu.cpu() << ": all handed back";
    EXPECT_EQ(s.mmapRecords, count(PERF_RECORD_MMAP)) << "cpu " << cpu.cpu();
    EXPECT_EQ(s.commRecords, count(PERF_RECORD_COMM)) << "cpu " << cpu.cpu();
    EXPECT_GE(s.sampleRecords, 1u);
    EXPECT_EQ(s.lostRecords + s.headerReadFailures + s.auxRecordsFailed + s.otherRecords, 0u);
    EXPECT_GE(s.wrappedDrains + s.normalDrains, 2u) << "drained in several polls";
    EXPECT_GE(s.emptyDrains, 1u);
  }
  const PerfRingStats s = profiler.getCpuProfilers().front().statistics();
  std::printf("witness of %zu polled rings (%llu polls): %s; first ring drained: %llu records "
              "(MMAP=%llu COMM=%llu SAMPLE=%llu) in %llu drains, %llu empty, %llu wrapped\n",
              profiler.getCpuProfilers().size(),
              static_cast<unsigned long long>(driver.pollCount()),
              kernel::describeTypes(seen.types).c_str(),
              static_cast<unsigned long long>(s.recordsRead),
              static_cast<unsigned long long>(s.mmapRecords),
              static_cast<unsigned long long>(s.commRecords),
              static_cast<unsigned long long>(s.sampleRecords),
              static_cast<unsigned long long>(s.wrappedDrains + s.normalDrains + s.emptyDrains),
              static_cast<unsigned long long>(s.emptyDrains),
              static_cast<unsigned long long>(s.wrappedDrains));
}

// With the timer an hour away, the polls come from the kernel: each ring (one data page) wakes
// the driver's thread when its samples pass half the data area, and the poll reads the ring
// soon after.
TEST(KernelRingPollDriverTest, RingWatermarkWakesAPollLongBeforeTheTimer) {
  {
    SoftwareEvent probe(1, kSamplePeriodNs);
    if (!probe.refusal().empty()) GTEST_SKIP() << probe.refusal();
  }
  simhost::SimHost host;
  simhost::ScopedEnvironment environment;
  environment.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "3600000");
  environment.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "2");
  SPEPollDriver driver;
  SoftwareEventSeams seams(kernel::softwareEventAttr(kSamplePeriodNs));
  std::string error;
  simhost::FdCapture quiet(2);
  SPEProfiler profiler(true, true, false, "", driver.threadId(), &error, false, CLOCK_MONOTONIC);
  quiet.release();
  ASSERT_TRUE(profiler.isInitialised()) << error;
  ASSERT_TRUE(profiler.start(&error)) << error;
  driver.startPolling(profiler);
  // This thread's CPU time makes the samples; a few rings' worth of it.
  constexpr uint64_t kPolls = 3;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSpinTimeoutMs);
  volatile uint64_t sink = 0;
  while (driver.pollCount() < kPolls && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  const uint64_t polls = driver.pollCount();
  driver.stopPolling();
  for (const SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
    EXPECT_EQ(fcntl(cpu.fd(), F_GETFL) & O_ASYNC, 0) << "cpu " << cpu.cpu() << " still signals";
  }
  profiler.stop();
  EXPECT_GE(polls, kPolls) << "the rings' wake-ups did not reach the driver";
  // The thread may spend the whole test on one CPU: only the rings together must hold samples.
  uint64_t samples = 0;
  for (const SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
    samples += cpu.statistics().sampleRecords;
  }
  EXPECT_GE(samples, 1u);
}

}  // namespace
}  // namespace vespora
