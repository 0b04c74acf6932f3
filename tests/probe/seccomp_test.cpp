// spe-probe under a real seccomp filter of the kind container runtimes install: the kernel
// answers perf_event_open through the filter with EPERM or ENOSYS, and the verdict says that a
// filter refuses the call. The SPE unit is simulated; the open and the process status are real.
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "spe/hostpaths.h"
#include "spe/perfevent.h"
#include "spe/speprofiler.h"
#include "tests/probe/seccompfilter.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

constexpr int kNoFilter = 77;

struct ChildResult {
  int status = -1;
  std::string error;
};

// Sets up a profiler in a child with the real perf_event_open and process status, under a
// filter answering filterErrno (0: no filter), and returns its error text.
ChildResult setUpInChild(int filterErrno) {
  simhost::ScopedEnvironment environment;
  simhost::SimHost host;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    perfEventOpen = &perfEventOpenSyscall;
    processStatusPath = "/proc/self/status";
    if (filterErrno != 0 && !testing::refusePerfEventOpen(filterErrno)) _exit(kNoFilter);
    std::string error;
    {
      SPEProfiler profiler(true, true, false, "", gettid(), &error);
    }
    const char* data = error.data();
    std::size_t left = error.size();
    while (left > 0) {
      const ssize_t wrote = write(pipeFds[1], data, left);
      if (wrote <= 0) _exit(1);
      data += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.error.append(buffer, got);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string filterFinding(const char* name) {
  return std::string("\nOn this host: a seccomp filter refuses perf_event_open (Seccomp: 2; the "
                     "call fails ") +
         name +
         " before the kernel sees it), as container runtimes install one: allow "
         "perf_event_open in the container's seccomp profile (docker run --security-opt "
         "seccomp=PROFILE)";
}

constexpr char kNoCpu[] =
    "SPE monitoring could not be initialized on any cpu using hardware filter :\n";

struct FilterCase {
  const char* name;
  int error;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class SeccompFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SeccompFilterTest, VerdictNamesTheFilter) {
  const ChildResult result = setUpInChild(GetParam().error);
  if (result.status == kNoFilter) GTEST_SKIP() << "this process cannot install a seccomp filter";
  ASSERT_EQ(result.status, 0);
  // The paranoid text reads the simulated host's level, as the child did.
  simhost::SimHost host;
  EXPECT_EQ(result.error,
            kNoCpu + describePerfEventOpenError(GetParam().error) + filterFinding(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Refusals, SeccompFilterTest,
                         ::testing::Values(FilterCase{"EPERM", EPERM}, FilterCase{"ENOSYS", ENOSYS}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a filter the kernel itself answers (the simulated unit's type is no real PMU's), or
// under qemu-user the emulator, which lacks the call: no line blames a filter.
TEST(SeccompAbsentTest, NoLineBlamesAFilter) {
  const ChildResult result = setUpInChild(0);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.error.rfind(kNoCpu, 0), 0u) << result.error;
  EXPECT_EQ(result.error.find("On this host: a seccomp filter"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace vespora
