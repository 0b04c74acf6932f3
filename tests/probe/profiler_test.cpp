// Profiler set-up, start and teardown against the simulated host, with the settings from the
// environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spe/bufferbudget.h"
#include "spe/samplersettings.h"
#include "spe/speprofiler.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using simhost::CpuBehaviour;
using simhost::FdCapture;
using simhost::ScopedEnvironment;
using simhost::ScopedSignalIgnore;
using simhost::SimHost;

const int kPage = static_cast<int>(sysconf(_SC_PAGESIZE));

// One diagnostic line as the module prints it.
std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return std::string("Tovrin Orvex sampler: ") + text;
}

std::string memlockLine(const char* when, int32_t before) {
  rlimit limit{};
  getrlimit(RLIMIT_MEMLOCK, &limit);
  const int32_t bytes = static_cast<int32_t>(limit.rlim_cur);
  const std::string lead = std::string("memlock limit ") + when + " mapping SPE perf & aux buffers: ";
  if (bytes == -1) return line("%sunlimited\n", lead.c_str());
  const int pages = static_cast<int>(static_cast<uint32_t>(bytes) / static_cast<uint32_t>(kPage));
  if (before == INT32_MIN) return line("%s%d bytes (%d pages)\n", lead.c_str(), bytes, pages);
  return line("%s%d bytes (%d pages), change of 0 bytes (0 pages)\n", lead.c_str(), bytes, pages);
}

class ProfilerTest : public ::testing::Test {
 protected:
  // Runs set-up with the given caller filter, capturing standard error.
  std::unique_ptr<SPEProfiler> setUp(bool debug, const std::string& hwFilter = "",
                                     int threadId = -2) {
    FdCapture capture(2);
    auto profiler = std::make_unique<SPEProfiler>(
        true, true, debug, hwFilter, threadId == -2 ? gettid() : threadId, &error);
    stderrText = capture.release();
    return profiler;
  }

  const simhost::SimEvent& eventOf(const SPECpuProfiler& cpuProfiler) {
    const simhost::SimEvent* event = host.eventForFd(cpuProfiler.fd());
    EXPECT_NE(event, nullptr);
    static const simhost::SimEvent none;
    return event != nullptr ? *event : none;
  }

  ScopedEnvironment environment;
  ScopedSignalIgnore ignoreTimer{SIGPROF};
  SimHost host;
  const int configuredCpus = get_nprocs_conf();
  const int onlineCpus = get_nprocs();
  std::string error = "stale";
  std::string stderrText;
};

// The events run only from start to stop: polling before start enables nothing; each poll
// after start disables every event while its ring and AUX area are read and enables it again;
// stop disables them for good (reading what they wrote last), and nothing enables them after.
TEST_F(ProfilerTest, EventsRunOnlyFromStartToStop) {
  auto profiler = setUp(false);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  using Ioctls = std::vector<std::pair<int, unsigned long>>;
  auto each = [&](std::initializer_list<unsigned long> requests) {
    Ioctls expected;
    for (const SPECpuProfiler& cpuProfiler : profiler->getCpuProfilers()) {
      for (unsigned long request : requests) expected.emplace_back(cpuProfiler.fd(), request);
    }
    return expected;
  };
  profiler->poll();
  EXPECT_EQ(host.ioctls(), Ioctls());

  ASSERT_TRUE(profiler->start(&error)) << error;
  Ioctls expected = each({PERF_EVENT_IOC_RESET, PERF_EVENT_IOC_ENABLE});
  EXPECT_EQ(host.ioctls(), expected);

  profiler->poll();
  const Ioctls poll = each({PERF_EVENT_IOC_DISABLE, PERF_EVENT_IOC_ENABLE});
  expected.insert(expected.end(), poll.begin(), poll.end());
  EXPECT_EQ(host.ioctls(), expected);

  profiler->stop();
  const Ioctls stop = each({PERF_EVENT_IOC_DISABLE});
  expected.insert(expected.end(), stop.begin(), stop.end());
  EXPECT_EQ(host.ioctls(), expected);
  for (const SPECpuProfiler& cpuProfiler : profiler->getCpuProfilers()) {
    EXPECT_FALSE(cpuProfiler.isRunning());
  }

  profiler->poll();
  profiler->stop();
  EXPECT_EQ(host.ioctls(), expected) << "a stopped profiler enables nothing";
}

TEST_F(ProfilerTest, SetUpAndStartWithDebugLines) {
  const int timersBefore = simhost::countProcessTimers();
  const int fdsBefore = simhost::countOpenFds();
  auto profiler = setUp(true);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  ASSERT_EQ(error, "");

  const PerfLockedMemory memory = perfLockedMemory(516, kPage, onlineCpus, false);
  const int64_t share = bufferSharePages(memory, kPage);
  const BufferPages pages = chooseBufferPages(share, kPage, timespec{0, 100000000}, 0, 0);
  const int ringPages = pages.ringPages;
  const int auxPages = pages.auxPages;
  std::string expected =
      line("SPE hardware filtering is disabled, no filter specified\n") +
      line("Configuring SPE profiling for %d logical cores using %s\n", onlineCpus,
           host.pmuDirectory().c_str()) +
      line("perf_event_mlock_kb limit: 516 KiB\n") +
      line("perf locked-memory allowance of this user: %lld pages for %d online cpus, %lld pages "
           "per cpu\n",
           static_cast<long long>(516 * 1024 / kPage * onlineCpus), onlineCpus,
           static_cast<long long>(516 * 1024 / kPage)) +
      line("SPE buffers sized to fit %lld pages per cpu\n", static_cast<long long>(share)) +
      line("SPE perf buffer size set to %d pages (%d KiB), %d pages in total (%d KiB)\n",
           ringPages, ringPages * kPage / 1024, ringPages * onlineCpus,
           ringPages * onlineCpus * kPage / 1024) +
      line("SPE AUX buffer size set to %d pages per core (%d KiB), %d pages in total (%d KiB)\n",
           auxPages, auxPages * kPage / 1024, auxPages * onlineCpus,
           auxPages * onlineCpus * kPage / 1024) +
      line("SPE sampling interval set to 500000 instructions (500 K)\n") +
      memlockLine("before", INT32_MIN) +
      line("Attempting SPE monitoring on %d logical cpus\n", onlineCpus);
  ASSERT_EQ(profiler->getCpuProfilers().size(), static_cast<std::size_t>(configuredCpus));
  for (int cpu = 0; cpu < configuredCpus; ++cpu) {
    const SPECpuProfiler& cpuProfiler = profiler->getCpuProfilers()[cpu];
    EXPECT_EQ(eventOf(cpuProfiler).cpu, cpu);
    expected += line("   * Initialising SPE monitoring for cpu %d on arm_spe_0 with type=8 "
                     "config=65536 period=500000\n",
                     cpu) +
                line("     SPE monitoring on cpu %d using fd %d\n", cpu, cpuProfiler.fd());
  }
  expected += memlockLine("after", 0);
  EXPECT_EQ(stderrText, expected);

  EXPECT_EQ(profiler->getPerfBufferPages(), ringPages);
  EXPECT_EQ(profiler->getAuxBufferPages(), auxPages);
  EXPECT_EQ(profiler->getSamplingInterval(), 500000u);
  ASSERT_NE(profiler->getSpeBuffer(), nullptr);
  EXPECT_EQ(profiler->getSpeBuffer()->capacity(), auxPages * kPage);
  const perf_event_attr& attr = eventOf(profiler->getCpuProfilers()[0]).attr;
  EXPECT_EQ(attr.config, 0x10000u);
  EXPECT_EQ(attr.config1, 0u);
  EXPECT_EQ(attr.exclude_kernel, 1u);
  EXPECT_EQ(attr.exclude_hv, 1u);
  EXPECT_EQ(attr.aux_watermark, static_cast<uint32_t>(auxPages * kPage / 3));
  EXPECT_EQ(attr.disabled, 1u) << "no event runs before start";
  EXPECT_TRUE(host.ioctls().empty());
  EXPECT_TRUE(profiler->getCountLlcMiss() && profiler->getCountL1dRefill() &&
              profiler->getCountBranchMispredict() && profiler->getCountTlbWalk() &&
              profiler->getCountSvePartial() && profiler->getCountSveEmpty());
  EXPECT_FALSE(profiler->getCountAllIssued());
  if (timersBefore >= 0) {
    EXPECT_EQ(simhost::countProcessTimers(), timersBefore + 1);
  }

  FdCapture capture(2);
  const bool started = profiler->start(&error);
  stderrText = capture.release();
  ASSERT_TRUE(started) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(stderrText, line("Starting SPE monitoring on %d logical cores, polling buffers every 0 s "
                             "100000000 ns\n",
                             configuredCpus));
  std::vector<std::pair<int, unsigned long>> ioctls;
  for (const SPECpuProfiler& cpuProfiler : profiler->getCpuProfilers()) {
    ioctls.emplace_back(cpuProfiler.fd(), PERF_EVENT_IOC_RESET);
    ioctls.emplace_back(cpuProfiler.fd(), PERF_EVENT_IOC_ENABLE);
  }
  EXPECT_EQ(host.ioctls(), ioctls);
  EXPECT_EQ(profiler->getStartTime().tv_sec, 0);  // timing is off

  // Teardown deletes the timer and closes every event.
  profiler.reset();
  if (timersBefore >= 0) {
    EXPECT_EQ(simhost::countProcessTimers(), timersBefore);
  }
  EXPECT_EQ(simhost::countOpenFds(), fdsBefore);
  EXPECT_EQ(simhost::countMappings(simhost::kEventMemfdName), 0);
}

