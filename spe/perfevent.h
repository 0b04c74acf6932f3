// Opening SPE perf events: the attribute recipe, the replaceable entry points for the
// perf_event_open system call and the event ioctls, the diagnosis of a refused open, and thin
// forwards over open, close, read and write.
#pragma once

#include <linux/perf_event.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "spe/perfconfig.h"

namespace vespora {

// Attribute size the module declares to the kernel: everything up to aux_sample_size.
inline constexpr uint32_t kSpeEventAttrSize = 120;
static_assert(sizeof(perf_event_attr) >= kSpeEventAttrSize, "perf_event_attr lacks aux_sample_size");

using PerfEventOpenFunction = int (*)(const perf_event_attr* attr, int pid, int cpu,
                                      unsigned long flags);
using PerfEventIoctlFunction = int (*)(int fd, unsigned long request, unsigned long arg);
using PerfEventMmapFunction = void* (*)(void* address, size_t length, int protection, int flags,
                                        int fd, off_t offset);
using PerfEventFcntlFunction = int (*)(int fd, int command, unsigned long arg);
using PerfEventMunmapFunction = int (*)(void* address, size_t length);

// The only path by which the module opens events; the system call unless a test replaces it.
extern PerfEventOpenFunction perfEventOpen;
// The only path by which the module issues PERF_EVENT_IOC_RESET and PERF_EVENT_IOC_ENABLE.
extern PerfEventIoctlFunction perfEventIoctl;
// The only path by which the module maps an event's ring and AUX areas; mmap unless a test
// replaces it.
extern PerfEventMmapFunction perfEventMmap;
// The only path by which the module sets an event descriptor's signal owner, signal and O_ASYNC
// (and reads its flags); fcntl unless a test replaces it.
extern PerfEventFcntlFunction perfEventFcntl;
// The only path by which the module unmaps an event's ring and AUX areas; munmap unless a test
// replaces it.
extern PerfEventMunmapFunction perfEventMunmap;

// perf_event_open(attr, pid, cpu, -1, flags); -1 with errno set on failure.
int perfEventOpenSyscall(const perf_event_attr* attr, int pid, int cpu, unsigned long flags);
// ioctl(fd, request, arg).
int perfEventIoctlSyscall(int fd, unsigned long request, unsigned long arg);
// mmap(address, length, protection, flags, fd, offset).
void* perfEventMmapSyscall(void* address, size_t length, int protection, int flags, int fd,
                           off_t offset);
// fcntl(fd, command, arg).
int perfEventFcntlSyscall(int fd, int command, unsigned long arg);
// munmap(address, length).
int perfEventMunmapSyscall(void* address, size_t length);

// Bytes of the sample-identity trailer that ends every non-sample ring record of the events
// makeSpeEventAttr describes (sample_id_all with PERF_SAMPLE_CPU | PERF_SAMPLE_IDENTIFIER):
// {u32 cpu, u32 reserved}, {u64 id}.
inline constexpr uint64_t kSpeSampleIdBytes = 16;

// inheritThread: only threads of this process inherit the event, not the processes it forks
// (and what they exec), whose samples would lie in another address space. Kernels before 5.13
// do not know the bit and refuse it with EINVAL.
perf_event_attr makeSpeEventAttr(uint32_t type, const PerfConfig& config, uint64_t samplePeriod,
                                 bool excludeKernel, bool excludeHv, uint32_t auxWatermark,
                                 bool inheritThread = true);

// What to change when perf_event_open failed with this errno value. Never ends in a newline.
std::string describePerfEventOpenError(int error);

int openFile(const char* path, int flags);
int closeFile(int fd);
ssize_t readBytes(int fd, void* buffer, size_t size);
ssize_t writeBytes(int fd, const void* data, size_t size);

}  // namespace vespora
