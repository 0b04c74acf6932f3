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

// What the diagnosis of a host without a usable SPE unit reads. All are readable by any user.
namespace vespora {

// The firmware's system identity (SMBIOS), files "sys_vendor" and "product_name".
extern const char* dmiIdentityDirectory;
// The device tree the kernel booted with: "compatible" and a "hypervisor" node.
extern const char* deviceTreeDirectory;
// Platform devices (the SPE device that firmware describes) and their drivers.
extern const char* platformDevicesDirectory;
extern const char* platformDriversDirectory;
// Loaded modules, one directory each.
extern const char* loadedModulesDirectory;
// Installed modules, one directory per kernel release.
extern const char* kernelModulesDirectory;
// The build configuration of each installed kernel, "config-RELEASE".
extern const char* kernelConfigDirectory;
// The CPUs: "cpuN/regs/identification/midr_el1" and "vulnerabilities/meltdown".
extern const char* cpuDevicesDirectory;
// The command line the kernel booted with.
extern const char* kernelCommandLinePath;
// The calling process's status, with its "Seccomp:" line.
extern const char* processStatusPath;

}  // namespace vespora
