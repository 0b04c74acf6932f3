// The simulated host's Neoverse N1 unit and its driver's filters, through the seams the module
// opens and maps its events by: the records in the AUX area decode to the values the unit
// keeps, only the records the event's filters select are written, and the driver refuses the
// filters and the physical address as the Linux SPE driver does.
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <ostream>
#include <string>
#include <vector>

#include "spe/perfevent.h"
#include "spe/samplersettings.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/simhost/neoverserecord.h"
#include "tests/simhost/neoverseunit.h"
#include "tests/simhost/simhost.h"

namespace vespora::simhost {
namespace {

constexpr uint64_t kBranchFilter = uint64_t{1} << 32;
constexpr uint64_t kLoadFilter = uint64_t{1} << 33;
constexpr uint64_t kStoreFilter = uint64_t{1} << 34;
constexpr uint64_t kPaEnable = 2;
constexpr size_t kAuxPages = 4;

perf_event_attr speAttr(uint64_t config, uint64_t config2) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = 8;
  attr.config = config;
  attr.config2 = config2;
  attr.sample_period = 4096;
  attr.disabled = 1;
  attr.aux_watermark = uint32_t(kAuxPages * uint64_t(sysconf(_SC_PAGESIZE)) / 3 + 1);
  return attr;
}

// One event opened and mapped as the module does (a two-page ring, a read-only AUX area), then
// enabled.
class MappedEvent {
 public:
  MappedEvent(const perf_event_attr& attr) : page_(uint64_t(sysconf(_SC_PAGESIZE))) {
    fd_ = perfEventOpen(&attr, 0, 0, PERF_FLAG_FD_CLOEXEC);
    if (fd_ < 0) return;
    ring_ = perfEventMmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (ring_ == MAP_FAILED) return;
    auto* metadata = static_cast<perf_event_mmap_page*>(ring_);
    metadata->aux_offset = 3 * page_;
    metadata->aux_size = kAuxPages * page_;
    aux_ = perfEventMmap(nullptr, kAuxPages * page_, PROT_READ, MAP_SHARED, fd_,
                         off_t(metadata->aux_offset));
    if (aux_ == MAP_FAILED) return;
    ready_ = perfEventIoctl(fd_, PERF_EVENT_IOC_ENABLE, 0) == 0;
  }
  ~MappedEvent() {
    if (aux_ != MAP_FAILED) munmap(aux_, kAuxPages * page_);
    if (ring_ != MAP_FAILED) munmap(ring_, 2 * page_);
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }
  int fd() const { return fd_; }
  // The records from the start of the area, each ended by End or a timestamp (the event is
  // disabled first, so the area is read as the unit left it).
  std::vector<RecordValues> recordsInArea() {
    (void)perfEventIoctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    std::vector<RecordValues> out;
    const auto* bytes = static_cast<const uint8_t*>(aux_);
    size_t begin = 0;
    for (size_t at = 0; at < kAuxPages * page_ && bytes[at] != 0;) {
      const uint8_t header = bytes[at];
      if (header == 0x01) {
        out.push_back(decodeRecord(bytes + begin, at + 1 - begin));
        begin = ++at;
        continue;
      }
      size_t headerBytes = header < 0x40 ? 2 : 1;
      const uint8_t last = bytes[at + headerBytes - 1];
      at += headerBytes + (size_t(1) << ((last >> 4) & 3));
      if (last == 0x71) {
        out.push_back(decodeRecord(bytes + begin, at - begin));
        begin = at;
      }
    }
    return out;
  }

