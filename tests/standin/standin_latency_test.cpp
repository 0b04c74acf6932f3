// Whole sessions against the stand-in SPE unit whose records carry what a Neoverse core's do
// (operation type, latency counters, data source, data addresses): per instruction address,
// the profiler's load and store latency figures and its loads' data-source counts must equal
// the sums over the records the unit calls readable, with both CPUs writing, and with the
// unit's type and latency filters set, under which only the selected records are written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "spe-record-parser/spebufferiterator.h"
#include "spe-record-parser/spememoryrecord.h"
#include "spe/samplersettings.h"
#include "spe/spelatencycounts.h"
#include "spe/spepolldriver.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/simhost/simhost.h"
#include "tests/spe-standin/spe_standin_uapi.h"
#include "tests/standin/standin_fixture.h"

namespace vespora {
namespace {

using standin::kAuxPages;
constexpr char kParameters[] = "/sys/module/spe_standin/parameters/";

// The figures in a comparable form: per address, the six latency figures; per (address,
// source, encoding), the loads.
using Figures = std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>>;
using Sources = std::map<std::tuple<uint64_t, uint64_t, int>, uint64_t>;
using Issued = std::map<uint64_t, uint64_t>;

Figures figuresOf(const SPELatencyCounts& counts) {
  Figures out;
  for (const auto& [pc, f] : counts) {
    out[pc] = {f.samples, f.samplesWithLatency, f.totalLatencySum, f.totalLatencyMax,
               f.issueLatencySum, f.translationLatencySum};
  }
  return out;
}

Sources sourcesOf(const SPEDataSourceCounts& counts) {
  Sources out;
  for (const auto& [key, n] : counts) out[{key.address, key.source, int(key.encoding)}] = n;
  return out;
}

bool isLoad(const spe_standin_record& r) {
  return r.op_class == SPE_STANDIN_OP_LOAD_STORE && (r.op_subclass & 1) == 0;
}
bool isStore(const spe_standin_record& r) {
  return r.op_class == SPE_STANDIN_OP_LOAD_STORE && (r.op_subclass & 1) != 0;
}
bool isBranch(const spe_standin_record& r) { return r.op_class == SPE_STANDIN_OP_BRANCH; }

// What the truth says a correct reader finds in the records it calls readable.
struct Expected {
  Figures loads, stores;
  Sources sources;
  Issued issued;
  size_t readable = 0, saturated = 0, extended = 0, filtered = 0;
};

void addFigures(Figures& figures, const spe_standin_record& r) {
  auto& [samples, withLatency, sum, max, issue, translation] = figures[r.pc];
  ++samples;
  if (r.has & SPE_STANDIN_HAS_TOTAL) {
    ++withLatency;
    sum += r.total_latency;
    if (r.total_latency > max) max = r.total_latency;
  }
  if (r.has & SPE_STANDIN_HAS_ISSUE) issue += r.issue_latency;
  if (r.has & SPE_STANDIN_HAS_TRANSLATION) translation += r.translation_latency;
}

Expected expectedOf(const std::vector<spe_standin_record>& records) {
  Expected e;
  for (const spe_standin_record& r : records) {
    if (r.fate == SPE_STANDIN_FILTERED) ++e.filtered;
    if (r.fate != SPE_STANDIN_READABLE) continue;
    ++e.readable;
    ++e.issued[r.pc];
    e.saturated += r.total_latency == SPE_STANDIN_LATENCY_SATURATED;
    e.extended += r.extended != 0;
    if (isLoad(r)) {
      addFigures(e.loads, r);
      if (r.has & SPE_STANDIN_HAS_DATA_SOURCE) {
        // The machine's CPUs are Neoverse N1s, whose data sources use the common encoding.
        ++e.sources[{r.pc, r.data_source, int(SPEDataSourceEncoding::NeoverseCommon)}];
      }
    } else if (isStore(r)) {
      addFigures(e.stores, r);
    }
  }
  return e;
}

class StandinSessionRecords : public standin::StandinFixture {
 protected:
  StandinSessionRecords() : StandinFixture("the sessions write on two CPUs") {}

