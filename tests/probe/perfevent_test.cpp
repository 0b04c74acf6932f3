// The event attributes, the diagnosis of refused opens, and a real refused perf_event_open.
#include <errno.h>
#include <time.h>

#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "spe/perfevent.h"
#include "spe/specpuprofiler.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using simhost::SimHost;

TEST(SpeEventAttrTest, EveryFieldAsOpened) {
  const perf_event_attr attr =
      makeSpeEventAttr(8, PerfConfig{0x10000, 0x20, 0x3}, 2048, false, false, 65536 / 3);
  perf_event_attr expected;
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
  expected.precise_ip = 2;
  expected.sample_id_all = 1;
  expected.use_clockid = 1;
  expected.clockid = 1;
  expected.aux_watermark = 21845;
  EXPECT_EQ(attr.exclude_kernel, 0u);
  EXPECT_EQ(attr.exclude_hv, 0u);
  EXPECT_EQ(attr.disabled, 1u) << "nothing is sampled before start";
  EXPECT_EQ(attr.aux_watermark, 21845u);
  // Every byte, so that no other flag or field is set.
  EXPECT_EQ(std::memcmp(&attr, &expected, sizeof attr), 0);

  const perf_event_attr excluding = makeSpeEventAttr(8, PerfConfig{}, 1, true, true, 0);
  EXPECT_EQ(excluding.exclude_kernel, 1u);
  EXPECT_EQ(excluding.exclude_hv, 1u);
  EXPECT_EQ(excluding.exclude_user, 0u);
  EXPECT_EQ(excluding.exclude_idle, 0u);
}

struct ErrnoCase {
  const char* name;
  int error;
  std::string text;
};

// Test names show the case, not its bytes.
void PrintTo(const ErrnoCase& c, std::ostream* out) { *out << c.name; }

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

INSTANTIATE_TEST_SUITE_P(Diagnosis, DescribeErrnoTest, ::testing::ValuesIn(kErrnoCases),
                         [](const auto& info) { return std::string(info.param.name); });

const char kPermissionText[] =
    "Event either requires CAP_SYS_ADMIN permissions, a lower perf_event_paranoidvalue, or the "
    "hardware does not support exclude_hv, exclude_kernel, or exclude_idle";
const char kTooHighText[] =
    "/proc/sys/kernel/perf_event_paranoid is > 2 : collection of user-space perf event metrics "
    "disallowed. Reduce the paranoid level to 2 or lower e.g. 'sudo sysctl -w "
    "kernel.perf_event_paranoid=2' (until next reboot) or by setting "
    "'kernel.perf_event_paranoid=2' in /etc/sysctl.conf";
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

const ParanoidCase kParanoidCases[] = {
    {"Three", "3\n", kTooHighText},        {"Four", "4\n", kTooHighText},
    {"Two", "2\n", kPermissionText},       {"One", "1\n", kPermissionText},
    {"Zero", "0\n", kPermissionText},      {"MinusOne", "-1\n", kPermissionText},
    {"TenByFirstByte", "10\n", kPermissionText},
    {"Missing", nullptr, kOpenFailedText}, {"Empty", "", kReadFailedText},
};

class ParanoidTest : public ::testing::TestWithParam<ParanoidCase> {};

TEST_P(ParanoidTest, PermissionErrorsReadParanoidLevel) {
  SimHost host;
  if (GetParam().contents == nullptr) {
    host.removeFile("perf_event_paranoid");
  } else {
    host.writeFile("perf_event_paranoid", GetParam().contents);
  }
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
  const int fd = perfEventOpenSyscall(&attr, 0, 0, PERF_FLAG_FD_CLOEXEC);
  const int err = errno;
  ASSERT_EQ(fd, -1);
  ASSERT_NE(err, 0);

  std::string error;
  SPECpuProfiler profiler(0, bogusType, PerfConfig{}, 1000, 3 * 4096, 16 * 4096, true, true,
                          &error);
  EXPECT_FALSE(profiler.isReady());
  EXPECT_EQ(profiler.fd(), -1);
  EXPECT_EQ(error, describePerfEventOpenError(err)) << "errno " << err;
  EXPECT_FALSE(error.empty());
  std::printf("this kernel refuses the event with errno %d: %s\n", err, error.c_str());
}

}  // namespace
}  // namespace vespora
