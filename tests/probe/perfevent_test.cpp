// The event attributes, the diagnosis of refused opens, and a real refused perf_event_open.
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "spe/perfevent.h"
#include "spe/specpuprofiler.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using simhost::SimHost;

TEST(SpeEventAttrTest, EveryFieldAsOpened) {
  // The watermark argument is an integer division, 65536 / 3 = 21845, the literal expected below.
  // The last parameter is left out here, and its default turns inherit_thread on.
  const perf_event_attr attr =
      makeSpeEventAttr(8, PerfConfig{0x10000, 0x20, 0x3}, 2048, false, false, 65536 / 3);
  perf_event_attr expected;
  // The comparison below covers raw bytes, so every byte must start at zero, including reserved
  // bits and fields that are not assigned here.
  std::memset(&expected, 0, sizeof expected);
  expected.type = 8;
  expected.size = 120;
  expected.config = 0x10000;
  expected.config1 = 0x20;
  expected.config2 = 0x3;
  expected.sample_period = 2048;
  expected.sample_type = 0x10080;
  expected.read_format = 4;
  expected.disabled = 1;
  expected.inherit = 1;
  expected.inherit_thread = 1;
  expected.precise_ip = 2;
  expected.sample_id_all = 1;
  expected.use_clockid = 1;
  expected.clockid = 1;
  expected.aux_watermark = 21845;
  // These single checks come before the whole comparison because memcmp can only say that
  // something differs, while these name the field.
  EXPECT_EQ(attr.exclude_kernel, 0u);
  EXPECT_EQ(attr.exclude_hv, 0u);
  EXPECT_EQ(attr.disabled, 1u) << "nothing is sampled before start";
  EXPECT_EQ(attr.aux_watermark, 21845u);
  // Every byte, so that no other flag or field is set.
  EXPECT_EQ(std::memcmp(&attr, &expected, sizeof attr), 0);

  // The two true flags must reach exclude_kernel and exclude_hv and must not spill into the
  // neighbouring exclude_user and exclude_idle bits.
  const perf_event_attr excluding = makeSpeEventAttr(8, PerfConfig{}, 1, true, true, 0);
  EXPECT_EQ(excluding.exclude_kernel, 1u);
  EXPECT_EQ(excluding.exclude_hv, 1u);
  EXPECT_EQ(excluding.exclude_user, 0u);
  EXPECT_EQ(excluding.exclude_idle, 0u);

  // For a kernel that refuses inherit_thread: only that bit changes.
  perf_event_attr older = makeSpeEventAttr(8, PerfConfig{0x10000, 0x20, 0x3}, 2048, false, false,
                                           65536 / 3, false);
  EXPECT_EQ(older.inherit, 1u);
  EXPECT_EQ(older.inherit_thread, 0u);
  // Setting the one cleared bit again must give back the first attribute byte for byte, which
  // proves that the last parameter touches nothing else.
  older.inherit_thread = 1;
  EXPECT_EQ(std::memcmp(&older, &expected, sizeof older), 0);
}

// The text is a std::string and not a pointer because some rows take theirs from strerror, whose
// buffer need not keep its contents.
struct ErrnoCase {
  const char* name;
  int error;
  std::string text;
};

// Test names show the case, not its bytes.
void PrintTo(const ErrnoCase& c, std::ostream* out) { *out << c.name; }

// ENOMEM and E2BIG stand for the codes without wording of their own, which fall back to strerror.
// EACCES and EPERM are left out because their text depends on the paranoid file; ParanoidTest
// covers them.
const ErrnoCase kErrnoCases[] = {
    {"ENOENT", ENOENT, "Unsupported generic event or type code not valid"},
    {"EBUSY", EBUSY, "Another event already has exclusive access to the PMU"},
    {"ENODEV", ENODEV, "Event filter requires a feature not provided by your current hardware"},
    {"EINVAL", EINVAL,
     "Either not enough room to add event, event is not supported or event config code is "
     "invalid"},
    {"EMFILE", EMFILE, "Per-process limit on number of open file descriptors reached"},
    {"ENOSYS", ENOSYS, "PERF_SAMPLE_STACK_USER is not supported by the hardware"},
    {"EOVERFLOW", EOVERFLOW,
     "PERF_SAMPLE_CALLCHAIN requested but sample_max_stack is larger than maximum in "
     "/proc/sys/kernel/perf_event_max_stack"},
    {"EOPNOTSUPP", EOPNOTSUPP,
     "Event filter requires a hardware feature that is not supported. Check the documented "
     "prerequisites in the Orvex userguide, a newer Linux kernel may be required or the filter "
     "is not provided by your current hardware."},
    {"ENOMEM", ENOMEM, std::strerror(ENOMEM)},
    {"E2BIG", E2BIG, std::strerror(E2BIG)},
};

class DescribeErrnoTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(DescribeErrnoTest, Describes) {
  EXPECT_EQ(describePerfEventOpenError(GetParam().error), GetParam().text);
}

// The generator turns each row's name into the last part of the test name, so names must be unique
// within a table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Diagnosis, DescribeErrnoTest, ::testing::ValuesIn(kErrnoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Expected when the paranoid level can be read and is not the reason for the refusal.
const char kPermissionText[] =
    "Event either requires CAP_SYS_ADMIN permissions, a lower perf_event_paranoidvalue, or the "
    "hardware does not support exclude_hv, exclude_kernel, or exclude_idle";
const char kTooHighText[] =
    "/proc/sys/kernel/perf_event_paranoid is > 2 : collection of user-space perf event metrics "
    "disallowed. Reduce the paranoid level to 2 or lower e.g. 'sudo sysctl -w "
    "kernel.perf_event_paranoid=2' (until next reboot) or by setting "
    "'kernel.perf_event_paranoid=2' in /etc/sysctl.conf";
// The next two texts differ in how the lookup fails: this one is for a file that cannot be opened,
// the other for a file that opens but yields nothing to read.
const char kOpenFailedText[] =
    "Failed to open /proc/sys/kernel/perf_event_paranoid for reading : kernel does not support "
    "perf_event_open and thus can not configure SPE";
const char kReadFailedText[] =
    "Failed to read from /proc/sys/kernel/perf_event_paranoid : kernel does not support "
    "perf_event_open and thus can not configure SPE";

struct ParanoidCase {
  const char* name;
  const char* contents;  // null: the file is missing
  const char* text;
};

void PrintTo(const ParanoidCase& c, std::ostream* out) { *out << c.name; }

// The first byte alone decides. "10" is above 2 as a number, but its first byte '1' is not above
// '2', so it gets the permission text. "-1" does too, as '-' sorts below the digits. "3" and "4"
// are above '2' and get the other text.
const ParanoidCase kParanoidCases[] = {
    {"Three", "3\n", kTooHighText},        {"Four", "4\n", kTooHighText},
    {"Two", "2\n", kPermissionText},       {"One", "1\n", kPermissionText},
    {"Zero", "0\n", kPermissionText},      {"MinusOne", "-1\n", kPermissionText},
    {"TenByFirstByte", "10\n", kPermissionText},
    {"Missing", nullptr, kOpenFailedText}, {"Empty", "", kReadFailedText},
};

class ParanoidTest : public ::testing::TestWithParam<ParanoidCase> {};

