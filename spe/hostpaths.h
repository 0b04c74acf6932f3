// Where the module finds what the kernel publishes. Each is the real path; tests point them
// at a temporary tree. No option or environment variable of a program changes them.
#pragma once

namespace vespora {

// The perf event sources in sysfs; the SPE units are its entries "arm_spe_N".
extern const char* speDevicesDirectory;
// The kernel's perf paranoid level, read when perf_event_open is refused.
extern const char* perfEventParanoidPath;
// The per-user perf memory-lock budget in KiB, read to size the AUX buffer.
extern const char* perfEventMlockKbPath;

}  // namespace vespora
