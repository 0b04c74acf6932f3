// The check flow of spe-probe, run in the test process against the simulated host.
#include <pthread.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe-probe/probe.h"
#include "spe/perfevent.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using simhost::FdCapture;

const char kUsage[] =
    "Tovrin Orvex - 25.1.1\n"
    "Copyright (C) 2025 Tovrin Ltd. All rights reserved.\n"
    "\n"
    "Checks for whether SPE profiling is supported on the host system\n"
    "\n"
    "Usage: spe-probe [OPTION...]\n"
    "\n"
    "Options:\n"
    "  -d, --debug           Display detailed information intended for diagnostics and debugging\n"
    "  -h, --include-hv      Attempt to include hypervisor instructions\n"
    "  -k, --include-kernel  Attempt to include kernel instructions\n"
    "  -?, --help            Display this help and exit\n"
    "\n";

class ProbeFlowTest : public ::testing::Test {
 protected:
  int run(const std::vector<const char*>& arguments) {
    std::vector<std::string> storage = {"spe-probe"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    FdCapture err(2);
    FdCapture out(1);
    const int status = runSpeProbe(static_cast<int>(storage.size()), argv.data());
    stdoutText = out.release();
    stderrText = err.release();
    return status;
  }

  simhost::ScopedEnvironment environment;
  simhost::ScopedSignalIgnore ignoreTimer{SIGPROF};
  simhost::SimHost host;
  std::string stdoutText, stderrText;
};

TEST_F(ProbeFlowTest, Success) {
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(stdoutText, "SPE profiling test successful!\n");
  EXPECT_EQ(stderrText, "");
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGPROF)) << "the caller's signal mask is given back";
  // The events exclude kernel and hypervisor unless asked to include them.
  ASSERT_FALSE(host.events().empty());
  EXPECT_EQ(host.events()[0].attr.exclude_kernel, 1u);
  EXPECT_EQ(host.events()[0].attr.exclude_hv, 1u);
}

TEST_F(ProbeFlowTest, DebugLinesBeforeVerdict) {
  EXPECT_EQ(run({"--debug"}), 0);
  EXPECT_EQ(stdoutText, "SPE profiling test successful!\n");
  EXPECT_EQ(stderrText.rfind("Tovrin Orvex sampler: SPE hardware filtering is disabled", 0), 0u);
  EXPECT_NE(stderrText.find("Tovrin Orvex sampler: Starting SPE monitoring on "), std::string::npos);
}

TEST_F(ProbeFlowTest, IncludeOptions) {
  EXPECT_EQ(run({"--include-hv", "ignored-argument", "--include-kernel"}), 0) << stderrText;
  ASSERT_FALSE(host.events().empty());
  EXPECT_EQ(host.events()[0].attr.exclude_kernel, 0u);
  EXPECT_EQ(host.events()[0].attr.exclude_hv, 0u);
}

struct UsageCase {
  const char* name;
  std::vector<const char*> arguments;
  const char* diagnostic;
};

// Test names show the case, not its bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

const UsageCase kUsageCases[] = {
    {"Help", {"--help"}, ""},
    {"QuestionMark", {"-?"}, ""},
    {"DebugWithHelp", {"-d", "--help"}, ""},
    {"ShortH", {"-h"}, "spe-probe: invalid option -- 'h'\n"},
    {"ShortKAfterLongOption", {"--include-hv", "-k"}, "spe-probe: invalid option -- 'k'\n"},
    {"Unknown", {"--bogus"}, "spe-probe: unrecognized option '--bogus'\n"},
};