  // Stops the session and compares every figure with the sums over the readable records.
  Expected stopAndCompare() {
    profiler_->stop();
    const std::vector<spe_standin_record> records = truth();
    size_t unread = 0;
    for (const spe_standin_record& r : records) unread += r.fate == SPE_STANDIN_UNREAD;
    EXPECT_EQ(unread, 0u) << "records the reader's stop did not settle";
    Expected e = expectedOf(records);
    const SPEAddressCounts& issued = profiler_->getIssuedMetric().addressCounts;
    EXPECT_EQ(Issued(issued.begin(), issued.end()), e.issued) << "issued samples";
    const Figures loads = figuresOf(profiler_->getLoadLatencyCounts());
    const Figures stores = figuresOf(profiler_->getStoreLatencyCounts());
    const Sources sources = sourcesOf(profiler_->getLoadDataSourceCounts());
    EXPECT_EQ(loads.size(), e.loads.size()) << "load addresses";
    EXPECT_EQ(stores.size(), e.stores.size()) << "store addresses";
    EXPECT_EQ(sources.size(), e.sources.size()) << "load data-source keys";
    EXPECT_TRUE(loads == e.loads) << describe(loads, e.loads, "load");
    EXPECT_TRUE(stores == e.stores) << describe(stores, e.stores, "store");
    EXPECT_TRUE(sources == e.sources) << "the loads' data-source counts differ";
    return e;
  }

  static std::string describe(const Figures& got, const Figures& want, const char* what) {
    std::string text;
    int shown = 0;
    for (const auto& [pc, f] : want) {
      const auto it = got.find(pc);
      if (it != got.end() && it->second == f) continue;
      if (++shown > 6) break;
      char line[200];
      std::snprintf(line, sizeof line, "\n  %s 0x%llx: want samples %llu sum %llu max %llu; %s",
                    what, (unsigned long long)pc, (unsigned long long)std::get<0>(f),
                    (unsigned long long)std::get<2>(f), (unsigned long long)std::get<3>(f),
                    it == got.end() ? "not counted"
                                    : ("got samples " + std::to_string(std::get<0>(it->second)) +
                                       " sum " + std::to_string(std::get<2>(it->second)) + " max " +
                                       std::to_string(std::get<3>(it->second)))
                                          .c_str());
      text += line;
    }
    for (const auto& [pc, f] : got) {
      if (want.count(pc) == 0 && ++shown <= 6) text += "\n  counted, not readable: " + std::to_string(pc);
    }
    return text;
  }
};

// Both CPUs write in turns: every latency figure and data-source count per address equals the
// sums over the readable records, which hold every kind the unit writes (the eight Neoverse
// data sources, saturated counters, the extended counter header).
TEST_F(StandinSessionRecords, LatencyAndDataSourceFiguresEqualTheTruthOnBothCpus) {
  ASSERT_NO_FATAL_FAILURE(startSession());
  writeOnBothCpus(4, 40, 8);
  const Expected e = stopAndCompare();
  EXPECT_EQ(e.readable, size_t(4 * 2 * 40 * 8)) << "every record must be readable here";
  EXPECT_GT(e.saturated, 0u);
  EXPECT_GT(e.extended, 0u);
  EXPECT_EQ(e.filtered, 0u);
  std::map<uint64_t, size_t> bySource;
  for (const auto& [key, n] : e.sources) bySource[std::get<1>(key)] += n;
  EXPECT_EQ(bySource.size(), 8u) << "loads from every Neoverse data source";
  EXPECT_EQ(e.loads.size(), e.readable / 8);
  EXPECT_EQ(e.stores.size(), e.readable / 8);
}

// The free-running unit writes for whichever thread of the process runs on each CPU, while
// the real timer drives the polls: two threads spin, one on each CPU. Whatever lapped between
// polls, the figures are exactly those of the readable records.
TEST_F(StandinSessionRecords, FreeRunningOnBothCpusPolledByTheRealTimer) {
  SPEPollDriver driver;
  ASSERT_NO_FATAL_FAILURE(startSession(driver.threadId(), "20"));
  driver.startPolling(*profiler_);
  std::atomic<bool> done{false};
  std::thread other([&] {
    pin(1);
    while (!done.load()) {
    }
  });
  pin(0);
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 40), 0);
  timespec begin{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &begin);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (driver.pollCount() < 20 && now.tv_sec - begin.tv_sec < 60);
  ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 0), 0);
  done.store(true);
  other.join();
  driver.stopPolling();
  EXPECT_GE(driver.pollCount(), 20u) << "the timer drove too few polls within a minute";
  const Expected e = stopAndCompare();
  size_t cpusSeen[2] = {0, 0};
  for (const spe_standin_record& r : truth()) {
    if (r.fate == SPE_STANDIN_READABLE && r.cpu < 2) ++cpusSeen[r.cpu];
  }
  EXPECT_GT(cpusSeen[0], 0u);
  EXPECT_GT(cpusSeen[1], 0u);
  EXPECT_GT(e.loads.size(), 0u);
}

