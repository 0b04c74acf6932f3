// AUX region processing and polling on the simulated host: hand-built regions through poll,
// the event-bit table, the loads' and stores' latency and data-source figures by each CPU's
// core, parse errors per region and timing accumulation.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "spe-record-parser/sperecordparserexception.h"
#include "spe/profilerreports.h"
#include "spe/speprofiler.h"
#include "spe/timespecmath.h"
#include "tests/pipeline/memoryregion.h"
#include "tests/pipeline/simprofiler.h"

namespace vespora {
namespace {

using sim::Settings;
using sim::SimProfiler;
using namespace sim::packet;
using Counts = std::map<uint64_t, uint64_t>;

constexpr uint64_t A = 0xaaaad0401000;
constexpr uint64_t B = 0xaaaad0402000;
constexpr uint64_t C = 0xaaaad0403000;

const char kAllIssued[] = "ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED";
const char kFilter[] = "ORVEX_SAMPLER_SPE_HW_FILTER";

// Samples per metric; a metric not named has none.
using Metrics = std::map<std::string, Counts>;

Counts toMap(const SPEAddressCounts& counts) { return Counts(counts.begin(), counts.end()); }

struct ProcessCase {
  const char* name;
  Settings settings;
  bool debug;
  bool announce;  // false: the ring holds nothing new
  std::vector<uint8_t> region;
  uint64_t attempted, records, issued, failed;
  Metrics metrics;
  std::string message;  // LEN stands for the region length; empty: nothing printed
};
void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

const ProcessCase kProcessCases[] = {
    {"NothingNew", {}, false, false, {}, 0, 0, 0, 0, {}, ""},
    {"RegionOfLengthZero", {}, false, true, {}, 0, 0, 0, 0, {}, ""},
    {"ThreeRecordsThenPadding",
     {},
     false,
     true,
     bytes({events({1}), end(), pc(A), events({5, 9}), end(), timestamp(42), {0x00}}),
     1,
     3,
     1,
     0,
     {{"tlbWalk", {{A, 1}}}, {"llcMiss", {{A, 1}}}},
     ""},
    {"NoEventBitCountsOnlyAsIssued",
     {{kAllIssued, ""}},
     false,
     true,
     bytes({pc(A), end()}),
     1,
     1,
     1,
     0,
     {{"issued", {{A, 1}}}},
     ""},
    {"NoEventBitWithoutAllIssuedCountsNothing", {}, false, true, bytes({pc(A), end()}), 1, 1, 1,
     0, {}, ""},
    {"EventOfDisabledMetricNotCounted",
     {{kFilter, "llc-miss"}},
     false,
     true,
     bytes({pc(A), events({3}), end()}),
     1,
     1,
     1,
     0,
     {},
     ""},
    {"FilterFeedsOnlyItsMetrics",
     {{kFilter, "l1d-refill"}},
     false,
     true,
     bytes({pc(A), events({3, 5, 9}), end()}),
     1,
     1,
     1,
     0,
     {{"llcMiss", {{A, 1}}}, {"l1dRefill", {{A, 1}}}},
     ""},
    {"EveryBitFeedsItsMetric",
     {{kAllIssued, "1"}},
     false,
     true,
     bytes({pc(A), events({3, 5, 7, 9, 17, 18}), timestamp(7), pc(B), events({7}), end(),
            events({5}), end()}),
     1,
     3,
     2,
     0,
     {{"tlbWalk", {{A, 1}}},
      {"llcMiss", {{A, 1}}},
      {"mispredict", {{A, 1}, {B, 1}}},
      {"l1dRefill", {{A, 1}}},
      {"issued", {{A, 1}, {B, 1}}},
      {"svePartial", {{A, 1}}},
      {"sveEmpty", {{A, 1}}}},
     ""},
    {"TruncatedRegionIsCountedSilently",
     {},
     false,
     true,
     bytes({pc(A), events({5}), end(), pc(B), events({5}), end(), pc(C), {0x62, 0x20}}),
     1,
     2,
     2,
     1,
     {{"tlbWalk", {{A, 1}, {B, 1}}}},
     ""},
    {"TruncatedRegionIsShownWithDebug",
     {},
     true,
     true,
     bytes({pc(A), events({5}), end(), pc(B), events({5}), end(), pc(C), {0x62, 0x20}}),
     1,
     2,
     2,
     1,
     {{"tlbWalk", {{A, 1}, {B, 1}}}},
     "Tovrin Orvex sampler: Error SPE profiling on cpu CPU, aux region 1 (of which 1 parsed), "
     "length LEN, 2 spe records in\nTovrin Orvex sampler: -- End of the SPE buffer has been "
     "unexpectedly reached; data corrupt or truncated\n"},
};

class ProcessTest : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessTest, Poll) {
  const ProcessCase& c = GetParam();
  SimProfiler sim(c.settings, c.debug);
  ASSERT_TRUE(sim.ready()) << sim.error;
  if (c.announce) sim.announce(c.region, 4096);

