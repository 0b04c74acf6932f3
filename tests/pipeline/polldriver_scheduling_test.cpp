// How the poll driver's thread gets the CPU: SCHED_FIFO at priority 1 where the process may
// use it, an inherited real-time priority kept, and normal priority with a debug line saying
// why where the process may not (no CAP_SYS_NICE, RLIMIT_RTPRIO 0).
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "spe/spepolldriver.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

// Policy of a thread without the reset-on-fork flag, which sched_getscheduler adds.
int policyOf(int tid) { return sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK; }

int priorityOf(int tid) {
  sched_param param{};
  return sched_getparam(tid, &param) == 0 ? param.sched_priority : -1;
}

// Whether a thread of this process may take SCHED_FIFO at this priority, tried on a thread of
// its own so that the test's thread keeps its policy.
bool fifoAllowed(int priority) {
  bool allowed = false;
  std::thread([&] {
    const sched_param param{priority};
    allowed = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }).join();
  return allowed;
}

TEST(PollDriverSchedulingTest, TakesFifoWhereAllowedAndKeepsAnInheritedPriority) {
  if (!fifoAllowed(3)) GTEST_SKIP() << "this process may not take SCHED_FIFO here";
  ASSERT_EQ(policyOf(0), SCHED_OTHER) << "the test must start at normal priority";
  {
    simhost::FdCapture capture(2);
    SPEPollDriver driver(true);
    const std::string printed = capture.release();
    EXPECT_TRUE(driver.isRealTime());
    EXPECT_EQ(policyOf(driver.threadId()), SCHED_FIFO);
    EXPECT_EQ(priorityOf(driver.threadId()), 1);
    // A child the thread forks starts at normal priority.
    EXPECT_NE(sched_getscheduler(driver.threadId()) & SCHED_RESET_ON_FORK, 0);
    EXPECT_EQ(printed, "Tovrin Orvex sampler: Poll thread " + std::to_string(driver.threadId()) +
                           " runs at SCHED_FIFO priority 1\n");
    EXPECT_EQ(policyOf(0), SCHED_OTHER) << "only the driver's own thread changes";
  }
  // Created from a thread at SCHED_FIFO 3, the driver's thread inherits it and keeps it: at 1
  // it would wait behind the real-time threads it serves.
  std::thread([] {
    const sched_param param{3};
    ASSERT_EQ(sched_setscheduler(0, SCHED_FIFO, &param), 0);
    simhost::FdCapture capture(2);
    SPEPollDriver driver(true);
    const std::string printed = capture.release();
    EXPECT_TRUE(driver.isRealTime());
    EXPECT_EQ(policyOf(driver.threadId()), SCHED_FIFO);
    EXPECT_EQ(priorityOf(driver.threadId()), 3);
    EXPECT_NE(printed.find(" keeps its inherited SCHED_FIFO priority 3\n"), std::string::npos)
        << printed;
  }).join();
}

// Drops every capability and RLIMIT_RTPRIO to 0 (lowering both is always allowed).
void dropRealTimeRights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, data) != 0) std::_Exit(3);
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) std::_Exit(4);
}

TEST(PollDriverSchedulingTest, FallsBackToNormalPriorityAndSaysWhy) {
  EXPECT_EXIT(
      {
        dropRealTimeRights();
        SPEPollDriver driver(true);
        const bool normal = !driver.isRealTime() && policyOf(driver.threadId()) == SCHED_OTHER;
        std::fprintf(stderr, "policy %d\n", sched_getscheduler(driver.threadId()));
        std::_Exit(normal ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^Tovrin Orvex sampler: Poll thread [0-9]+ runs at normal priority: SCHED_FIFO refused: "
      "Operation not permitted \\(it needs CAP_SYS_NICE or an RLIMIT_RTPRIO of at least 1\\); "
      "polls may come late while the profiled threads keep every CPU busy\npolicy 0\n$");
}

}  // namespace
}  // namespace vespora
