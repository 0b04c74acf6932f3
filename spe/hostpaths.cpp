#include "spe/hostpaths.h"

namespace vespora {

const char* speDevicesDirectory = "/sys/bus/event_source/devices";
const char* perfEventParanoidPath = "/proc/sys/kernel/perf_event_paranoid";
const char* perfEventMlockKbPath = "/proc/sys/kernel/perf_event_mlock_kb";

}  // namespace vespora