  simhost::FdCapture capture(2);
  sim.profiler->poll();
  const std::string printed = capture.release();

  const SPEProfiler& p = *sim.profiler;
  EXPECT_EQ(p.getAuxRegionsAttempted(), c.attempted);
  EXPECT_EQ(p.getRecordCount(), c.records);
  EXPECT_EQ(p.getIssuedRecordCount(), c.issued);
  EXPECT_EQ(p.getAuxRegionsFailed(), c.failed);
  const std::pair<const char*, const SPEMetric&> metrics[] = {
      {"tlbWalk", p.getTlbWalkMetric()},     {"llcMiss", p.getLlcMissMetric()},
      {"mispredict", p.getBranchMispredictMetric()}, {"l1dRefill", p.getL1dRefillMetric()},
      {"issued", p.getIssuedMetric()},       {"svePartial", p.getSvePartialMetric()},
      {"sveEmpty", p.getSveEmptyMetric()},
  };
  for (const auto& [name, metric] : metrics) {
    const auto expected = c.metrics.find(name);
    EXPECT_EQ(toMap(metric.addressCounts), expected == c.metrics.end() ? Counts() : expected->second)
        << name;
  }

  std::string message = c.message;
  if (!message.empty()) {
    message.replace(message.find("CPU"), 3, std::to_string(sim.cpu()));
    message.replace(message.find("LEN"), 3, std::to_string(c.region.size()));
  }
  EXPECT_EQ(printed, message);
}

INSTANTIATE_TEST_SUITE_P(Regions, ProcessTest, ::testing::ValuesIn(kProcessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every region announced since the last poll is decoded, in order: a thread that left its CPU
// twice and a half-area mark make three regions in one poll.
TEST(ProcessRegionsTest, EveryRegionOfAPollIsDecoded) {
  SimProfiler sim(Settings{{kAllIssued, ""}});
  ASSERT_TRUE(sim.ready()) << sim.error;
  const std::vector<uint8_t> first = bytes({pc(A), events({}), end(), pc(B), events({}), end()});
  const std::vector<uint8_t> second = bytes({pc(B), events({9}), end()});
  const std::vector<uint8_t> third = bytes({pc(C), events({}), end(), {0x00, 0x00}});
  sim.announce(first, 0, 0x2);
  sim.announce(second, first.size(), 0x2);
  sim.announce(third, 32768 - third.size(), 0x2);  // after zero padding, up to the half mark
  sim.profiler->poll();

  const SPEProfiler& p = *sim.profiler;
  EXPECT_EQ(p.getAuxRegionsAttempted(), 3u);
  EXPECT_EQ(p.getRecordCount(), 4u);
  EXPECT_EQ(toMap(p.getIssuedMetric().addressCounts), (Counts{{A, 1}, {B, 2}, {C, 1}}));
  EXPECT_EQ(toMap(p.getLlcMissMetric().addressCounts), (Counts{{B, 1}}));
  const PerfRingStats stats = p.getCpuProfilers().front().statistics();
  EXPECT_EQ(stats.auxRecordsFlagged, 3u);
  EXPECT_EQ(stats.auxRecordsMissed, 0u);
}

// ---------------------------------------------------------------- loads and stores

// Every load and store of an issued instruction, whatever the settings; loads' data sources
// keyed by the encoding of the core that sampled them. The seven metrics count as before.
struct MemoryCase {
  const char* name;
  const char* midr;  // null: no midr_el1 file
  SPEDataSourceEncoding encoding;
};
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class MemoryFiguresTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryFiguresTest, EveryFigureExact) {
  const MemoryCase& c = GetParam();
  SimProfiler sim(Settings{{kAllIssued, ""}}, false, false, c.midr);
  ASSERT_TRUE(sim.ready()) << sim.error;
  EXPECT_EQ(sim.profiler->dataSourceEncoding(sim.cpu()), c.encoding);
  sim.announce(sim::memoryRegion());
  sim.profiler->poll();

  const SPEProfiler& p = *sim.profiler;
  EXPECT_EQ(p.getAuxRegionsFailed(), 0u);
  EXPECT_EQ(p.getRecordCount(), sim::kMemoryRegionRecords);
  EXPECT_EQ(p.getIssuedRecordCount(), sim::kMemoryRegionIssued);
  EXPECT_EQ(sim::toMap(p.getLoadLatencyCounts()), sim::expectedLoadLatency());
  EXPECT_EQ(sim::toMap(p.getStoreLatencyCounts()), sim::expectedStoreLatency());
  EXPECT_EQ(sim::toMap(p.getLoadDataSourceCounts(), c.encoding), sim::expectedLoadSources());
  EXPECT_EQ(p.getLoadDataSourceCounts().size(), sim::expectedLoadSources().size());
  // The event metrics of the same records.
  EXPECT_EQ(toMap(p.getLlcMissMetric().addressCounts), (Counts{{sim::kLoadStoreA, 1}}));
  EXPECT_EQ(toMap(p.getL1dRefillMetric().addressCounts), (Counts{{sim::kLoadStoreA, 1}}));
  EXPECT_EQ(toMap(p.getBranchMispredictMetric().addressCounts), (Counts{{sim::kOtherC, 1}}));
  EXPECT_EQ(toMap(p.getIssuedMetric().addressCounts),
            (Counts{{sim::kLoadStoreA, 3}, {sim::kLoadStoreB, 3}, {sim::kOtherC, 2}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cores, MemoryFiguresTest,
    ::testing::Values(
        MemoryCase{"NeoverseN1", sim::kNeoverseN1Midr, SPEDataSourceEncoding::NeoverseCommon},
        MemoryCase{"AmpereOne", sim::kAmpereOneMidr, SPEDataSourceEncoding::AmpereOne},
        MemoryCase{"UnknownCore", sim::kCortexA72Midr, SPEDataSourceEncoding::Unknown},
        MemoryCase{"NoMidrFile", nullptr, SPEDataSourceEncoding::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that mixes cores: each CPU's loads are keyed by its own encoding, so the same value
// names different levels.
TEST(MemoryFiguresMixedCoresTest, EachCpuItsOwnEncoding) {
  SimProfiler sim(Settings{}, false, false, sim::kNeoverseN1Midr);
  ASSERT_TRUE(sim.ready()) << sim.error;
  if (sim.profiler->getCpuCount() < 2) GTEST_SKIP() << "needs two CPUs";
  // Set-up read every CPU's file: a second profiler on the same host sees the change.
  const int second = sim.profiler->getCpuProfilers()[1].cpu();
  sim.writeMidr(second, sim::kAmpereOneMidr);
  sim.profiler.reset();
  sim.profiler = std::make_unique<SPEProfiler>(false, false, false, "", currentThreadId(),
                                               &sim.error);
  ASSERT_TRUE(sim.profiler->isInitialised()) << sim.error;
  const int first = sim.profiler->getCpuProfilers()[0].cpu();
  EXPECT_EQ(sim.profiler->dataSourceEncoding(first), SPEDataSourceEncoding::NeoverseCommon);
  EXPECT_EQ(sim.profiler->dataSourceEncoding(second), SPEDataSourceEncoding::AmpereOne);

  const std::vector<uint8_t> region =
      bytes({pc(A), load(), totalLatency(30), dataSource(0x8), end()});
  for (const int cpu : {first, second}) {
    simhost::CpuMemory memory = sim.host.mapEvent(
        sim.profiler->getCpuProfilers()[cpu == first ? 0 : 1].fd());
    ASSERT_TRUE(memory.isMapped());
    std::memcpy(memory.aux(), region.data(), region.size());
    sim::PerfRingWriter ring(memory.metadata());
    ring.auxRecord(region.size(), region.size(), 0, uint32_t(cpu));
    ring.publish();
  }
  sim.profiler->poll();
  const SPEDataSourceCounts& sources = sim.profiler->getLoadDataSourceCounts();
  EXPECT_EQ(sim::toMap(sources, SPEDataSourceEncoding::NeoverseCommon),
            (sim::SourceMap{{{A, 0x8}, 1}}));
  EXPECT_EQ(sim::toMap(sources, SPEDataSourceEncoding::AmpereOne), (sim::SourceMap{{{A, 0x8}, 1}}));
  EXPECT_EQ(sources.size(), 2u);
  EXPECT_EQ(sim::toMap(sim.profiler->getLoadLatencyCounts()),
            (sim::LatencyMap{{A, sim::Figures{2, 2, 60, 30, 0, 0}}}));
}

// Kernel and hypervisor PCs (non-secure EL1 or EL2) are counted with their top byte filled,
// as the kernel's symbols have them; user and secure addresses stay as packed.
struct AddressCase {
  const char* name;
  uint64_t packed;  // address bits 55:0
  uint8_t attributes;
  uint64_t counted;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

const AddressCase kAddressCases[] = {
    {"UserEl0", 0x0000aaaad0401000, 0x80, 0x0000aaaad0401000},
    {"KernelEl1", 0x00ff800010081234, 0xA0, 0xffff800010081234},
    {"HypervisorEl2", 0x00ffc00008001000, 0xC0, 0xffffc00008001000},
    {"SecureEl1StaysPacked", 0x00ff800010081234, 0x20, 0x00ff800010081234},
    {"El1LowHalfStaysPacked", 0x0000000000401000, 0xA0, 0x0000000000401000},
};

class KernelAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(KernelAddressTest, Counted) {
  const AddressCase& c = GetParam();
  SimProfiler sim(Settings{{kAllIssued, ""}});
  ASSERT_TRUE(sim.ready()) << sim.error;
  sim.announce(bytes({pc(c.packed, c.attributes), events({9}), end()}));
  sim.profiler->poll();
  EXPECT_EQ(toMap(sim.profiler->getIssuedMetric().addressCounts), (Counts{{c.counted, 1}}));
  EXPECT_EQ(toMap(sim.profiler->getLlcMissMetric().addressCounts), (Counts{{c.counted, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Addresses, KernelAddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Parse errors other than a truncated region are always shown; none of them is fatal.
struct ParseErrorCase {
  const char* name;
  bool illegal;  // an illegal packet, else a truncated region
  bool debug;
  bool printed;
};
void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseErrorReportTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseErrorReportTest, Shown) {
  const ParseErrorCase& c = GetParam();
  const SPEIllegalPacketException illegal(0x62, 0, 3, "spebufferiterator.h", 1);
  const SPERecordParserException truncated(UnexpectedEndOfBuffer);
  const SPERecordParserException& error =
      c.illegal ? static_cast<const SPERecordParserException&>(illegal) : truncated;
  simhost::FdCapture capture(2);
  reportRegionParseError(error, c.debug, 5, 9, 7, 512, 4);
  const std::string printed = capture.release();
  const std::string expected =
      std::string("Tovrin Orvex sampler: Error SPE profiling on cpu 5, aux region 9 (of which 7 "
                  "parsed), length 512, 4 spe records in\nTovrin Orvex sampler: -- ") +
      error.what() + "\n";
  EXPECT_EQ(printed, c.printed ? expected : "");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseErrorReportTest,
    ::testing::Values(ParseErrorCase{"IllegalPacket", true, false, true},
                      ParseErrorCase{"IllegalPacketDebug", true, true, true},
                      ParseErrorCase{"Truncated", false, false, false},
                      ParseErrorCase{"TruncatedDebug", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTimingTest, PollTimeAccumulates) {
  SimProfiler sim({}, false, true);
  ASSERT_TRUE(sim.ready()) << sim.error;
  timespec previous = sim.profiler->getProcessingTime();
  EXPECT_EQ(previous.tv_sec, 0);
  EXPECT_EQ(previous.tv_nsec, 0);
  std::vector<uint8_t> region;
  for (int i = 0; i < 2000; ++i) {
    const auto record = bytes({pc(A + 4 * uint64_t(i)), events({5, 9}), end()});
    region.insert(region.end(), record.begin(), record.end());
  }
  for (int i = 0; i < 5; ++i) {
    sim.announce(region);
    sim.profiler->poll();
    const timespec now = sim.profiler->getProcessingTime();
    EXPECT_GE(now.tv_nsec, 0);
    EXPECT_LT(now.tv_nsec, 1000000000L);
    EXPECT_GT(timespecNanoseconds(now), timespecNanoseconds(previous)) << "poll " << i;
    previous = now;
  }
  EXPECT_EQ(sim.profiler->getRecordCount(), 5u * 2000u);
}

struct TimespecCase {
  const char* name;
  timespec a, b, difference, sum;
};
void PrintTo(const TimespecCase& c, std::ostream* os) { *os << c.name; }

class TimespecTest : public ::testing::TestWithParam<TimespecCase> {};

TEST_P(TimespecTest, NormalisedArithmetic) {
  const TimespecCase& c = GetParam();
  const timespec d = timespecDifference(c.a, c.b);
  EXPECT_EQ(d.tv_sec, c.difference.tv_sec);
  EXPECT_EQ(d.tv_nsec, c.difference.tv_nsec);
  const timespec s = timespecAdd(c.a, c.b);
  EXPECT_EQ(s.tv_sec, c.sum.tv_sec);
  EXPECT_EQ(s.tv_nsec, c.sum.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TimespecTest,
    ::testing::Values(
        TimespecCase{"Plain", {5, 700}, {2, 300}, {3, 400}, {7, 1000}},
        TimespecCase{"Borrow", {5, 100}, {2, 999999999}, {2, 101}, {8, 99}},
        TimespecCase{"CarryAtExactlyOneSecond", {1, 500000000}, {0, 500000000}, {1, 0}, {2, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vespora
