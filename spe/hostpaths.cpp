#include "spe/hostpaths.h"

namespace vespora {

const char* speDevicesDirectory = "/sys/bus/event_source/devices";
const char* perfEventParanoidPath = "/proc/sys/kernel/perf_event_paranoid";
const char* perfEventMlockKbPath = "/proc/sys/kernel/perf_event_mlock_kb";

}  // namespace vespora

namespace vespora {

const char* dmiIdentityDirectory = "/sys/class/dmi/id";
const char* deviceTreeDirectory = "/proc/device-tree";
const char* platformDevicesDirectory = "/sys/bus/platform/devices";
const char* platformDriversDirectory = "/sys/bus/platform/drivers";
const char* loadedModulesDirectory = "/sys/module";
const char* kernelModulesDirectory = "/lib/modules";
const char* kernelConfigDirectory = "/boot";
const char* cpuDevicesDirectory = "/sys/devices/system/cpu";
const char* kernelCommandLinePath = "/proc/cmdline";
const char* processStatusPath = "/proc/self/status";

}  // namespace vespora
