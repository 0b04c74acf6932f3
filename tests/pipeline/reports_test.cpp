// Stop, the corrupt-buffer warning, the process report with its latency block, and the timing
// report.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "spe/profilerreports.h"
#include "spe/speprofiler.h"
#include "spe/timespecmath.h"
#include "tests/pipeline/memoryregion.h"
#include "tests/pipeline/simprofiler.h"

namespace vespora {
namespace {

using sim::SimProfiler;
using namespace sim::packet;

struct ThresholdCase {
  const char* name;
  const char* variable;  // null: no threshold setting
  const char* value;
  uint64_t attempted, failed;
  std::string printed;
};
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

const char kOrvex[] = "ORVEX_SAMPLER_SPE_CORRUPT_BUFFER_WARNING_THRESHOLD";
const char kQeb[] = "QEB_SAMPLER_SPE_CORRUPT_BUFFER_WARNING_THRESHOLD";

const ThresholdCase kThresholdCases[] = {
    {"UnsetTenOfHundred", nullptr, nullptr, 100, 10,
     "Tovrin Orvex sampler: Failed to process 10.00% of the 100 SPE buffer regions attempted\n"},
    {"UnsetBelowShare", nullptr, nullptr, 1000, 99, ""},
    {"UnsetAtShare", nullptr, nullptr, 1000, 100,
     "Tovrin Orvex sampler: Failed to process 10.00% of the 1000 SPE buffer regions attempted\n"},
    {"UnsetFewerThanTen", nullptr, nullptr, 9, 9, ""},
    {"HalfBelowLimit", kOrvex, "0.5", 40, 12, ""},
    {"HalfAtLimit", kOrvex, "0.5", 40, 20,
     "Tovrin Orvex sampler: Failed to process 50.00% of the 40 SPE buffer regions attempted\n"},
    {"OneIsIgnored", kQeb, "1", 100, 10,
     "Ignoring QEB_SAMPLER_SPE_CORRUPT_BUFFER_WARNING_THRESHOLD=1 : value should be between 0.0 "
     "and 1.0\nTovrin Orvex sampler: Failed to process 10.00% of the 100 SPE buffer regions "
     "attempted\n"},
    {"NegativeIsIgnored", kOrvex, "-0.2", 1000, 99,
     "Ignoring ORVEX_SAMPLER_SPE_CORRUPT_BUFFER_WARNING_THRESHOLD=-0.2 : value should be between "
     "0.0 and 1.0\n"},
    {"NotANumberIsIgnored", kOrvex, "nan", 1000, 99,
     "Ignoring ORVEX_SAMPLER_SPE_CORRUPT_BUFFER_WARNING_THRESHOLD=nan : value should be between "
     "0.0 and 1.0\n"},
    {"TextConvertsToZero", kOrvex, "abc", 1000, 10,
     "Tovrin Orvex sampler: Failed to process 1.00% of the 1000 SPE buffer regions attempted\n"},
    {"EmptyConvertsToZero", kOrvex, "", 1000, 9, ""},
};

class ThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdTest, Warning) {
  const ThresholdCase& c = GetParam();
  simhost::ScopedEnvironment env;
  if (c.variable != nullptr) env.set(c.variable, c.value);
  simhost::FdCapture capture(2);
  const double threshold = corruptBufferWarningThreshold();
  if (corruptBufferWarningDue(c.attempted, c.failed, threshold)) {
    printCorruptBufferWarning(c.attempted, c.failed);
  }
  EXPECT_EQ(capture.release(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, ThresholdTest, ::testing::ValuesIn(kThresholdCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- lost-data warning

struct LostDataCase {
  const char* name;
  AuxCompleteness completeness;
  std::string printed;
};
void PrintTo(const LostDataCase& c, std::ostream* os) { *os << c.name; }

AuxCompleteness lost(uint64_t read, uint64_t overwritten, uint64_t ringFull, uint64_t other = 0) {
  AuxCompleteness c;
  c.regionsRead = 1, c.bytesRead = read;
  c.regionsOverwritten = overwritten != 0, c.bytesOverwritten = overwritten;
  c.regionsRingFull = ringFull != 0, c.bytesRingFull = ringFull;
  c.regionsMissed = c.regionsOverwritten + c.regionsRingFull + (other != 0);
  c.bytesMissed = overwritten + ringFull + other;
  return c;
}

const char kRaiseAux[] =
    "; raise ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE or lower ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL\n";
const char kRaisePerf[] =
    "; raise ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE or lower ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL\n";

const LostDataCase kLostDataCases[] = {
    {"NothingAnnounced", AuxCompleteness{}, ""},
    {"NothingLost", lost(4096, 0, 0), ""},
    {"FivePercentIsNotMore", lost(1900, 100, 0), ""},
    {"JustOverFivePercent", lost(1899, 101, 0),
     "Tovrin Orvex sampler: Only 94.95% of the 2000 bytes of SPE data announced were read "
     "intact" + std::string(kRaiseAux)},
    {"RingFullLostMore", lost(3000, 400, 600),
     "Tovrin Orvex sampler: Only 75.00% of the 4000 bytes of SPE data announced were read "
     "intact" + std::string(kRaisePerf)},
    {"EqualCausesNameTheAuxArea", lost(3000, 500, 500),
     "Tovrin Orvex sampler: Only 75.00% of the 4000 bytes of SPE data announced were read "
     "intact" + std::string(kRaiseAux)},
    // Lost only before unreadable ring records: no setting helps.
    {"OnlyBeforeUnreadableRecords", lost(1000, 0, 0, 1000),
     "Tovrin Orvex sampler: Only 50.00% of the 2000 bytes of SPE data announced were read "
     "intact\n"},
    {"EverythingLost", lost(0, 8192, 0),
     "Tovrin Orvex sampler: Only 0.00% of the 8192 bytes of SPE data announced were read "
     "intact" + std::string(kRaiseAux)},
};

class LostDataWarningTest : public ::testing::TestWithParam<LostDataCase> {};

TEST_P(LostDataWarningTest, Warning) {
  const LostDataCase& c = GetParam();
  simhost::FdCapture capture(2);
  if (lostDataWarningDue(c.completeness)) printLostDataWarning(c.completeness);
  EXPECT_EQ(capture.release(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Shares, LostDataWarningTest, ::testing::ValuesIn(kLostDataCases),
                         [](const auto& info) { return std::string(info.param.name); });

// stop disarms the timer, takes the stop instant and warns from the profiler's own counts.
TEST(StopTest, DisarmsAndWarnsAboutCorruptRegions) {
  simhost::ScopedSignalIgnore ignore(SIGPROF);
  SimProfiler sim({{"ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "5"}}, false, true);
  ASSERT_TRUE(sim.ready()) << sim.error;
  const auto truncated = bytes({pc(0x4000), events({5}), end(), pc(0x4004), {0x62, 0x20}});
  for (int i = 0; i < 12; ++i) {
    sim.announce(truncated, 64 * uint64_t(i));
    sim.profiler->poll();
  }
  ASSERT_EQ(sim.profiler->getAuxRegionsFailed(), 12u);

  std::string error;
  ASSERT_TRUE(sim.profiler->start(&error)) << error;
  itimerspec armed{};
  ASSERT_EQ(timer_gettime(*sim.profiler->timerHandle(), &armed), 0);
  EXPECT_EQ(armed.it_interval.tv_nsec, 5000000L);

  // While running, the runtime grows with the clock.
  const timespec first = sim.profiler->profilingRuntime();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(timespecNanoseconds(sim.profiler->profilingRuntime()), timespecNanoseconds(first));

  simhost::FdCapture capture(2);
  sim.profiler->stop();
  EXPECT_EQ(capture.release(),
            "Tovrin Orvex sampler: Failed to process 100.00% of the 12 SPE buffer regions "
            "attempted\n");
  itimerspec disarmed{};
  ASSERT_EQ(timer_gettime(*sim.profiler->timerHandle(), &disarmed), 0);
  EXPECT_EQ(disarmed.it_value.tv_sec, 0);
  EXPECT_EQ(disarmed.it_value.tv_nsec, 0);
  EXPECT_EQ(disarmed.it_interval.tv_nsec, 0);

  // After stop the runtime is fixed.
  const timespec stopped = sim.profiler->profilingRuntime();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const timespec later = sim.profiler->profilingRuntime();
  EXPECT_EQ(later.tv_sec, stopped.tv_sec);
  EXPECT_EQ(later.tv_nsec, stopped.tv_nsec);
  EXPECT_LT(stopped.tv_nsec, 1000000000L);
}

TEST(StopTest, NoTimingMeansNoRuntimeAndNoTimingReport) {
  SimProfiler sim;
  ASSERT_TRUE(sim.ready()) << sim.error;
  const timespec runtime = sim.profiler->profilingRuntime();
  EXPECT_EQ(runtime.tv_sec, 0);
  EXPECT_EQ(runtime.tv_nsec, 0);
  simhost::FdCapture capture(2);
  sim.profiler->printTimings();
  EXPECT_EQ(capture.release(), "");
}

// ---------------------------------------------------------------- per-CPU report

// The value printed after a report label, or -1 when the label is absent.
double figureAfter(const std::string& report, const std::string& label) {
  const size_t at = report.find(label);
  if (at == std::string::npos) return -1;
  return std::stod(report.substr(report.find(':', at) + 1));
}

// A ring filled with short regions (60 bytes each) before the poll: every region is given up,
// and the length lines describe those same regions, the maximum never below the average.
TEST(PerCpuReportTest, RingFullLengthsCoverTheSameRegions) {
  SimProfiler sim;
  ASSERT_TRUE(sim.ready()) << sim.error;
  const std::vector<uint8_t> region(60, 0);
  uint64_t announced = 0;
  for (uint64_t offset = 0;; offset += region.size()) {
    sim::PerfRingWriter ring(sim.memory.metadata());
    // The kernel keeps one byte free: fewer than 49 free bytes fit no more PERF_RECORD_AUX.
    if (ring.space() <= sim::kAuxRecordBytes) break;
    sim.announce(region, offset % (sim.memory.auxBytes() - region.size()));
    ++announced;
  }
  sim.profiler->poll();
  const PerfRingStats stats = sim.profiler->getCpuProfilers().front().statistics();
  ASSERT_EQ(stats.auxRecordsMissedRingFull, announced);

  simhost::FdCapture capture(2);
  sim.profiler->printReport();
  const std::string printed = capture.release();
  const double max = figureAfter(printed, "Max AUX region length reported by PERF_RECORD_AUX");
  const double average =
      figureAfter(printed, "Average AUX region length reported by PERF_RECORD_AUX");
  EXPECT_DOUBLE_EQ(max, 0.06) << printed;
  EXPECT_DOUBLE_EQ(average, 0.06) << printed;
  EXPECT_GE(max, average) << printed;
}

// ---------------------------------------------------------------- process report

// The completeness lines follow the report, summed over the CPUs.
TEST(ProcessReportTest, FiguresAndText) {
  PerfRingStats first, second;
  first.auxRecordsFlagged = 8, first.auxRecordsMissed = 1, first.auxRecordsFailed = 1;
  first.auxBytesFlagged = 8 * 4096, first.auxBytesMissed = 4096;
  first.auxRecordsOverwritten = 1, first.auxBytesOverwritten = 4096;
  second.auxRecordsFlagged = 2, second.auxBytesFlagged = 2 * 1024, second.auxTruncatedRecords = 1;
  ProcessReport report;
  report.addCpu(first);
  report.addCpu(second);
  report.records = 40, report.issuedRecords = 30;
  SPEAddressCounts counts;
  for (int i = 0; i < 3; ++i) counts.countSample(0x1000);
  for (int i = 0; i < 5; ++i) counts.countSample(0x2000);
  report.tlbWalk = ProcessReport::metric(counts);
  EXPECT_EQ(report.tlbWalk.samples, 8u);
  EXPECT_EQ(report.tlbWalk.addresses, 2u);
  report.sveEmpty = {1, 1};
  report.corruptRegions = 3;

  simhost::FdCapture capture(2);
  printProcessReport(report);
  EXPECT_EQ(capture.release(),
            "======= SPE sampling report for process " + std::to_string(getpid()) +
                " =======\n"
                "=  83.33 % of 12 perf AUX buffers of SPE data were processed\n"
                "=  Out of 40 SPE records (30 with issued instructions):\n"
                "=    8 TLB walk samples over 2 addresses\n"
                "=    0 LLC miss samples over 0 addresses\n"
                "=    0 L1D refill samples over 0 addresses\n"
                "=    0 branch mispredict samples over 0 addresses\n"
                "=    0 SVE partial predicate samples over 0 addresses\n"
                "=    1 SVE empty predicate samples over 1 addresses\n"
                "=\n"
                "=  3 corrupted AUX regions seen\n"
                "=\n"
                "=  SPE data read intact                    : 89.47 % of 38912 bytes announced "
                "(10 of 11 regions)\n"
                "=    * overwritten before the read         : 4096 bytes in 1 regions (raise "
                "ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE or lower ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL)\n"
                "=    * TRUNCATED, sampling stopped         : 1 times until the next poll (lower "
                "ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL)\n");

}

// Nothing lost on any CPU: the report ends where it always did.
TEST(ProcessReportTest, NothingLostNoCompletenessLines) {
  PerfRingStats stats;
  stats.auxRecordsFlagged = 2, stats.auxBytesFlagged = 2048;
  ProcessReport report;
  report.addCpu(stats);
  report.addCpu(stats);
  simhost::FdCapture capture(2);
  printProcessReport(report);
  const std::string printed = capture.release();
  const std::string last = "=\n=  0 corrupted AUX regions seen\n";
  ASSERT_GE(printed.size(), last.size());
  EXPECT_EQ(printed.substr(printed.size() - last.size()), last) << printed;
}

// The profiler's own report: its figures and one per-CPU report per CPU.
TEST(ProcessReportTest, ProfilerReportWithoutAnyAuxRecord) {
  SimProfiler sim;
  ASSERT_TRUE(sim.ready()) << sim.error;
  simhost::FdCapture capture(2);
  sim.profiler->printReport();
  const std::string printed = capture.release();
  // 0 of 0 AUX buffers: the C library's text for 0/0.
  const bool nan = printed.find("\n=  nan % of 0 perf AUX buffers") != std::string::npos ||
                   printed.find("\n=  -nan % of 0 perf AUX buffers") != std::string::npos;
  EXPECT_TRUE(nan) << printed;
  size_t cpuReports = 0;
  for (size_t at = 0; (at = printed.find(": no activity", at)) != std::string::npos; ++at) {
    ++cpuReports;
  }
  EXPECT_EQ(cpuReports, sim.profiler->getCpuCount()) << printed;
}

// ---------------------------------------------------------------- latency block

struct LatencyBlockCase {
  const char* name;
  const char* midr;
  std::vector<uint8_t> region;
  std::string block;  // empty: no block
};
void PrintTo(const LatencyBlockCase& c, std::ostream* os) { *os << c.name; }

const LatencyBlockCase kLatencyBlockCases[] = {
    // 4 loads (3 with 4135 + 10 cycles), 2 stores (20 + 65535); one load of each source.
    {"NeoverseLevels", sim::kNeoverseN1Midr, sim::memoryRegion(),
     "=\n"
     "=  Loads and stores sampled:\n"
     "=    4 loads, mean total latency 1381.67 cycles over the 3 with one\n"
     "=    2 stores, mean total latency 32777.50 cycles over the 2 with one\n"
     "=    Loads by data source (share of the 4 loads):\n"
     "=       25.00 % DRAM\n"
     "=       25.00 % L1\n"
     "=       25.00 % L2\n"
     "=       25.00 % source 0x3\n"},
    {"UnknownCoreRawValues", sim::kCortexA72Midr, sim::memoryRegion(),
     "=\n"
     "=  Loads and stores sampled:\n"
     "=    4 loads, mean total latency 1381.67 cycles over the 3 with one\n"
     "=    2 stores, mean total latency 32777.50 cycles over the 2 with one\n"
     "=    Loads by data source (share of the 4 loads):\n"
     "=       25.00 % source 0x0\n"
     "=       25.00 % source 0x3\n"
     "=       25.00 % source 0x8\n"
     "=       25.00 % source 0xe\n"},
    {"OnlyStoresCarryLatency", sim::kNeoverseN1Midr,
     bytes({pc(0x1000), store(), totalLatency(8), end(), pc(0x2000), load(), dataSource(0x8),
            end(), pc(0x2000), load(), dataSource(0x8), end(), pc(0x3000), load(), end()}),
     "=\n"
     "=  Loads and stores sampled:\n"
     "=    3 loads, none with a total latency\n"
     "=    1 stores, mean total latency 8.00 cycles over the 1 with one\n"
     "=    Loads by data source (share of the 3 loads):\n"
     "=       66.67 % L2\n"},
    {"NoLatencyNoBlock", sim::kNeoverseN1Midr,
     bytes({pc(0x1000), store(), end(), pc(0x2000), load(), dataSource(0x8), end(), pc(0x3000),
            operation(2, 0), totalLatency(4), end()}),
     ""},
};

class LatencyBlockTest : public ::testing::TestWithParam<LatencyBlockCase> {};

// Right after the process report's lines, which stay as they were, and before the per-CPU
// reports.
TEST_P(LatencyBlockTest, AfterTheProcessReport) {
  const LatencyBlockCase& c = GetParam();
  SimProfiler sim({}, false, false, c.midr);
  ASSERT_TRUE(sim.ready()) << sim.error;
  sim.announce(c.region);
  sim.profiler->poll();
  simhost::FdCapture capture(2);
  sim.profiler->printReport();
  const std::string printed = capture.release();
  const std::string processEnd = "=  0 corrupted AUX regions seen\n";
  const size_t begin = printed.find(processEnd);
  ASSERT_NE(begin, std::string::npos) << printed;
  const size_t end = printed.find("=\n= ********", begin);
  ASSERT_NE(end, std::string::npos) << printed;
  EXPECT_EQ(printed.substr(begin + processEnd.size(), end - begin - processEnd.size()), c.block);
}

INSTANTIATE_TEST_SUITE_P(Blocks, LatencyBlockTest, ::testing::ValuesIn(kLatencyBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimingReportTest, Share) {
  simhost::FdCapture capture(2);
  printTimingReport(timespec{0, 250000000}, timespec{10, 0});
  EXPECT_EQ(capture.release(),
            "******** SPE timings ***************************************************\n"
            "* Processing SPE data : 2.5 % of runtime\n"
            "*   Processing time   :       0 s   250000000 ns\n"
            "*   Profiling runtime :      10 s           0 ns\n"
            "************************************************************************\n\n");
}

}  // namespace
}  // namespace vespora