 private:
  uint64_t page_;
  int fd_ = -1;
  void* ring_ = MAP_FAILED;
  void* aux_ = MAP_FAILED;
  bool ready_ = false;
};

void expectSameValues(const RecordValues& a, const RecordValues& b, const std::string& where) {
  EXPECT_EQ(a.pc, b.pc) << where;
  EXPECT_EQ(a.events, b.events) << where;
  EXPECT_EQ(a.hasOperation, b.hasOperation) << where;
  EXPECT_EQ(a.operationClass, b.operationClass) << where;
  EXPECT_EQ(a.operationSubclass, b.operationSubclass) << where;
  EXPECT_EQ(a.hasTotalLatency, b.hasTotalLatency) << where;
  EXPECT_EQ(a.hasIssueLatency, b.hasIssueLatency) << where;
  EXPECT_EQ(a.hasTranslationLatency, b.hasTranslationLatency) << where;
  EXPECT_EQ(a.totalLatency, b.totalLatency) << where;
  EXPECT_EQ(a.issueLatency, b.issueLatency) << where;
  EXPECT_EQ(a.translationLatency, b.translationLatency) << where;
  EXPECT_EQ(a.extendedCounters, b.extendedCounters) << where;
  EXPECT_EQ(a.hasDataSource, b.hasDataSource) << where;
  EXPECT_EQ(a.dataSource, b.dataSource) << where;
  EXPECT_EQ(a.hasDataVirtualAddress, b.hasDataVirtualAddress) << where;
  EXPECT_EQ(a.dataVirtualAddress, b.dataVirtualAddress) << where;
  EXPECT_EQ(a.hasDataPhysicalAddress, b.hasDataPhysicalAddress) << where;
  EXPECT_EQ(a.dataPhysicalAddress, b.dataPhysicalAddress) << where;
}

// The mix has what a test of the module needs: every class, the eight Neoverse data sources,
// saturated and extended counters, tagged data addresses; and every record, with the
// physical address and a timestamp, fits in the unit's 64 bytes.
TEST(NeoverseN1Mix, HasEveryKindOfRecordWithinTheMaximumSize) {
  size_t loads = 0, stores = 0, branches = 0, saturated = 0, extended = 0, tagged = 0;
  std::vector<bool> sources(16, false);
  for (uint64_t sample = 0; sample < 1024; ++sample) {
    const RecordValues v = neoverseN1Sample(sample, true);
    EXPECT_LE(encodeRecord(v, true, ~uint64_t{0}).size(), 64u) << "sample " << sample;
    loads += v.isLoad();
    stores += v.isStore();
    branches += v.isBranch();
    saturated += v.totalLatency == kSaturatedLatency;
    extended += v.extendedCounters != 0;
    tagged += (v.dataVirtualAddress >> 56) != 0;
    if (v.hasDataSource) sources.at(v.dataSource) = true;
    EXPECT_EQ(v.hasDataSource, v.isLoad()) << "sample " << sample;
    EXPECT_EQ(v.hasDataPhysicalAddress, v.isLoad() || v.isStore()) << "sample " << sample;
  }
  EXPECT_EQ(loads, 128u);
  EXPECT_EQ(stores, 128u);
  EXPECT_EQ(branches, 128u);
  EXPECT_GT(saturated, 0u);
  EXPECT_GT(extended, 0u);
  EXPECT_GT(tagged, 0u);
  for (int source : {0x0, 0x8, 0x9, 0xa, 0xb, 0xc, 0xd, 0xe}) {
    EXPECT_TRUE(sources[size_t(source)]) << "no load from data source " << source;
  }
  EXPECT_FALSE(neoverseN1Sample(1, false).hasDataPhysicalAddress);
}

struct FilterCase {
  const char* name;
  uint64_t config;
  uint64_t config2;
  std::function<bool(const RecordValues&)> selected;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class NeoverseN1UnitFilters : public ::testing::TestWithParam<FilterCase> {
 protected:
  SimHost host;
};

// Only the records the filters select reach the area, and each decodes to the values the unit
// keeps for it; the others are counted as filtered, not as refused.
TEST_P(NeoverseN1UnitFilters, WritesOnlyTheSelectedRecords) {
  const FilterCase& c = GetParam();
  MappedEvent event(speAttr(c.config | kPaEnable, c.config2));
  ASSERT_TRUE(event.ready()) << std::strerror(errno);
  SpeDriver* driver = host.driverForFd(event.fd());
  ASSERT_NE(driver, nullptr);
  NeoverseN1Unit unit(*driver);
  constexpr size_t kSamples = 160;  // within the first half of the area
  size_t expected = 0;
  for (uint64_t sample = 0; sample < kSamples; ++sample) {
    expected += c.selected(neoverseN1Sample(sample, true)) ? 1 : 0;
  }
  EXPECT_EQ(unit.writeRecords(kSamples), expected);
  EXPECT_EQ(driver->counts().recordsFiltered, kSamples - expected);
  EXPECT_EQ(driver->counts().recordsRefused, 0u);
  const std::vector<WrittenRecord> truth = unit.records();
  const std::vector<RecordValues> area = event.recordsInArea();
  ASSERT_EQ(truth.size(), expected);
  ASSERT_EQ(area.size(), expected);
  for (size_t i = 0; i < expected; ++i) {
    EXPECT_TRUE(c.selected(truth[i].values)) << "record " << i;
    expectSameValues(area[i], truth[i].values, "record " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, NeoverseN1UnitFilters,
    ::testing::Values(
        FilterCase{"None", 0, 0, [](const RecordValues&) { return true; }},
        FilterCase{"Loads", kLoadFilter, 0, [](const RecordValues& v) { return v.isLoad(); }},
        FilterCase{"Stores", kStoreFilter, 0, [](const RecordValues& v) { return v.isStore(); }},
        FilterCase{"Branches", kBranchFilter, 0, [](const RecordValues& v) { return v.isBranch(); }},
        FilterCase{"LoadsAndStores", kLoadFilter | kStoreFilter, 0,
                   [](const RecordValues& v) { return v.isLoad() || v.isStore(); }},
        FilterCase{"MinLatency", 0, 40,
                   [](const RecordValues& v) { return v.hasTotalLatency && v.totalLatency >= 40; }},
        FilterCase{"LoadsOfAtLeast200", kLoadFilter, 200,
                   [](const RecordValues& v) { return v.isLoad() && v.totalLatency >= 200; }},
        // Only the bits of min_latency's field count.
        FilterCase{"SaturatedOnly", 0, 0xf000 | 0xfff,
                   [](const RecordValues& v) { return v.totalLatency == kSaturatedLatency; }}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// Without pa_enable the unit writes no physical address; with ts_enable its records end with a
// timestamp.
TEST(NeoverseN1Unit, PhysicalAddressOnlyWithPaEnable) {
  SimHost host;
  MappedEvent event(speAttr(1, 0));
  ASSERT_TRUE(event.ready()) << std::strerror(errno);
  NeoverseN1Unit unit(*host.driverForFd(event.fd()));
  EXPECT_EQ(unit.writeRecords(64), 64u);
  const std::vector<RecordValues> area = event.recordsInArea();
  ASSERT_EQ(area.size(), 64u);
  for (const RecordValues& v : area) EXPECT_FALSE(v.hasDataPhysicalAddress);
  EXPECT_TRUE(area[1].hasDataVirtualAddress);
}

struct RefusalCase {
  const char* name;
  std::function<void(HostLimits&)> limit;
  uint64_t config;
  uint64_t config2;
  int error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SimHostRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SimHostRefusals, RefusesAsTheDriverDoes) {
  const RefusalCase& c = GetParam();
  SimHost host;
  c.limit(host.limits());
  const perf_event_attr attr = speAttr(c.config, c.config2);
  errno = 0;
  EXPECT_EQ(perfEventOpen(&attr, 0, 0, PERF_FLAG_FD_CLOEXEC), -1);
  EXPECT_EQ(errno, c.error);
  // The same event without the refused bits opens.
  const perf_event_attr plain = speAttr(0, 0);
  const int fd = perfEventOpen(&plain, 0, 0, PERF_FLAG_FD_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SimHostRefusals,
    ::testing::Values(
        RefusalCase{"NoTypeFilterForLoads", [](HostLimits& l) { l.typeFilter = false; }, kLoadFilter, 0, EOPNOTSUPP},
        RefusalCase{"NoTypeFilterForBranches", [](HostLimits& l) { l.typeFilter = false; }, kBranchFilter, 0, EOPNOTSUPP},
        RefusalCase{"NoLatencyFilter", [](HostLimits& l) { l.latencyFilter = false; }, 0, 1, EOPNOTSUPP},
        RefusalCase{"PhysicalAddressWithoutPerfmon", [](HostLimits& l) { l.perfmonCapable = false; }, kPaEnable, 0, EACCES}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A filter the unit has is accepted even when the other is missing.
TEST(SimHostRefusalsAlone, LatencyFilterWithoutTheTypeFilter) {
  SimHost host;
  host.limits().typeFilter = false;
  const perf_event_attr attr = speAttr(0, 100);
  const int fd = perfEventOpen(&attr, 0, 0, PERF_FLAG_FD_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) close(fd);
}

// The MIDR of each CPU where and as the kernel publishes it.
TEST(SimHostMidr, PublishedPerCpuAsTheKernelPrintsIt) {
  SimHost host;
  host.publishMidrs(2);
  host.publishMidr(3, 0x410fd4f0);
  auto read = [&](int cpu) {
    std::ifstream in(host.hostPath("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                                   "/regs/identification/midr_el1"));
    std::string line;
    std::getline(in, line);
    return line;
  };
  EXPECT_EQ(read(0), "0x00000000414fd0c1");
  EXPECT_EQ(read(1), "0x00000000414fd0c1");
  EXPECT_EQ(read(2), "");
  EXPECT_EQ(read(3), "0x00000000410fd4f0");
}

// A whole profiling session on the simulated host, two Neoverse N1 CPUs writing: the
// profiler's latency figures and data-source counts per address equal the sums over the
// records the driver calls readable; with the filter settings only selected records count.
class NeoverseN1Session : public ::testing::Test {
 protected:
  using Figures = std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>>;

  void start(const char* operations, const char* minLatency) {
    host.setCpus(2, 2);
    host.publishMidrs(2);
    env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "16");
    env.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "3600000");
    if (operations) env.set(std::string("ORVEX_") + kOperationFilterSetting, operations);
    if (minLatency) env.set(std::string("ORVEX_") + kMinLatencySetting, minLatency);
    std::string error;
    profiler = std::make_unique<SPEProfiler>(false, false, false, "", currentThreadId(), &error);
    ASSERT_TRUE(profiler->isInitialised()) << error;
    ASSERT_TRUE(profiler->start(&error)) << error;
    uint64_t first = 0;
    for (const SPECpuProfiler& cpu : profiler->getCpuProfilers()) {
      SpeDriver* driver = host.driverForFd(cpu.fd());
      ASSERT_NE(driver, nullptr);
      units.push_back(std::make_unique<NeoverseN1Unit>(*driver, first));
      first += 1 << 20;  // unique instruction addresses across the CPUs
    }
    ASSERT_EQ(units.size(), 2u);
  }

  static void add(Figures& figures, const RecordValues& v) {
    auto& [samples, withLatency, sum, max, issue, translation] = figures[v.pc];
    ++samples;
    if (v.hasTotalLatency) {
      ++withLatency;
      sum += v.totalLatency;
      max = std::max<uint64_t>(max, v.totalLatency);
    }
    if (v.hasIssueLatency) issue += v.issueLatency;
    if (v.hasTranslationLatency) translation += v.translationLatency;
  }

  static Figures figuresOf(const SPELatencyCounts& counts) {
    Figures out;
    for (const auto& [pc, f] : counts) {
      out[pc] = {f.samples, f.samplesWithLatency, f.totalLatencySum, f.totalLatencyMax,
                 f.issueLatencySum, f.translationLatencySum};
    }
    return out;
  }

  // Stops and compares; returns the records the driver calls readable.
  size_t stopAndCompare(const std::function<bool(const RecordValues&)>& selected) {
    profiler->stop();
    Figures loads, stores;
    std::map<std::tuple<uint64_t, uint64_t, int>, uint64_t> sources;
    size_t readable = 0;
    for (const auto& unit : units) {
      for (const WrittenRecord& r : unit->records()) {
        if (!isReadable(r.fate)) continue;
        ++readable;
        EXPECT_TRUE(selected(r.values)) << "a record the filters do not select was written";
        if (r.values.isLoad()) {
          add(loads, r.values);
          if (r.values.hasDataSource) {
            ++sources[{r.values.pc, r.values.dataSource, int(SPEDataSourceEncoding::NeoverseCommon)}];
          }
        } else if (r.values.isStore()) {
          add(stores, r.values);
        }
      }
    }
    EXPECT_EQ(figuresOf(profiler->getLoadLatencyCounts()), loads);
    EXPECT_EQ(figuresOf(profiler->getStoreLatencyCounts()), stores);
    std::map<std::tuple<uint64_t, uint64_t, int>, uint64_t> counted;
    for (const auto& [key, n] : profiler->getLoadDataSourceCounts()) {
      counted[{key.address, key.source, int(key.encoding)}] = n;
    }
    EXPECT_EQ(counted, sources);
    return readable;
  }

  SimHost host;
  ScopedEnvironment env;
  ScopedSignalIgnore ignoreTimer{SIGPROF};
  std::unique_ptr<SPEProfiler> profiler;
  std::vector<std::unique_ptr<NeoverseN1Unit>> units;
};

TEST_F(NeoverseN1Session, FiguresEqualTheSumsOverTheReadableRecords) {
  ASSERT_NO_FATAL_FAILURE(start(nullptr, nullptr));
  for (int round = 0; round < 4; ++round) {
    for (auto& unit : units) EXPECT_EQ(unit->writeRecords(300), 300u);
    profiler->poll();
  }
  EXPECT_EQ(stopAndCompare([](const RecordValues&) { return true; }), 2400u);
  EXPECT_GT(profiler->getLoadLatencyCounts().size(), 0u);
}

TEST_F(NeoverseN1Session, OnlyTheFilteredLoadsAreWrittenAndCounted) {
  ASSERT_NO_FATAL_FAILURE(start("load", "100"));
  auto selected = [](const RecordValues& v) { return v.isLoad() && v.totalLatency >= 100; };
  size_t expected = 0;
  for (const auto& unit : units) {
    for (uint64_t n = 0; n < 600; ++n) expected += selected(neoverseN1Sample(unit->nextSample() + n, false));
  }
  for (auto& unit : units) unit->writeRecords(600);
  profiler->poll();
  EXPECT_EQ(stopAndCompare(selected), expected);
  EXPECT_GT(expected, 0u);
  EXPECT_TRUE(profiler->getStoreLatencyCounts().empty());
}

}  // namespace
}  // namespace vespora::simhost