// With the operation and minimum-latency settings, the unit writes only the records its
// filters select; the others never reach the area, and the figures are exactly those of the
// records written and readable.
struct FilterCase {
  const char* name;
  const char* operations;  // SAMPLER_SPE_OPERATION_FILTER, or null
  const char* minLatency;  // SAMPLER_SPE_MIN_LATENCY, or null
  uint32_t operationBits;
  uint64_t cycles;
  std::function<bool(const spe_standin_record&)> selected;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class StandinSessionFilters : public StandinSessionRecords,
                              public ::testing::WithParamInterface<FilterCase> {};

TEST_P(StandinSessionFilters, OnlyTheSelectedRecordsAreWrittenAndCounted) {
  const FilterCase& c = GetParam();
  if (c.operations) env_.set(std::string("ORVEX_") + kOperationFilterSetting, c.operations);
  if (c.minLatency) env_.set(std::string("ORVEX_") + kMinLatencySetting, c.minLatency);
  ASSERT_NO_FATAL_FAILURE(startSession());
  EXPECT_EQ(profiler_->getOperationFilter(), c.operationBits);
  EXPECT_EQ(profiler_->getMinLatency(), c.cycles);
  writeOnBothCpus(3, 30, 8);
  const Expected e = stopAndCompare();
  const std::vector<spe_standin_record> records = truth();
  size_t written = 0, wrong = 0, missed = 0;
  for (const spe_standin_record& r : records) {
    if (r.fate == SPE_STANDIN_FILTERED) {
      missed += c.selected(r) ? 1 : 0;
    } else {
      ++written;
      wrong += c.selected(r) ? 0 : 1;
    }
  }
  EXPECT_EQ(records.size(), size_t(3 * 2 * 30 * 8)) << "samples taken";
  EXPECT_GT(written, 0u);
  EXPECT_GT(e.filtered, 0u);
  EXPECT_EQ(wrong, 0u) << "records written that the filters do not select";
  EXPECT_EQ(missed, 0u) << "records the filters select that were not written";
  EXPECT_EQ(e.readable, written);
  EXPECT_EQ(unitCounts().filtered, e.filtered);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StandinSessionFilters,
    ::testing::Values(
        FilterCase{"Loads", "load", nullptr, kOperationFilterLoad, 0, isLoad},
        FilterCase{"Stores", "store", nullptr, kOperationFilterStore, 0, isStore},
        FilterCase{"Branches", "branch", nullptr, kOperationFilterBranch, 0, isBranch},
        FilterCase{"LoadsAndStores", "load,store", nullptr,
                   kOperationFilterLoad | kOperationFilterStore, 0,
                   [](const spe_standin_record& r) { return isLoad(r) || isStore(r); }},
        FilterCase{"MinLatency", nullptr, "40", 0, 40,
                   [](const spe_standin_record& r) {
                     return (r.has & SPE_STANDIN_HAS_TOTAL) != 0 && r.total_latency >= 40;
                   }},
        FilterCase{"LoadsOfAtLeast200Cycles", "load", "200", kOperationFilterLoad, 200,
                   [](const spe_standin_record& r) { return isLoad(r) && r.total_latency >= 200; }}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// A unit without one of its filters (PMSIDR_EL1.FT or FL clear, through the unit's
// parameter): the driver refuses that filter's fields with EOPNOTSUPP, so the profiler cannot
// set up with its setting, while the other filter still opens.
struct MissingFilterCase {
  const char* name;
  const char* parameter;  // the unit's parameter that takes the filter away
  const char* setting;    // the profiler's setting that asks for it
  const char* value;
  uint64_t config, config2;              // an event that asks for it
  uint64_t otherConfig, otherConfig2;    // one that asks only for the other filter
};

void PrintTo(const MissingFilterCase& c, std::ostream* out) { *out << c.name; }

class StandinSessionWithoutFilter : public StandinSessionRecords,
                                    public ::testing::WithParamInterface<MissingFilterCase> {
 protected:
  void SetUp() override {
    StandinSessionRecords::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(setParameter(GetParam().parameter, "N")) << "cannot write " << GetParam().parameter;
  }
  void TearDown() override {
    if (device_ >= 0) {
      EXPECT_TRUE(setParameter(GetParam().parameter, "Y"));
    }
    StandinSessionRecords::TearDown();
  }
  static bool setParameter(const char* name, const char* value) {
    std::ofstream out(std::string(kParameters) + name);
    out << value << "\n";
    out.close();
    return bool(out);
  }
  static long openEvent(uint64_t config, uint64_t config2) {
    std::ifstream typeFile("/sys/bus/event_source/devices/arm_spe_0/type");
    uint32_t type = 0;
    typeFile >> type;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.config2 = config2;
    attr.sample_period = 4096;
    attr.disabled = 1;
    return syscall(SYS_perf_event_open, &attr, 0, 0, -1, PERF_FLAG_FD_CLOEXEC);
  }
};

TEST_P(StandinSessionWithoutFilter, ItsFieldsAreRefused) {
  const MissingFilterCase& c = GetParam();
  errno = 0;
  const long refused = openEvent(c.config, c.config2);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  if (refused >= 0) close(int(refused));
  const long other = openEvent(c.otherConfig, c.otherConfig2);
  EXPECT_GE(other, 0) << std::strerror(errno);
  if (other >= 0) close(int(other));

  env_.set(std::string("ORVEX_") + c.setting, c.value);
  env_.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
  std::string error;
  profiler_ = std::make_unique<SPEProfiler>(false, false, false, "", currentThreadId(), &error);
  EXPECT_FALSE(profiler_->isInitialised());
  // The profiler's text for the kernel's EOPNOTSUPP on every CPU.
  EXPECT_NE(error.find("could not be initialized on any cpu"), std::string::npos) << error;
  EXPECT_NE(error.find("requires a hardware feature that is not supported"), std::string::npos)
      << error;
}

INSTANTIATE_TEST_SUITE_P(
    Units, StandinSessionWithoutFilter,
    ::testing::Values(
        MissingFilterCase{"NoLatencyFilter", "latency_filter", kMinLatencySetting, "40", 0, 40,
                          uint64_t{1} << 33, 0},
        MissingFilterCase{"NoTypeFilter", "type_filter", kOperationFilterSetting, "load",
                          uint64_t{1} << 33, 0, 0, 40}),
    [](const ::testing::TestParamInfo<MissingFilterCase>& info) {
      return std::string(info.param.name);
    });

// The physical address only with pa_enable, which the driver grants this perfmon-capable
// (root) opener: an event of the real kernel mapped as the profiler maps one, its records read
// straight from the AUX area and decoded by the module's richer record, each equal to the truth.
TEST_F(StandinSessionRecords, PhysicalAddressOnlyWithPaEnable) {
  std::ifstream typeFile("/sys/bus/event_source/devices/arm_spe_0/type");
  uint32_t type = 0;
  ASSERT_TRUE(typeFile >> type);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  for (const bool physical : {false, true}) {
    SCOPED_TRACE(physical ? "pa_enable" : "no pa_enable");
    ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_RESET), 0);
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = physical ? 2 : 0;
    attr.sample_period = 4096;
    attr.disabled = 1;
    const int fd = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void* ring = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(ring, MAP_FAILED) << std::strerror(errno);
    auto* metadata = static_cast<perf_event_mmap_page*>(ring);
    metadata->aux_offset = 2 * page;
    metadata->aux_size = kAuxPages * page;
    void* aux = mmap(nullptr, kAuxPages * page, PROT_READ, MAP_SHARED, fd, off_t(2 * page));
    ASSERT_NE(aux, MAP_FAILED) << std::strerror(errno);
    pin(0);
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_ENABLE, 0), 0);
    EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_WRITE, 64), 64);
    ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_DISABLE, 0), 0);
    const std::vector<spe_standin_record> records = truth();
    ASSERT_EQ(records.size(), 64u);
    const auto* bytes = static_cast<const uint8_t*>(aux);
    size_t at = 0, memory = 0;
    for (SPEBufferIterator<SPEMemoryRecord> it(bytes, bytes + kAuxPages * page), end;
         it != end && at < records.size(); ++it, ++at) {
      const spe_standin_record& r = records[at];
      ASSERT_EQ(instructionVirtualAddress(it->getIssuedInstruction()), r.pc) << "record " << at;
      EXPECT_EQ(it->hasDataPhysicalAddress(), (r.has & SPE_STANDIN_HAS_DATA_PA) != 0) << at;
      EXPECT_EQ(it->hasDataPhysicalAddress(), physical && (isLoad(r) || isStore(r))) << at;
      if (!(r.has & SPE_STANDIN_HAS_DATA_VA)) continue;
      ++memory;
      EXPECT_EQ(it->getDataVirtualAddress(), r.data_va & ((uint64_t{1} << 56) - 1)) << at;
      EXPECT_EQ(it->getDataVirtualAddressTag(), r.data_va >> 56) << at;
      if (physical) {
        EXPECT_EQ(it->getDataPhysicalAddress(), r.data_pa) << at;
      }
    }
    EXPECT_EQ(at, records.size()) << "records decoded from the area";
    EXPECT_EQ(memory, 16u);
    munmap(aux, kAuxPages * page);
    munmap(ring, 2 * page);
    close(fd);
  }
}

}  // namespace
}  // namespace vespora