TEST_F(ProfilerTest, KernelWithoutInheritThreadProfilesChildProcessesAndSaysSo) {
  host.limits().knowsInheritThread = false;
  auto profiler = setUp(true);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  ASSERT_EQ(profiler->getCpuProfilers().size(), static_cast<std::size_t>(configuredCpus));
  for (const SPECpuProfiler& cpuProfiler : profiler->getCpuProfilers()) {
    EXPECT_EQ(eventOf(cpuProfiler).attr.inherit, 1u);
    EXPECT_EQ(eventOf(cpuProfiler).attr.inherit_thread, 0u);
  }
  const std::string said =
      line("This kernel refuses inherit_thread (Linux 5.13 and later have it): child processes "
           "are profiled too, and their samples counted as this process's\n");
  const std::size_t at = stderrText.find(said);
  ASSERT_NE(at, std::string::npos) << stderrText;
  EXPECT_EQ(stderrText.find(said, at + 1), std::string::npos) << "said once, not per CPU";
  EXPECT_EQ(stderrText.find("\n", at) + 1, stderrText.find(memlockLine("after", 0)))
      << "after the CPU lines";
}

// Locked pages the simulated kernel charged to the user's allowance and, beyond it, to this
// process's RLIMIT_MEMLOCK.
std::pair<uint64_t, uint64_t> chargedPages(const SimHost& host) {
  uint64_t locked = 0;
  uint64_t pinned = 0;
  for (const simhost::SimEvent& event : host.events()) {
    // Only the newest event of a descriptor number is still open.
    if (fcntl(event.fd, F_GETFD) == -1 || host.eventForFd(event.fd) != &event) continue;
    locked += event.lockedPages;
    pinned += event.pinnedPages;
  }
  return {locked, pinned};
}

// No RLIMIT_MEMLOCK beyond the allowance: the kernel refuses any page past it.
void noMemlockBeyondAllowance(SimHost& host) {
  host.limits().memlockLimitBytes = 0;
  host.limits().memlockLimitSet = true;
}

// The default sizes on hosts of 2 to 192 CPUs: the kernel maps every CPU's ring and AUX area
// within the user's allowance, which they fill at least half.
class CpuCountTest : public ProfilerTest, public ::testing::WithParamInterface<int> {};

TEST_P(CpuCountTest, DefaultSizesFitTheAllowance) {
  const int cpus = GetParam();
  host.setCpus(cpus, cpus);
  noMemlockBeyondAllowance(host);
  auto profiler = setUp(false);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  ASSERT_EQ(profiler->getCpuProfilers().size(), static_cast<std::size_t>(cpus));
  const int ringPages = profiler->getPerfBufferPages();
  const int auxPages = profiler->getAuxBufferPages();
  const auto [locked, pinned] = chargedPages(host);
  const uint64_t allowance = uint64_t{516} * 1024 / kPage * cpus;
  EXPECT_EQ(pinned, 0u) << "nothing beyond the allowance";
  EXPECT_EQ(locked, uint64_t(ringPages + auxPages) * cpus);
  EXPECT_LE(locked, allowance);
  EXPECT_GE(2 * locked, allowance) << "less than half the allowance used";
  if (kPage == 4096) {
    EXPECT_EQ(ringPages, 65);
    EXPECT_EQ(auxPages, 64);
  }
  // The data area the kernel made from the ring mapping, and the AUX area beyond it.
  const perf_event_mmap_page* metadata = profiler->getCpuProfilers().back().metadataPage();
  EXPECT_EQ(metadata->data_size, uint64_t(ringPages - 1) * kPage);
  EXPECT_EQ(metadata->aux_size, uint64_t(auxPages) * kPage);
}

INSTANTIATE_TEST_SUITE_P(Budget, CpuCountTest, ::testing::Values(2, 4, 64, 192),
                         [](const auto& info) { return std::to_string(info.param) + "Cpus"; });

