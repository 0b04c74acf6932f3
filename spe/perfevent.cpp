#include "spe/perfevent.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "spe/hostpaths.h"

namespace vespora {

PerfEventOpenFunction perfEventOpen = &perfEventOpenSyscall;
PerfEventIoctlFunction perfEventIoctl = &perfEventIoctlSyscall;
PerfEventMmapFunction perfEventMmap = &perfEventMmapSyscall;
PerfEventFcntlFunction perfEventFcntl = &perfEventFcntlSyscall;
PerfEventMunmapFunction perfEventMunmap = &perfEventMunmapSyscall;

int perfEventOpenSyscall(const perf_event_attr* attr, int pid, int cpu, unsigned long flags) {
  return static_cast<int>(syscall(SYS_perf_event_open, attr, pid, cpu, -1, flags));
}

int perfEventIoctlSyscall(int fd, unsigned long request, unsigned long arg) {
  return ioctl(fd, request, arg);
}

void* perfEventMmapSyscall(void* address, size_t length, int protection, int flags, int fd,
                           off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

int perfEventFcntlSyscall(int fd, int command, unsigned long arg) {
  return fcntl(fd, command, arg);
}

int perfEventMunmapSyscall(void* address, size_t length) { return munmap(address, length); }

perf_event_attr makeSpeEventAttr(uint32_t type, const PerfConfig& config, uint64_t samplePeriod,
                                 bool excludeKernel, bool excludeHv, uint32_t auxWatermark,
                                 bool inheritThread) {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.type = type;
  attr.size = kSpeEventAttrSize;
  attr.config = config.config;
  attr.config1 = config.config1;
  attr.config2 = config.config2;
  attr.sample_period = samplePeriod;
  attr.sample_type = PERF_SAMPLE_CPU | PERF_SAMPLE_IDENTIFIER;
  attr.read_format = PERF_FORMAT_ID;
  // Opened disabled: the SPE driver will not run an event before its AUX area is mapped, and
  // nothing before start() is to be sampled. start() resets and enables it.
  attr.disabled = 1;
  attr.inherit = 1;
  attr.inherit_thread = inheritThread ? 1 : 0;
  attr.exclude_kernel = excludeKernel ? 1 : 0;
  attr.exclude_hv = excludeHv ? 1 : 0;
  attr.precise_ip = 2;
  // Every ring record then ends in the sample-id trailer selected by sample_type.
  attr.sample_id_all = 1;
  attr.use_clockid = 1;
  attr.clockid = CLOCK_MONOTONIC;
  attr.aux_watermark = auxWatermark;
  return attr;
}

namespace {

constexpr char kParanoidOpenFailed[] =
    "Failed to open /proc/sys/kernel/perf_event_paranoid for reading : kernel does not support "
    "perf_event_open and thus can not configure SPE";
constexpr char kParanoidReadFailed[] =
    "Failed to read from /proc/sys/kernel/perf_event_paranoid : kernel does not support "
    "perf_event_open and thus can not configure SPE";
constexpr char kPermissionText[] =
    "Event either requires CAP_SYS_ADMIN permissions, a lower perf_event_paranoidvalue, or the "
    "hardware does not support exclude_hv, exclude_kernel, or exclude_idle";
constexpr char kParanoidTooHigh[] =
    "/proc/sys/kernel/perf_event_paranoid is > 2 : collection of user-space perf event metrics "
    "disallowed. Reduce the paranoid level to 2 or lower e.g. 'sudo sysctl -w "
    "kernel.perf_event_paranoid=2' (until next reboot) or by setting "
    "'kernel.perf_event_paranoid=2' in /etc/sysctl.conf";

// A refused permission depends on the paranoid level; only its first character is examined
// ("-1", "0", "1", "2" and "10" all start at or below '2').
std::string describePermissionError() {
  const int fd = openFile(perfEventParanoidPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kParanoidOpenFailed;
  char level = 0;
  const ssize_t got = readBytes(fd, &level, 1);
  (void)closeFile(fd);
  if (got != 1) return kParanoidReadFailed;
  if (static_cast<unsigned char>(level) <= '2') return kPermissionText;
  return kParanoidTooHigh;
}

}  // namespace

std::string describePerfEventOpenError(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return describePermissionError();
    case ENOENT:
      return "Unsupported generic event or type code not valid";
    case EBUSY:
      return "Another event already has exclusive access to the PMU";
    case ENODEV:
      return "Event filter requires a feature not provided by your current hardware";
    case EINVAL:
      return "Either not enough room to add event, event is not supported or event config code "
             "is invalid";
    case EMFILE:
      return "Per-process limit on number of open file descriptors reached";
    case ENOSYS:
      return "PERF_SAMPLE_STACK_USER is not supported by the hardware";
    case EOVERFLOW:
      return "PERF_SAMPLE_CALLCHAIN requested but sample_max_stack is larger than maximum in "
             "/proc/sys/kernel/perf_event_max_stack";
    case EOPNOTSUPP:
      return "Event filter requires a hardware feature that is not supported. Check the "
             "documented prerequisites in the Orvex userguide, a newer Linux kernel may be "
             "required or the filter is not provided by your current hardware.";
    default:
      return std::strerror(error);
  }
}

int openFile(const char* path, int flags) { return open(path, flags); }
int closeFile(int fd) { return close(fd); }
ssize_t readBytes(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }
ssize_t writeBytes(int fd, const void* data, size_t size) { return write(fd, data, size); }

}  // namespace vespora