TEST_P(ParanoidTest, PermissionErrorsReadParanoidLevel) {
  // The host must exist before the diagnosis runs, since the level is expected to come from its
  // perf_event_paranoid and not from the machine running the test.
  SimHost host;
  if (GetParam().contents == nullptr) {
    host.removeFile("perf_event_paranoid");
  } else {
    host.writeFile("perf_event_paranoid", GetParam().contents);
  }
  // Both permission codes must lead to the same lookup, and the second call shows that the file is
  // read afresh or at least gives the same answer.
  EXPECT_EQ(describePerfEventOpenError(EACCES), GetParam().text);
  EXPECT_EQ(describePerfEventOpenError(EPERM), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Diagnosis, ParanoidTest, ::testing::ValuesIn(kParanoidCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealPerfEventOpenTest, RefusedOpenIsDiagnosed) {
  // No PMU has this type on any host, so the kernel refuses the event (or, where perf events
  // are not available at all, the system call is refused); the diagnosis names the reason.
  const uint32_t bogusType = 0x7ffffff0;
  const perf_event_attr attr = makeSpeEventAttr(bogusType, PerfConfig{}, 1000, true, true, 4096);
  errno = 0;
  // This goes to the running kernel; no SimHost is created in this test. Pid 0 means the calling
  // thread, and the event is bound to CPU 0.
  const int fd = perfEventOpenSyscall(&attr, 0, 0, PERF_FLAG_FD_CLOEXEC);
  // The code is saved at once, because the assertions and the profiler's constructor may make
  // calls that change errno.
  const int err = errno;
  ASSERT_EQ(fd, -1);
  ASSERT_NE(err, 0);

  std::string error;
  // The constructor tries an open of its own with the same type, period and exclusions. It reports
  // failure through the error text, and leaves the object not ready with descriptor -1.
  SPECpuProfiler profiler(0, bogusType, PerfConfig{}, 1000, 3 * 4096, 16 * 4096, true, true,
                          &error);
  EXPECT_FALSE(profiler.isReady());
  EXPECT_EQ(profiler.fd(), -1);
  // The raw call and the constructor must fail for the same reason, so the text is compared with
  // the diagnosis of the errno saved above.
  EXPECT_EQ(error, describePerfEventOpenError(err)) << "errno " << err;
  EXPECT_FALSE(error.empty());
  std::printf("this kernel refuses the event with errno %d: %s\n", err, error.c_str());
}

// The simulated host checks the attribute as perf_copy_attr does; this kernel is the referee.
struct AttrCheckCase {
  const char* name;
  bool inherit, inheritThread, removeOnExec, enableOnExec, sigtrap;
};

void PrintTo(const AttrCheckCase& c, std::ostream* out) { *out << c.name; }

// The order of rows matters: the test uses row 0 and row 2 by index to probe the kernel. The
// kernel's rules behind the other rows are that inherit_thread needs inherit, remove_on_exec
// excludes enable_on_exec, and sigtrap needs remove_on_exec.
const AttrCheckCase kAttrCheckCases[] = {
    {"InheritThreadWithInherit", true, true, false, false, false},
    {"InheritThreadWithoutInherit", false, true, false, false, false},
    {"InheritOnly", true, false, false, false, false},
    {"RemoveOnExecWithEnableOnExec", true, true, true, true, false},
    {"SigtrapWithoutRemoveOnExec", true, true, false, false, true},
};

class AttrCheckTest : public ::testing::TestWithParam<AttrCheckCase> {};

// Starts from the module's own attribute and overrides just the five flags under test, so the real
// and the simulated open differ only in type and in what realOpenErrno changes afterwards.
perf_event_attr checkedAttr(uint32_t type, const AttrCheckCase& c) {
  perf_event_attr attr = makeSpeEventAttr(type, PerfConfig{}, 1000, true, true, 4096);
  attr.inherit = c.inherit;
  attr.inherit_thread = c.inheritThread;
  attr.remove_on_exec = c.removeOnExec;
  attr.enable_on_exec = c.enableOnExec;
  attr.sigtrap = c.sigtrap;
  return attr;
}

// The errno this kernel answers for the case as a counting software event (which any user may
// open on its own thread in user mode); 0 when it opens.
int realOpenErrno(const AttrCheckCase& c) {
  // The fields set below turn the sampling attribute into a plain counter. A software event has no
  // precise sampling or AUX area, so leaving those values in place could cause a refusal that has
  // nothing to do with the flags.
  perf_event_attr attr = checkedAttr(PERF_TYPE_SOFTWARE, c);
  attr.config = PERF_COUNT_SW_DUMMY;
  attr.sample_period = 0;
  attr.precise_ip = 0;
  attr.aux_watermark = 0;
  errno = 0;
  const int fd = perfEventOpenSyscall(&attr, 0, -1, PERF_FLAG_FD_CLOEXEC);
  // errno means something only after a failed call, so a successful open is reported as 0 whatever
  // errno holds.
  const int err = fd == -1 ? errno : 0;
  if (fd >= 0) (void)close(fd);
  return err;
}

TEST_P(AttrCheckTest, SimulatedHostRefusesWhatThisKernelRefuses) {
  // Row 2 sets inherit alone, which any kernel with perf events should accept. If even that is
  // refused, the other answers would say nothing about the flags.
  const int plainErr = realOpenErrno(kAttrCheckCases[2]);
  if (plainErr != 0) GTEST_SKIP() << "this kernel refuses perf events: " << std::strerror(plainErr);
  // Row 0 is a valid combination, so EINVAL here can only come from a kernel that treats the
  // inherit_thread bit as reserved.
  if (realOpenErrno(kAttrCheckCases[0]) == EINVAL) {
    GTEST_SKIP() << "this kernel predates inherit_thread";
  }
  const int realErr = realOpenErrno(GetParam());

  SimHost host;
  const perf_event_attr simulated = checkedAttr(8, GetParam());
  errno = 0;
  // Unlike perfEventOpenSyscall, this call is answered by the simulated host while one exists.
  const int fd = perfEventOpen(&simulated, 0, 0, PERF_FLAG_FD_CLOEXEC);
  const int simErr = fd == -1 ? errno : 0;
  if (fd >= 0) (void)close(fd);
  // Comparing codes also covers the accepted rows: when both sides open the event, both values are
  // 0.
  EXPECT_EQ(simErr, realErr) << "simulated: " << std::strerror(simErr)
                             << ", this kernel: " << std::strerror(realErr);
}

INSTANTIATE_TEST_SUITE_P(Kernel, AttrCheckTest, ::testing::ValuesIn(kAttrCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedOldKernelTest, RefusesInheritThreadAsReserved) {
  SimHost host;
  // Makes the simulated kernel behave like one released before the flag existed.
  host.limits().knowsInheritThread = false;
  perf_event_attr attr = makeSpeEventAttr(8, PerfConfig{}, 1000, true, true, 4096);
  errno = 0;
  // The attribute has inherit_thread set by default, so this open must fail. Clearing that bit
  // alone must be enough for the second open to succeed.
  EXPECT_EQ(perfEventOpen(&attr, 0, 0, PERF_FLAG_FD_CLOEXEC), -1);
  EXPECT_EQ(errno, EINVAL);
  attr.inherit_thread = 0;
  errno = 0;
  const int fd = perfEventOpen(&attr, 0, 0, PERF_FLAG_FD_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) (void)close(fd);
}

// What the event counts of work done by a child process or a thread: with inherit_thread, a
// forked child's work stays out; threads are counted either way.
struct InheritCase {
  const char* name;
  bool inheritThread;
  bool inThread;  // the work runs in a thread, else in a forked child
  bool counted;
};

void PrintTo(const InheritCase& c, std::ostream* out) { *out << c.name; }

// The first and last rows do the same forked work and differ only in the flag, so the change in
// the result is due to the flag.
const InheritCase kInheritCases[] = {
    {"ForkedChildLeftOut", true, false, false},
    {"ThreadCounted", true, true, true},
    {"ForkedChildCountedWithoutInheritThread", false, false, true},
};

class RealInheritTest : public ::testing::TestWithParam<InheritCase> {};

// Large enough to stand far above the faults the process causes by itself; the bounds in the test
// are derived from it.
constexpr int kTouchedPages = 2048;

// Faults in kTouchedPages fresh pages.
void touchPages() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, kTouchedPages * page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return;
  // One write per page is enough to fault it in. The volatile access keeps the compiler from
  // dropping stores that nobody reads.
  for (int i = 0; i < kTouchedPages; ++i) static_cast<volatile char*>(area)[i * page] = 1;
  (void)munmap(area, kTouchedPages * page);
}

TEST_P(RealInheritTest, CountsWorkOfThreadsNotOfChildProcesses) {
  const InheritCase& c = GetParam();
  // The module's recipe with the kernel's page-fault counter in place of the SPE unit.
  perf_event_attr attr = makeSpeEventAttr(PERF_TYPE_SOFTWARE, PerfConfig{}, 0, true, true, 0,
                                          c.inheritThread);
  // The module's inheritance flags and read format stay as they are; only the event and the
  // sampling fields are replaced, since this event counts and takes no samples.
  attr.config = PERF_COUNT_SW_PAGE_FAULTS;
  attr.precise_ip = 0;
  attr.sample_type = 0;
  attr.sample_id_all = 0;
  errno = 0;
  // The event must be open before the thread or child is created, because only tasks created later
  // inherit it. CPU -1 lets it follow the task to any processor.
  const int fd = perfEventOpenSyscall(&attr, 0, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "this kernel refuses the event: " << std::strerror(errno);
  // The attribute asks for a disabled event, so without this call the count would stay 0.
  ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_ENABLE, 0), 0);
  if (c.inThread) {
    std::thread worker(touchPages);
    // The worker must have ended before the count is read, so that all of its faults are in the
    // total.
    worker.join();
  } else {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      touchPages();
      // _exit leaves without running the parent's exit handlers or flushing copied output buffers,
      // and keeps the child from going on with the test.
      _exit(0);
    }
    int status = 0;
    // Waiting makes sure the child's work is finished, so a low count means left out and not
    // merely late.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
  }
  ASSERT_EQ(ioctl(fd, PERF_EVENT_IOC_DISABLE, 0), 0);
  uint64_t value[2] = {0, 0};  // the count and, by PERF_FORMAT_ID, the event's id
  // The read format gives two 64-bit words, so a full read is 16 bytes; a different format would
  // fail here.
  ASSERT_EQ(read(fd, value, sizeof value), static_cast<ssize_t>(sizeof value));
  (void)close(fd);
  if (c.counted) {
    // The bounds leave a gap: work that is counted gives at least 2048 faults, and work left out
    // must stay below 1024.
    EXPECT_GE(value[0], uint64_t{kTouchedPages});
  } else {
    // This process's own faults around fork and wait only.
    EXPECT_LT(value[0], uint64_t{kTouchedPages / 2});
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, RealInheritTest, ::testing::ValuesIn(kInheritCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vespora