// Another process of the same user holds part of the allowance on a 4-CPU host: a chosen AUX
// size is halved until every CPU's buffers fit, down to 64 KiB; a given one is kept.
struct HeldCase {
  const char* name;
  uint64_t heldPages;
  const char* auxSetting;  // null: chosen
  std::size_t cpus;        // opened; 0: set-up fails
  int auxPages;
  std::vector<std::pair<int, int>> retries;  // refused cpu, AUX pages tried next
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

const HeldCase kHeldCases[] = {
    // 416 of 516 pages free: 4 x (65 + 64) does not fit, 4 x (65 + 32) does.
    {"PartHeldElsewhere", 100, nullptr, 4, 32, {{3, 32}}},
    {"AllHeldElsewhere", 516, nullptr, 0, 16, {{0, 32}, {0, 16}}},
    {"GivenAuxSizeKept", 100, "64", 3, 64, {}},
};

class HeldElsewhereTest : public ProfilerTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldElsewhereTest, ChosenAuxSizeGivesWay) {
  const HeldCase& c = GetParam();
  if (kPage != 4096) GTEST_SKIP() << "the figures are for 4 KiB pages";
  host.setCpus(4, 4);
  noMemlockBeyondAllowance(host);
  host.limits().otherProcessesLockedPages = c.heldPages;
  if (c.auxSetting != nullptr) environment.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", c.auxSetting);
  auto profiler = setUp(true);
  EXPECT_EQ(profiler->getAuxBufferPages(), c.auxPages);
  std::string retries;
  for (const auto& [cpu, pages] : c.retries) {
    retries += line("The kernel refused locked memory for the SPE buffers on cpu %d (this user's "
                    "other perf buffers share the allowance): trying again with an AUX buffer of "
                    "%d pages per core\n",
                    cpu, pages);
  }
  std::string said;
  for (std::size_t at = stderrText.find("The kernel refused"); at != std::string::npos;
       at = stderrText.find("The kernel refused", at + 1)) {
    const std::size_t start = stderrText.rfind(line("%s", ""), at);
    said += stderrText.substr(start, stderrText.find('\n', at) + 1 - start);
  }
  EXPECT_EQ(said, retries);
  const auto [locked, pinned] = chargedPages(host);
  EXPECT_EQ(pinned, 0u);
  if (c.cpus == 0) {
    EXPECT_FALSE(profiler->isInitialised());
    EXPECT_NE(error.find("Failed to mmap perf buffer: " + std::string(std::strerror(EPERM))),
              std::string::npos)
        << error;
    EXPECT_EQ(host.openCalls(), 4 * int(c.retries.size() + 1));
    EXPECT_EQ(locked, 0u);
    return;
  }
  ASSERT_TRUE(profiler->isInitialised()) << error;
  EXPECT_EQ(profiler->getCpuProfilers().size(), c.cpus);
  EXPECT_EQ(profiler->getSpeBuffer()->capacity(), c.auxPages * kPage);
  // The refused attempt left nothing behind: the mappings are those of the CPUs opened.
  EXPECT_EQ(simhost::countMappings(simhost::kEventMemfdName), int(2 * c.cpus));
  EXPECT_EQ(locked, (65 + uint64_t(c.auxPages)) * c.cpus);
}

