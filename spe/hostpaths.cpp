#include "spe/hostpaths.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace vespora {

namespace {

bool capIpcLockInEffectiveSet() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32))) != 0;
}

}  // namespace

const char* speDevicesDirectory = "/sys/bus/event_source/devices";
const char* perfEventParanoidPath = "/proc/sys/kernel/perf_event_paranoid";
const char* perfEventMlockKbPath = "/proc/sys/kernel/perf_event_mlock_kb";

CpuCountFunction configuredCpuCount = &get_nprocs_conf;
CpuCountFunction onlineCpuCount = &get_nprocs;
CapabilityFunction holdsCapIpcLock = &capIpcLockInEffectiveSet;

}  // namespace vespora
