// Where the module finds what the kernel publishes about this host and process. Each path is
// the real one and each function the C library's or the kernel's answer; tests point them at a
// temporary tree and a simulated host. No option or environment variable of a program changes
// them.
#pragma once

namespace vespora {

// The perf event sources in sysfs; the SPE units are its entries "arm_spe_N".
extern const char* speDevicesDirectory;
// The kernel's perf paranoid level, read when perf_event_open is refused and to learn whether
// the memory-lock limit binds perf buffers (not at -1).
extern const char* perfEventParanoidPath;
// The per-user perf memory-lock budget in KiB for each online CPU, read to size the buffers.
extern const char* perfEventMlockKbPath;

using CpuCountFunction = int (*)();
using CapabilityFunction = bool (*)();
// get_nprocs_conf and get_nprocs.
extern CpuCountFunction configuredCpuCount;
extern CpuCountFunction onlineCpuCount;
// Whether this process holds CAP_IPC_LOCK in its effective set (capget).
extern CapabilityFunction holdsCapIpcLock;

}  // namespace vespora