INSTANTIATE_TEST_SUITE_P(Budget, HeldElsewhereTest, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A process the memory-lock limit does not bind gets the larger default areas; the kernel
// then pins the pages beyond the allowance without refusing them.
struct UnboundCase {
  const char* name;
  bool capIpcLock;
  const char* paranoid;
  const char* reason;
};

void PrintTo(const UnboundCase& c, std::ostream* out) { *out << c.name; }

const UnboundCase kUnboundCases[] = {
    {"CapIpcLock", true, "2\n", "CAP_IPC_LOCK"},
    {"ParanoidMinusOne", false, "-1\n", "perf_event_paranoid is -1"},
};

class UnboundTest : public ProfilerTest, public ::testing::WithParamInterface<UnboundCase> {};

TEST_P(UnboundTest, LargerAreasUpToTheCap) {
  const UnboundCase& c = GetParam();
  host.setCpus(4, 4);
  noMemlockBeyondAllowance(host);
  host.limits().capIpcLock = c.capIpcLock;
  host.writeFile("perf_event_paranoid", c.paranoid);
  auto profiler = setUp(true);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  ASSERT_EQ(profiler->getCpuProfilers().size(), 4u);
  // 4 MiB of AUX area and a 256 KiB ring.
  EXPECT_EQ(int64_t{profiler->getAuxBufferPages()} * kPage, int64_t{4} << 20);
  EXPECT_EQ(int64_t{profiler->getPerfBufferPages() - 1} * kPage, int64_t{256} << 10);
  EXPECT_NE(stderrText.find(line("SPE buffers sized to fit %lld pages per cpu: the memory-lock "
                                 "limit does not bind this process (%s)\n",
                                 static_cast<long long>(defaultBufferCapPages(kPage)), c.reason)),
            std::string::npos)
      << stderrText;
  EXPECT_GT(chargedPages(host).second, 0u) << "pinned beyond the allowance";
}

INSTANTIATE_TEST_SUITE_P(Budget, UnboundTest, ::testing::ValuesIn(kUnboundCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilerTest, QuietWithoutDebug) {
  auto profiler = setUp(false);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  FdCapture capture(2);
  EXPECT_TRUE(profiler->start(&error)) << error;
  EXPECT_EQ(stderrText + capture.release(), "");
}

TEST_F(ProfilerTest, SomeCpusFailing) {
  if (configuredCpus < 2) GTEST_SKIP() << "needs two CPUs";
  // CPU 0's ring cannot be mapped; with three CPUs or more the last one cannot be opened.
  const bool lastFails = configuredCpus >= 3;
  host.behaviour(0).ringMapFails = true;
  if (lastFails) host.behaviour(configuredCpus - 1).openErrno = EBUSY;
  const int succeeding = configuredCpus - (lastFails ? 2 : 1);
  const int fdsBefore = simhost::countOpenFds();
  auto profiler = setUp(true);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  EXPECT_EQ(error, "");
  // Only the CPUs that succeeded, in CPU order; the failed CPUs hold no descriptor.
  ASSERT_EQ(profiler->getCpuProfilers().size(), static_cast<std::size_t>(succeeding));
  for (int i = 0; i < succeeding; ++i) {
    EXPECT_EQ(eventOf(profiler->getCpuProfilers()[i]).cpu, i + 1);
  }
  EXPECT_EQ(simhost::countOpenFds(), fdsBefore + succeeding);
  const std::string ringFailure =
      line("     Failed to initialise SPE on cpu 0 : Failed to mmap perf buffer: %s to fd %d\n\n",
           std::strerror(EPERM), host.eventForCpu(0)->fd);
  EXPECT_NE(stderrText.find(ringFailure), std::string::npos) << stderrText;
  if (lastFails) {
    const std::string busy = line(
        "     Failed to initialise SPE on cpu %d : Another event already has exclusive access to "
        "the PMU\n",
        configuredCpus - 1);
    EXPECT_NE(stderrText.find(busy), std::string::npos) << stderrText;
  }
}

TEST_F(ProfilerTest, SomeCpusFailingIsSilentWithoutDebug) {
  if (configuredCpus < 2) GTEST_SKIP() << "needs two CPUs";
  host.behaviour(0).openErrno = EACCES;
  auto profiler = setUp(false);
  EXPECT_TRUE(profiler->isInitialised()) << error;
  EXPECT_EQ(stderrText, "");
}

const char kNoCpu[] = "SPE monitoring could not be initialized on any cpu using hardware filter ";

struct NoCpuCase {
  const char* name;
  int firstCpuErrno;  // cpu 0
  int otherCpusErrno;
  const char* paranoid;
  const char* hwFilter;
  const char* envFilter;  // null: not defined
  std::string expected;
  int minCpus = 1;
};

// Test names show the case, not its bytes.
void PrintTo(const NoCpuCase& c, std::ostream* out) { *out << c.name; }

const NoCpuCase kNoCpuCases[] = {
    {"PermissionOnceForAllCpus", EACCES, EACCES, "3\n", "", nullptr,
     std::string(kNoCpu) +
         ":\n/proc/sys/kernel/perf_event_paranoid is > 2 : collection of user-space perf event "
         "metrics disallowed. Reduce the paranoid level to 2 or lower e.g. 'sudo sysctl -w "
         "kernel.perf_event_paranoid=2' (until next reboot) or by setting "
         "'kernel.perf_event_paranoid=2' in /etc/sysctl.conf"},
    {"DistinctTextsInByteOrder", ENODEV, EBUSY, "2\n", "", nullptr,
     std::string(kNoCpu) +
         ":\nAnother event already has exclusive access to the PMU\nEvent filter requires a "
         "feature not provided by your current hardware",
     2},
    {"SvePartialFromCaller", EINVAL, EINVAL, "2\n", "sve-partial", nullptr,
     std::string(kNoCpu) +
         "sve-partial / spe-predicate:\nEither not enough room to add event, event is not "
         "supported or event config code is invalid"},
    {"FilterFromEnvironmentNotNamed", ENOENT, ENOENT, "2\n", "", "sve-partial",
     std::string(kNoCpu) + ":\nUnsupported generic event or type code not valid"},
    {"CallerFilterOverriddenStillNamed", ENOENT, ENOENT, "2\n", "mispredict", "tlb-walk",
     std::string(kNoCpu) + "mispredict:\nUnsupported generic event or type code not valid"},
};

class NoCpuTest : public ProfilerTest, public ::testing::WithParamInterface<NoCpuCase> {};

TEST_P(NoCpuTest, FailsWithDistinctReasons) {
  const NoCpuCase& c = GetParam();
  if (configuredCpus < c.minCpus) GTEST_SKIP() << "needs " << c.minCpus << " CPUs";
  CpuBehaviour other;
  other.openErrno = c.otherCpusErrno;
  host.setAllCpus(configuredCpus, other);
  host.behaviour(0).openErrno = c.firstCpuErrno;
  host.writeFile("perf_event_paranoid", c.paranoid);
  if (c.envFilter != nullptr) environment.set("ORVEX_SAMPLER_SPE_HW_FILTER", c.envFilter);
  const int timersBefore = simhost::countProcessTimers();
  auto profiler = setUp(false, c.hwFilter);
  EXPECT_EQ(error, c.expected);
  EXPECT_FALSE(profiler->isInitialised());
  EXPECT_TRUE(profiler->getCpuProfilers().empty());
  EXPECT_EQ(profiler->getSpeBuffer(), nullptr);
  EXPECT_EQ(simhost::countProcessTimers(), timersBefore);
  // An EINVAL might be a kernel without inherit_thread: each such CPU is tried once more.
  const auto opens = [](int err) { return err == EINVAL ? 2 : 1; };
  EXPECT_EQ(host.openCalls(),
            opens(c.firstCpuErrno) + (configuredCpus - 1) * opens(c.otherCpusErrno));
}

INSTANTIATE_TEST_SUITE_P(SetUp, NoCpuTest, ::testing::ValuesIn(kNoCpuCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Hosts with several SPE units: which unit each CPU is opened on, with that unit's type and
// the configuration words of its own format fields.
enum class Cpus { Even, Odd, First, AllButFirst };

bool holds(Cpus cpus, int cpu) {
  switch (cpus) {
    case Cpus::Even: return cpu % 2 == 0;
    case Cpus::Odd: return cpu % 2 == 1;
    case Cpus::First: return cpu == 0;
    case Cpus::AllButFirst: return cpu != 0;
  }
  return false;
}

struct UnitLayout {
  int index;
  int type;
  Cpus cpus;
  // The words set-up must compose for this unit's CPUs.
  PerfConfig words;
  // Format files replaced (null contents: removed), and whether the cpumask stays published.
  std::vector<std::pair<const char*, const char*>> formatFiles = {};
  bool cpumaskFile = true;
};

struct UnitsCase {
  const char* name;
  std::vector<UnitLayout> units;
  const char* hwFilter;
  // The index of the unit cpu must be opened on; -1: none serves it.
  int (*unitOf)(int cpu);
  // A debug line set-up must print ("{root}" stands for the host's tree), or "".
  std::string debugLine = "";
  std::vector<std::pair<std::string, std::string>> environment = {};
};

void PrintTo(const UnitsCase& c, std::ostream* out) { *out << c.name; }

const PerfConfig kJitter{0x10000, 0, 0};

const UnitsCase kUnitsCases[] = {
    {"TwoUnitsDisjointCpumasks",
     {{0, 8, Cpus::Even, kJitter}, {1, 9, Cpus::Odd, kJitter}},
     "",
     [](int cpu) { return cpu % 2; }},
    {"DifferingFormatFields",
     {{0, 8, Cpus::Even, {0x10000, 0x8, 0}},
      {1, 9, Cpus::Odd, {0x20, 0, 0x8},
       {{"jitter", "config:5\n"}, {"event_filter", "config2:0-63\n"}}}},
     "llc-miss",
     [](int cpu) { return cpu % 2; }},
    {"GapInTheNumbering",
     {{0, 8, Cpus::First, kJitter}, {2, 10, Cpus::AllButFirst, kJitter}},
     "",
     [](int cpu) { return cpu == 0 ? 0 : 2; }},
    {"UnitWithoutCpumaskServesTheRest",
     {{0, 8, Cpus::First, kJitter}, {1, 9, Cpus::AllButFirst, kJitter, {}, false}},
     "",
     [](int cpu) { return cpu == 0 ? 0 : 1; }},
    {"CpuNoUnitServes",
     {{0, 8, Cpus::AllButFirst, kJitter}},
     "",
     [](int cpu) { return cpu == 0 ? -1 : 0; },
     "   * No SPE unit serves cpu 0\n"},
    {"UnreadableUnitLeftOut",
     {{0, 8, Cpus::Even, kJitter, {{"jitter", nullptr}}}, {1, 9, Cpus::Odd, kJitter}},
     "",
     [](int cpu) { return cpu % 2 == 1 ? 1 : -1; },
     "Not using {root}/devices/arm_spe_0: Unable to open file "
     "'{root}/devices/arm_spe_0/format/jitter' for reading\n"},
    // Every unit gets the operation and latency filters, each in the bits its files name.
    {"FiltersOnEveryUnit",
     {{0, 8, Cpus::Even, {0x200010000, 0x20, 300}},
      {1, 9, Cpus::Odd, {uint64_t{1} << 40 | 0x10000, 0x20, 300 << 4},
       {{"load_filter", "config:40\n"}, {"min_latency", "config2:4-15\n"}}}},
     "",
     [](int cpu) { return cpu % 2; },
     "SPE minimum latency set to 300 cycles by ORVEX_SAMPLER_SPE_MIN_LATENCY\n",
     {{"ORVEX_SAMPLER_SPE_OPERATION_FILTER", "load"},
      {"ORVEX_SAMPLER_SPE_MIN_LATENCY", "300"},
      {"ORVEX_SAMPLER_SPE_HW_FILTER", "tlb-walk"}}},
};

class UnitsTest : public ProfilerTest, public ::testing::WithParamInterface<UnitsCase> {};

TEST_P(UnitsTest, EachCpuOnItsOwnUnit) {
  const UnitsCase& c = GetParam();
  if (configuredCpus < 2) GTEST_SKIP() << "needs two CPUs";
  host.removeUnit(0);
  for (const UnitLayout& unit : c.units) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < configuredCpus; ++cpu) {
      if (holds(unit.cpus, cpu)) cpus.push_back(cpu);
    }
    host.publishUnit(unit.index, unit.type, cpus);
    const std::string directory = "devices/arm_spe_" + std::to_string(unit.index);
    for (const auto& [field, contents] : unit.formatFiles) {
      if (contents == nullptr) {
        host.removeFile(directory + "/format/" + field);
      } else {
        host.writeFile(directory + "/format/" + field, contents);
      }
    }
    if (!unit.cpumaskFile) host.removeFile(directory + "/cpumask");
  }
  for (const auto& [name, value] : c.environment) environment.set(name, value);
  auto profiler = setUp(true, c.hwFilter);
  ASSERT_TRUE(profiler->isInitialised()) << error;

  // Each CPU is tried once, on its own unit; a CPU no unit serves is not tried at all.
  int served = 0;
  for (int cpu = 0; cpu < configuredCpus; ++cpu) {
    const simhost::SimEvent* event = host.eventForCpu(cpu);
    const int index = c.unitOf(cpu);
    const std::string initialising = line("   * Initialising SPE monitoring for cpu %d ", cpu);
    if (index < 0) {
      EXPECT_EQ(event, nullptr) << "cpu " << cpu;
      EXPECT_EQ(stderrText.find(initialising), std::string::npos) << stderrText;
      continue;
    }
    ++served;
    ASSERT_NE(event, nullptr) << "cpu " << cpu << "\n" << stderrText;
    const UnitLayout* unit = nullptr;
    for (const UnitLayout& candidate : c.units) {
      if (candidate.index == index) unit = &candidate;
    }
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(event->attr.type, uint32_t(unit->type)) << "cpu " << cpu;
    EXPECT_EQ(event->attr.config, unit->words.config) << "cpu " << cpu;
    EXPECT_EQ(event->attr.config1, unit->words.config1) << "cpu " << cpu;
    EXPECT_EQ(event->attr.config2, unit->words.config2) << "cpu " << cpu;
    const std::string named =
        line("   * Initialising SPE monitoring for cpu %d on arm_spe_%d with type=%d config=%d "
             "period=%d\n",
             cpu, index, unit->type, int(unit->words.config),
             int(profiler->getSamplingInterval()));
    EXPECT_NE(stderrText.find(named), std::string::npos) << named << stderrText;
  }
  EXPECT_EQ(host.openCalls(), served);
  EXPECT_EQ(profiler->getCpuProfilers().size(), size_t(served));
  if (!c.debugLine.empty()) {
    std::string expected = line("%s", c.debugLine.c_str());
    for (std::size_t at; (at = expected.find("{root}")) != std::string::npos;) {
      expected.replace(at, 6, host.root());
    }
    const std::size_t first = stderrText.find(expected);
    EXPECT_NE(first, std::string::npos) << expected << stderrText;
    EXPECT_EQ(stderrText.find(expected, first + 1), std::string::npos) << "printed once";
  }
}

INSTANTIATE_TEST_SUITE_P(SetUp, UnitsTest, ::testing::ValuesIn(kUnitsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The single-unit verdicts keep their texts whatever units a host has: no usable unit names
// arm_spe_0; units that open no CPU give the no-CPU text.
struct UnusableCase {
  const char* name;
  void (*arrange)(SimHost& host, int cpus);
  bool noDirectoryText;
  std::string noCpuReasons;
};

void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

const UnusableCase kUnusableCases[] = {
    {"OnlyUnitUnreadable",
     [](SimHost& host, int) { host.removeFile("devices/arm_spe_0/format/jitter"); }, true, ""},
    {"NoUnitAtAll", [](SimHost& host, int) { host.removeUnit(0); }, true, ""},
    {"OnlyAnUnreadableLaterUnit",
     [](SimHost& host, int) {
       host.removeUnit(0);
       host.publishUnit(1, 9, {0});
       host.removeFile("devices/arm_spe_1/type");
     },
     true, ""},
    {"EveryUnitUnreadable",
     [](SimHost& host, int) {
       host.publishUnit(1, 9, {0});
       host.removeFile("devices/arm_spe_0/format/jitter");
       host.writeFile("devices/arm_spe_1/cpumask", "zero\n");
     },
     true, ""},
    {"NoConfiguredCpuServed",
     [](SimHost& host, int) { host.writeFile("devices/arm_spe_0/cpumask", "100000\n"); }, false,
     ""},
    {"EveryCpuRefusedOnBothUnits",
     [](SimHost& host, int cpus) {
       host.publishUnit(0, 8, {0});
       std::vector<int> rest;
       for (int cpu = 1; cpu < cpus; ++cpu) rest.push_back(cpu);
       host.publishUnit(1, 9, rest);
       host.setAllCpus(cpus, CpuBehaviour{EBUSY});
     },
     false, ":\nAnother event already has exclusive access to the PMU"},
};

class UnusableUnitsTest : public ProfilerTest,
                          public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableUnitsTest, KeepsTheSingleUnitTexts) {
  const UnusableCase& c = GetParam();
  c.arrange(host, configuredCpus);
  auto profiler = setUp(false);
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  const std::string expected =
      c.noDirectoryText
          ? "No " + host.devicesDirectory() + "/arm_spe_0 directory exists.\nCurrent hardware "
                "and/or Linux kernel (" + name.release +
                ") does not support SPE\nSPE requires hardware implementing Armv8.2 and a Linux "
                "kernel 4.16 - 4.19 or > 5.1-RC5"
          : kNoCpu + c.noCpuReasons;
  EXPECT_EQ(error, expected);
  EXPECT_FALSE(profiler->isInitialised());
  EXPECT_EQ(stderrText, "");
  // Without a usable unit nothing is opened.
  if (c.noDirectoryText) {
    EXPECT_EQ(host.openCalls(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(SetUp, UnusableUnitsTest, ::testing::ValuesIn(kUnusableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilerTest, TimerThatCannotBeCreatedFailsSetUp) {
  const int fdsBefore = simhost::countOpenFds();
  const int timersBefore = simhost::countProcessTimers();
  // No thread has this id, so the kernel refuses a timer that signals it.
  auto profiler = setUp(false, "", 0x3fffffff);
  EXPECT_EQ(error, "Failed to create the SPE polling timer for thread 1073741823: " +
                       std::string(std::strerror(EINVAL)) + "\n");
  EXPECT_FALSE(profiler->isInitialised());
  EXPECT_TRUE(profiler->getCpuProfilers().empty());
  EXPECT_EQ(profiler->getSpeBuffer(), nullptr);
  EXPECT_EQ(simhost::countOpenFds(), fdsBefore);
  EXPECT_EQ(simhost::countProcessTimers(), timersBefore);
}

struct StartFailureCase {
  const char* name;
  bool lastCpu;
  bool reset;
  int error;
};

void PrintTo(const StartFailureCase& c, std::ostream* out) { *out << c.name; }

const StartFailureCase kStartFailures[] = {
    {"ResetOfFirstCpu", false, true, EIO},
    {"EnableOfFirstCpu", false, false, EBUSY},
    {"EnableOfLastCpu", true, false, EINVAL},
};

class StartFailureTest : public ProfilerTest,
                         public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, StopsAtFailingCpu) {
  const StartFailureCase& c = GetParam();
  if (configuredCpus < 2) GTEST_SKIP() << "needs two CPUs";
  const int failing = c.lastCpu ? configuredCpus - 1 : 0;
  (c.reset ? host.behaviour(failing).resetErrno : host.behaviour(failing).enableErrno) = c.error;
  auto profiler = setUp(false);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  EXPECT_FALSE(profiler->start(&error));
  const int fd = profiler->getCpuProfilers()[failing].fd();
  EXPECT_EQ(error, std::string(c.reset ? "Failed to ioctl (reset): " : "Failed to ioctl (enable): ") +
                       std::strerror(c.error) + " fd " + std::to_string(fd) + "\n");
  // The CPUs before stay started, the failing one got as far as it could, later ones nothing.
  std::vector<std::pair<int, unsigned long>> expected;
  for (int cpu = 0; cpu <= failing; ++cpu) {
    const int cpuFd = profiler->getCpuProfilers()[cpu].fd();
    expected.emplace_back(cpuFd, PERF_EVENT_IOC_RESET);
    if (cpu < failing || !c.reset) expected.emplace_back(cpuFd, PERF_EVENT_IOC_ENABLE);
  }
  EXPECT_EQ(host.ioctls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Start, StartFailureTest, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Settings that fail set-up, in the order set-up meets them, and values that pass. "{root}"
// stands for the simulated host's tree.
struct SettingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string error;
  bool mlockFileMissing = false;
  const char* removedFile = nullptr;  // under the host's tree
};

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

const std::string kPerfPages = " should be a size in pages and be 1 + a power of 2 (e.g. 3, 5, 9, 17 ...)";
const std::string kAuxPages = " should be a size in pages and be a power of 2 (e.g. 1, 2, 4, 8 etc)";
const std::string kFilters =
    ", expected one of 'tlb-walk', 'mispredict', 'l1d-refill', 'llc-miss', 'sve-partial', "
    "'sve-empty'";
const std::string kOperations =
    " should be a comma-separated list of 'load', 'store' and 'branch': ";
const std::string kCycles = " should be a number of cycles in decimal digits: ";
const std::string kMaxCycles =
    " should be at most 4095 cycles, the largest min_latency of {root}/devices/arm_spe_0: ";

const SettingCase kSettingCases[] = {
    {"PerfPagesFour", {{"KYL_SAMPLER_SPE_PERF_BUFFER_SIZE", "4"}}, "KYL_SAMPLER_SPE_PERF_BUFFER_SIZE" + kPerfPages},
    {"PerfPagesOne", {{"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "1"}}, "ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE" + kPerfPages},
    {"PerfPagesZero", {{"QEB_SAMPLER_SPE_PERF_BUFFER_SIZE", "0"}}, "QEB_SAMPLER_SPE_PERF_BUFFER_SIZE" + kPerfPages},
    {"PerfPagesNoDigits", {{"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "many"}}, "ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE" + kPerfPages},
    {"PerfPagesNegative", {{"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "-3"}}, "ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE" + kPerfPages},
    {"PerfPagesWrapTo32Bits", {{"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "4294967299"}}, ""},
    {"PerfPagesTwo", {{"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "2"}}, ""},
    {"PerfPagesFive", {{"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", " 5"}}, ""},
    {"PerfPagesNine", {{"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "9 pages"}}, ""},
    {"EmptyValueTakesPrecedence",
     {{"VESPORA_SAMPLER_SPE_PERF_BUFFER_SIZE", ""}, {"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "3"}},
     "VESPORA_SAMPLER_SPE_PERF_BUFFER_SIZE" + kPerfPages},
    {"AuxPagesZero", {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "0"}}, "ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE" + kAuxPages},
    {"AuxPagesThree", {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "3"}}, "ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE" + kAuxPages},
    // The SPE driver refuses an AUX area of one page, so set-up says so before opening.
    {"AuxPagesOne", {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "1"}},
     "ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE should be at least 2 pages: the SPE driver refuses an AUX "
     "buffer of 1 page"},
    {"AuxPagesTwo", {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "2"}}, ""},
    {"FilterCaseSensitive", {{"ORVEX_SAMPLER_SPE_HW_FILTER", "LLC-MISS"}},
     "SPE filtering set to an invalid value: LLC-MISS" + kFilters},
    {"FilterBeforeBufferSizes",
     {{"ORVEX_SAMPLER_SPE_HW_FILTER", "bogus"}, {"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "4"}},
     "SPE filtering set to an invalid value: bogus" + kFilters},
    {"PerfBeforeAux",
     {{"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "4"}, {"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "3"}},
     "ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE" + kPerfPages},
    {"OperationUnknown", {{"ORVEX_SAMPLER_SPE_OPERATION_FILTER", "load,stores"}},
     "ORVEX_SAMPLER_SPE_OPERATION_FILTER" + kOperations + "'stores' is not one of them"},
    {"OperationCaseSensitive", {{"VESPORA_SAMPLER_SPE_OPERATION_FILTER", "Branch"}},
     "VESPORA_SAMPLER_SPE_OPERATION_FILTER" + kOperations + "'Branch' is not one of them"},
    {"OperationEmptyName", {{"ORVEX_SAMPLER_SPE_OPERATION_FILTER", "store,"}},
     "ORVEX_SAMPLER_SPE_OPERATION_FILTER" + kOperations + "'' is not one of them"},
    {"OperationsAfterHardwareFilter",
     {{"ORVEX_SAMPLER_SPE_HW_FILTER", "bogus"}, {"ORVEX_SAMPLER_SPE_OPERATION_FILTER", "x"}},
     "SPE filtering set to an invalid value: bogus" + kFilters},
    {"OperationsBeforeLatency",
     {{"ORVEX_SAMPLER_SPE_OPERATION_FILTER", "x"}, {"ORVEX_SAMPLER_SPE_MIN_LATENCY", "y"}},
     "ORVEX_SAMPLER_SPE_OPERATION_FILTER" + kOperations + "'x' is not one of them"},
    {"LatencyBeforeBufferSizes",
     {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "y"}, {"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "4"}},
     "ORVEX_SAMPLER_SPE_MIN_LATENCY" + kCycles + "'y' is not one"},
    {"LatencyNotANumber", {{"QEB_SAMPLER_SPE_MIN_LATENCY", "slow"}},
     "QEB_SAMPLER_SPE_MIN_LATENCY" + kCycles + "'slow' is not one"},
    {"LatencyNegative", {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "-1"}},
     "ORVEX_SAMPLER_SPE_MIN_LATENCY" + kCycles + "'-1' is not one"},
    {"LatencyWithUnit", {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "64 cycles"}},
     "ORVEX_SAMPLER_SPE_MIN_LATENCY" + kCycles + "'64 cycles' is not one"},
    {"LatencyAboveTheField", {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "4096"}},
     "ORVEX_SAMPLER_SPE_MIN_LATENCY" + kMaxCycles + "'4096' is too large"},
    {"LatencyBeyond64Bits", {{"KYL_SAMPLER_SPE_MIN_LATENCY", " 99999999999999999999999"}},
     "KYL_SAMPLER_SPE_MIN_LATENCY" + kMaxCycles + "'99999999999999999999999' is too large"},
    {"LatencyAtTheFieldMaximum", {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "4095"}}, ""},
    {"LatencyWithoutTheField", {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "1"}},
     "ORVEX_SAMPLER_SPE_MIN_LATENCY needs the format field min_latency, which "
     "{root}/devices/arm_spe_0 does not publish: that SPE unit cannot filter samples by latency",
     false, "devices/arm_spe_0/format/min_latency"},
    // No minimum asks nothing of the unit.
    {"LatencyZeroWithoutTheField", {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "0"}}, "", false,
     "devices/arm_spe_0/format/min_latency"},
    {"MlockBudgetUnreadable", {}, "Unable to open file {root}/perf_event_mlock_kb for reading", true},
    // The ring takes what the given AUX area leaves of the budget; without the file it keeps
    // three pages and set-up goes on, as it did before the ring was sized from the file.
    {"MlockBudgetUnreadableWithAuxSize", {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "8"}}, "", true},
    {"MlockBudgetNotReadWithBothSizes",
     {{"ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "8"}, {"ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "3"}},
     "", true},
};

class SettingTest : public ProfilerTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingTest, ValidatesSetting) {
  const SettingCase& c = GetParam();
  for (const auto& [name, value] : c.environment) environment.set(name, value);
  if (c.mlockFileMissing) host.removeFile("perf_event_mlock_kb");
  if (c.removedFile != nullptr) host.removeFile(c.removedFile);
  auto profiler = setUp(false);
  std::string expected = c.error;
  const std::size_t at = expected.find("{root}");
  if (at != std::string::npos) expected.replace(at, 6, host.root());
  EXPECT_EQ(error, expected);
  EXPECT_EQ(profiler->isInitialised(), expected.empty());
  if (!expected.empty()) {
    EXPECT_EQ(host.openCalls(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingTest, ::testing::ValuesIn(kSettingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilerTest, GivenAuxSizeWithoutTheAllowanceKeepsAThreePageRing) {
  environment.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "8");
  host.removeFile("perf_event_mlock_kb");
  auto profiler = setUp(true);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  EXPECT_EQ(profiler->getPerfBufferPages(), 3);
  EXPECT_EQ(profiler->getAuxBufferPages(), 8);
  const std::string said = "Unable to open file " + host.root() +
                           "/perf_event_mlock_kb for reading: the SPE perf buffer keeps 3 pages\n";
  EXPECT_NE(stderrText.find(said), std::string::npos) << stderrText;
}

TEST_F(ProfilerTest, SizesWhoseBytesLeave32BitsAreRejected) {
  if (kPage != 4096) GTEST_SKIP() << "the texts name 4 KiB pages";
  environment.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "524289");
  auto perf = setUp(false);
  EXPECT_EQ(error, "ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE should be a size in pages and be at most "
                   "262145 pages (1048580 KiB) with 4096-byte pages, so that the buffer's size in "
                   "bytes stays below 2 GiB");
  environment.unset("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE");
  environment.set("QEB_SAMPLER_SPE_AUX_BUFFER_SIZE", "1048576");
  auto aux = setUp(false);
  EXPECT_EQ(error, "QEB_SAMPLER_SPE_AUX_BUFFER_SIZE should be a size in pages and be at most "
                   "262144 pages (1048576 KiB) with 4096-byte pages, so that the buffer's size in "
                   "bytes stays below 2 GiB");
  EXPECT_EQ(host.openCalls(), 0);
}

// The hardware filter: where it comes from, the event filter it places in config1 (the word
// the published event_filter format names), the interval and the metrics counted.
struct FilterCase {
  const char* name;
  const char* environmentFilter;  // null: not defined
  const char* callerFilter;
  uint64_t config1;
  uint64_t interval;
  // llc-miss, l1d-refill, branch-mispredict, tlb-walk, sve-partial, sve-empty
  std::vector<bool> counts;
  std::string debugLine;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

const FilterCase kFilterCases[] = {
    {"None", nullptr, "", 0, 500000, {1, 1, 1, 1, 1, 1}, "SPE hardware filtering is disabled, no filter specified\n"},
    {"TlbWalk", "tlb-walk", "", 0x20, 2048, {0, 0, 0, 1, 0, 0}, "SPE hardware filtering set to 'tlb-walk' by ORVEX_SAMPLER_SPE_HW_FILTER\n"},
    {"Mispredict", "mispredict", "", 0x80, 2048, {0, 0, 1, 0, 0, 0}, ""},
    {"L1dRefill", "l1d-refill", "", 0x8, 2048, {1, 1, 0, 0, 0, 0}, ""},
    {"LlcMiss", "llc-miss", "", 0x8, 2048, {1, 0, 0, 0, 0, 0}, ""},
    {"SvePartial", "sve-partial", "", 0x20000, 2048, {0, 0, 0, 0, 1, 1}, ""},
    {"SveEmpty", "sve-empty", "", 0x40000, 2048, {0, 0, 0, 0, 0, 1}, ""},
    {"FromCaller", nullptr, "mispredict", 0x80, 2048, {0, 0, 1, 0, 0, 0}, "SPE hardware filtering set to 'mispredict' by frontend\n"},
    {"EnvironmentOverridesCaller", "tlb-walk", "mispredict", 0x20, 2048, {0, 0, 0, 1, 0, 0}, ""},
    {"DefinedEmptyMeansNone", "", "mispredict", 0, 500000, {1, 1, 1, 1, 1, 1},
     "SPE hardware filtering set to '' by ORVEX_SAMPLER_SPE_HW_FILTER\n"},
};

class FilterTest : public ProfilerTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, SelectsEventFilterAndMetrics) {
  const FilterCase& c = GetParam();
  if (c.environmentFilter != nullptr) environment.set("ORVEX_SAMPLER_SPE_HW_FILTER", c.environmentFilter);
  auto profiler = setUp(true, c.callerFilter);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  const perf_event_attr& attr = eventOf(profiler->getCpuProfilers()[0]).attr;
  EXPECT_EQ(attr.config, 0x10000u);
  EXPECT_EQ(attr.config1, c.config1);
  EXPECT_EQ(attr.sample_period, c.interval);
  EXPECT_EQ(profiler->getSamplingInterval(), c.interval);
  const std::vector<bool> counts = {profiler->getCountLlcMiss(),  profiler->getCountL1dRefill(),
                                    profiler->getCountBranchMispredict(), profiler->getCountTlbWalk(),
                                    profiler->getCountSvePartial(), profiler->getCountSveEmpty()};
  EXPECT_EQ(counts, c.counts);
  EXPECT_FALSE(profiler->getCountAllIssued());
  if (!c.debugLine.empty()) {
    EXPECT_EQ(stderrText.rfind(line("%s", c.debugLine.c_str()), 0), 0u) << stderrText;
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, FilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The operation and latency filters beside the hardware filter: the words of every CPU's
// event as the published format files place them (load_filter config:33, store_filter
// config:34, branch_filter config:32, min_latency config2:0-11), what the profiler keeps, and
// the debug lines.
struct SampleFilterCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  PerfConfig words;
  uint32_t operationFilter;
  uint64_t minLatency;
  std::vector<std::string> debugLines;
  // llc-miss, l1d-refill, branch-mispredict, tlb-walk, sve-partial, sve-empty
  std::vector<bool> counts = {1, 1, 1, 1, 1, 1};
};

void PrintTo(const SampleFilterCase& c, std::ostream* out) { *out << c.name; }

const SampleFilterCase kSampleFilterCases[] = {
    {"Unset", {}, {0x10000, 0, 0}, 0, 0, {}},
    {"Loads",
     {{"ORVEX_SAMPLER_SPE_OPERATION_FILTER", "load"}},
     {0x200010000, 0, 0},
     kOperationFilterLoad,
     0,
     {"SPE operation filter set to 'load' by ORVEX_SAMPLER_SPE_OPERATION_FILTER\n"}},
    {"StoresAndBranches",
     {{"KYL_SAMPLER_SPE_OPERATION_FILTER", "store, branch"}},
     {0x500010000, 0, 0},
     kOperationFilterStore | kOperationFilterBranch,
     0,
     {"SPE operation filter set to 'store,branch' by KYL_SAMPLER_SPE_OPERATION_FILTER\n"}},
    {"EmptyOperationsIsNone",
     {{"ORVEX_SAMPLER_SPE_OPERATION_FILTER", ""}},
     {0x10000, 0, 0},
     0,
     0,
     {"SPE operation filter set to '' by ORVEX_SAMPLER_SPE_OPERATION_FILTER\n"}},
    {"MinLatency",
     {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "200"}},
     {0x10000, 0, 200},
     0,
     200,
     {"SPE minimum latency set to 200 cycles by ORVEX_SAMPLER_SPE_MIN_LATENCY\n"}},
    {"MinLatencyZero",
     {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "0"}},
     {0x10000, 0, 0},
     0,
     0,
     {"SPE minimum latency set to 0 cycles by ORVEX_SAMPLER_SPE_MIN_LATENCY\n"}},
    {"AllBesideHardwareFilter",
     {{"ORVEX_SAMPLER_SPE_HW_FILTER", "l1d-refill"},
      {"ORVEX_SAMPLER_SPE_OPERATION_FILTER", "branch,store,load"},
      {"QEB_SAMPLER_SPE_MIN_LATENCY", "4095"}},
     {0x700010000, 0x8, 0xfff},
     7,
     4095,
     {"SPE hardware filtering set to 'l1d-refill' by ORVEX_SAMPLER_SPE_HW_FILTER\n",
      "SPE operation filter set to 'load,store,branch' by ORVEX_SAMPLER_SPE_OPERATION_FILTER\n",
      "SPE minimum latency set to 4095 cycles by QEB_SAMPLER_SPE_MIN_LATENCY\n"},
     {1, 1, 0, 0, 0, 0}},
};

class SampleFilterTest : public ProfilerTest,
                         public ::testing::WithParamInterface<SampleFilterCase> {};

TEST_P(SampleFilterTest, PlacedInEveryCpusWords) {
  const SampleFilterCase& c = GetParam();
  for (const auto& [name, value] : c.environment) environment.set(name, value);
  auto profiler = setUp(true);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  ASSERT_FALSE(profiler->getCpuProfilers().empty());
  for (const SPECpuProfiler& cpuProfiler : profiler->getCpuProfilers()) {
    const perf_event_attr& attr = eventOf(cpuProfiler).attr;
    EXPECT_EQ(attr.config, c.words.config) << "cpu " << cpuProfiler.cpu();
    EXPECT_EQ(attr.config1, c.words.config1) << "cpu " << cpuProfiler.cpu();
    EXPECT_EQ(attr.config2, c.words.config2) << "cpu " << cpuProfiler.cpu();
  }
  EXPECT_EQ(profiler->getOperationFilter(), c.operationFilter);
  EXPECT_EQ(profiler->getMinLatency(), c.minLatency);
  const std::vector<bool> counts = {profiler->getCountLlcMiss(),  profiler->getCountL1dRefill(),
                                    profiler->getCountBranchMispredict(), profiler->getCountTlbWalk(),
                                    profiler->getCountSvePartial(), profiler->getCountSveEmpty()};
  EXPECT_EQ(counts, c.counts);
  // Each line once, in order, before the buffer sizes are settled.
  std::size_t after = 0;
  for (const std::string& expected : c.debugLines) {
    const std::size_t at = stderrText.find(line("%s", expected.c_str()), after);
    ASSERT_NE(at, std::string::npos) << expected << stderrText;
    after = at + 1;
  }
  const std::size_t sizes = stderrText.find(line("SPE perf buffer size"));
  EXPECT_LT(after, sizes) << stderrText;
  for (const char* lead : {"SPE operation filter", "SPE minimum latency"}) {
    const std::size_t first = stderrText.find(lead);
    if (first != std::string::npos) {
      EXPECT_EQ(stderrText.find(lead, first + 1), std::string::npos) << "once, not per unit";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, SampleFilterTest, ::testing::ValuesIn(kSampleFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On a host with several units each must be able to filter as asked: the first that cannot
// fails set-up, named, before any event is opened.
struct UnitFilterCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::pair<const char*, const char*>> secondUnitFiles;  // null contents: removed
  std::string error;  // "{root}" stands for the host's tree
};

void PrintTo(const UnitFilterCase& c, std::ostream* out) { *out << c.name; }

const UnitFilterCase kUnitFilterCases[] = {
    {"SecondUnitWithoutMinLatency",
     {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "10"}},
     {{"min_latency", nullptr}},
     "ORVEX_SAMPLER_SPE_MIN_LATENCY needs the format field min_latency, which "
     "{root}/devices/arm_spe_1 does not publish: that SPE unit cannot filter samples by latency"},
    {"SecondUnitNarrowerField",
     {{"ORVEX_SAMPLER_SPE_MIN_LATENCY", "1000"}},
     {{"min_latency", "config2:0-7\n"}},
     "ORVEX_SAMPLER_SPE_MIN_LATENCY should be at most 255 cycles, the largest min_latency of "
     "{root}/devices/arm_spe_1: '1000' is too large"},
};

class UnitFilterTest : public ProfilerTest, public ::testing::WithParamInterface<UnitFilterCase> {};

TEST_P(UnitFilterTest, EveryUnitMustFilter) {
  const UnitFilterCase& c = GetParam();
  host.publishUnit(1, 9, {0});
  for (const auto& [field, contents] : c.secondUnitFiles) {
    const std::string path = std::string("devices/arm_spe_1/format/") + field;
    if (contents == nullptr) {
      host.removeFile(path);
    } else {
      host.writeFile(path, contents);
    }
  }
  for (const auto& [name, value] : c.environment) environment.set(name, value);
  auto profiler = setUp(false);
  std::string expected = c.error;
  for (std::size_t at; (at = expected.find("{root}")) != std::string::npos;) {
    expected.replace(at, 6, host.root());
  }
  EXPECT_EQ(error, expected);
  EXPECT_FALSE(profiler->isInitialised());
  EXPECT_EQ(host.openCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Filters, UnitFilterTest, ::testing::ValuesIn(kUnitFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilerTest, FirstPrefixWinsAndIsNamed) {
  environment.set("QEB_SAMPLER_SPE_INTERVAL", "1234");
  environment.set("ORVEX_SAMPLER_SPE_INTERVAL", "99");
  environment.set("VESPORA_SAMPLER_SPE_PERF_BUFFER_SIZE", "5");
  environment.set("VESPORA_SAMPLER_SPE_AUX_BUFFER_SIZE", "4");
  environment.set("VESPORA_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
  auto profiler = setUp(true);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  EXPECT_EQ(profiler->getSamplingInterval(), 1234u);
  EXPECT_TRUE(profiler->getCountAllIssued());
  EXPECT_NE(stderrText.find(line("SPE sampling interval set to 1234 instructions (1 K) by QEB_SAMPLER_SPE_INTERVAL\n")),
            std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find(line("SPE perf buffer size set to 5 pages (%d KiB), %d pages in total (%d KiB), by "
                                 "VESPORA_SAMPLER_SPE_PERF_BUFFER_SIZE\n",
                                 5 * kPage / 1024, 5 * onlineCpus, 5 * onlineCpus * kPage / 1024)),
            std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find(line("SPE AUX buffer size set to 4 pages per core (%d KiB), %d pages in total (%d "
                                 "KiB), by VESPORA_SAMPLER_SPE_AUX_BUFFER_SIZE\n",
                                 4 * kPage / 1024, 4 * onlineCpus, 4 * onlineCpus * kPage / 1024)),
            std::string::npos) << stderrText;
  EXPECT_EQ(stderrText.find("perf_event_mlock_kb"), std::string::npos);
  EXPECT_EQ(eventOf(profiler->getCpuProfilers()[0]).attr.aux_watermark,
            static_cast<uint32_t>(4 * kPage / 3));
}

TEST_F(ProfilerTest, ProcessingIntervalInStartLine) {
  environment.set("KYL_SAMPLER_SPE_PROCESSING_INTERVAL", "2500");
  auto profiler = setUp(true);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  FdCapture capture(2);
  EXPECT_TRUE(profiler->start(&error)) << error;
  EXPECT_EQ(capture.release(),
            line("Starting SPE monitoring on %d logical cores, polling buffers every 2 s 500000000 ns\n",
                 configuredCpus));
}

}  // namespace
}  // namespace vespora