class ProbeUsageTest : public ProbeFlowTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ProbeUsageTest, PrintsUsageWithoutSetUp) {
  EXPECT_EQ(run(GetParam().arguments), 0);
  EXPECT_EQ(stdoutText, kUsage);
  EXPECT_EQ(stderrText, GetParam().diagnostic);
  EXPECT_EQ(host.openCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, ProbeUsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeFlowTest, SetUpFailureVerdict) {
  host.removePmu();
  EXPECT_EQ(run({}), 1);
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(stdoutText, "");
  EXPECT_EQ(stderrText, "SPE profiling could not be initialized: No " + host.pmuDirectory() +
                            " directory exists.\nCurrent hardware and/or Linux kernel (" +
                            name.release +
                            ") does not support SPE\nSPE requires hardware implementing Armv8.2 "
                            "and a Linux kernel 4.16 - 4.19 or > 5.1-RC5\n");
}

TEST_F(ProbeFlowTest, StartFailureVerdictIsLastLine) {
  host.setAllCpus(get_nprocs_conf(), simhost::CpuBehaviour{0, false, false, 0, EIO});
  EXPECT_EQ(run({"-d"}), 1);
  EXPECT_EQ(stdoutText, "");
  const int fd = host.events().at(0).fd;
  const std::string verdict = "SPE profiling could not be started: Failed to ioctl (enable): " +
                              std::string(std::strerror(EIO)) + " fd " + std::to_string(fd) + "\n\n";
  ASSERT_GE(stderrText.size(), verdict.size());
  EXPECT_EQ(stderrText.substr(stderrText.size() - verdict.size()), verdict) << stderrText;
}

// Every CPU's ring mapping refused. The descriptor of a failed CPU is closed before the next
// CPU opens, so every failure names the same descriptor and users see one reason line.
TEST_F(ProbeFlowTest, NoCpuMappedVerdict) {
  host.setAllCpus(get_nprocs_conf(), simhost::CpuBehaviour{0, true, false, 0, 0});
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(stdoutText, "");
  ASSERT_FALSE(host.events().empty());
  const int fd = host.events().front().fd;
  for (const simhost::SimEvent& event : host.events()) EXPECT_EQ(event.fd, fd);
  EXPECT_EQ(stderrText,
            "SPE profiling could not be initialized: SPE monitoring could not be initialized on "
            "any cpu using hardware filter :\nFailed to mmap perf buffer: " +
                std::string(std::strerror(EPERM)) + " to fd " + std::to_string(fd) + "\n\n");
}

// The verdict counts every unit: with every CPU of arm_spe_0 refused, the CPUs of arm_spe_1
// make the check succeed.
TEST_F(ProbeFlowTest, SecondUnitAloneSucceeds) {
  const int cpus = get_nprocs_conf();
  if (cpus < 2) GTEST_SKIP() << "needs two CPUs";
  std::vector<int> rest;
  for (int cpu = 1; cpu < cpus; ++cpu) rest.push_back(cpu);
  host.publishUnit(0, 8, {0});
  host.publishUnit(1, 9, rest);
  host.behaviour(0).openErrno = EBUSY;
  EXPECT_EQ(run({}), 0) << stderrText;
  EXPECT_EQ(stdoutText, "SPE profiling test successful!\n");
  ASSERT_EQ(host.events().size(), rest.size());
  for (const simhost::SimEvent& event : host.events()) EXPECT_EQ(event.attr.type, 9u);
}

// The timer is armed before the CPUs are started, and SIGPROF ends a process by default: with
// a 1 ms interval and slow event ioctls an expiry comes before the verdict. The check keeps
// SIGPROF blocked on its thread, so it still ends with its verdict and status. Run in a child
// process, where SIGPROF has its default action.
class ProbeSignalDeathTest : public ::testing::Test {
 protected:
  static int slowIoctl(int fd, unsigned long request, unsigned long arg) {
    const timespec pause{0, 20 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
    return hostIoctl(fd, request, arg);
  }

  void SetUp() override {
    hostIoctl = perfEventIoctl;
    perfEventIoctl = &slowIoctl;
  }
  void TearDown() override { perfEventIoctl = hostIoctl; }

  static PerfEventIoctlFunction hostIoctl;
  simhost::ScopedEnvironment environment;
  simhost::SimHost host;
};

PerfEventIoctlFunction ProbeSignalDeathTest::hostIoctl = nullptr;

TEST_F(ProbeSignalDeathTest, TimerExpiryBeforeVerdictDoesNotEndTheCheck) {
  struct sigaction action;
  ASSERT_EQ(sigaction(SIGPROF, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL);
  environment.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "1");
  char name[] = "spe-probe";
  char* argv[] = {name, nullptr};
  EXPECT_EXIT(std::exit(runSpeProbe(1, argv)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vespora
