// The default sizes of each CPU's perf ring and AUX area, chosen together from the locked
// memory the kernel lets this user's perf buffers pin.
//
// The kernel charges every ring mapping its data pages plus the metadata page, and every AUX
// mapping its pages, to the user's perf allowance: perf_event_mlock_kb for each online CPU.
// Pages beyond it count against RLIMIT_MEMLOCK, unless perf_event_paranoid is -1 or the
// process holds CAP_IPC_LOCK. The allowance is shared by all of the user's processes.
#pragma once

#include <time.h>

#include <cstdint>

namespace vespora {

// The allowance as the kernel's perf_mmap computes it, in pages.
struct PerfLockedMemory {
  // perf_event_mlock_kb in pages, once for each online CPU (a negative setting, which the
  // kernel reads as unsigned, is no bound).
  int64_t allowancePages = 0;
  // The share of one online CPU.
  int64_t perCpuPages = 0;
  // The memory-lock limit does not bind this process: no mapping is refused for the budget.
  bool unbounded = false;
};

PerfLockedMemory perfLockedMemory(int32_t limitKiB, int32_t pageSize, int32_t onlineCpus,
                                  bool unbounded);

// Most pages per CPU the defaults pin: 4 MiB of AUX area, where the hardware writes a
// filtered session's samples of a 100 ms period at up to 20 MB/s with both halves to spare,
// and a 256 KiB ring beside it. Also what a process the limit does not bind gets.
int64_t defaultBufferCapPages(int32_t pageSize);

// Pages per CPU the defaults fill: the CPU's share of the allowance, at most the cap; the cap
// when the limit does not bind.
int64_t bufferSharePages(const PerfLockedMemory& memory, int32_t pageSize);

// Ring data bytes that hold a period's schedule-in records: every schedule-in writes a 32-byte
// PERF_RECORD_ITRACE_START and the schedule-out after it a 48-byte PERF_RECORD_AUX; sized for
// 2,000 schedule-ins a second on the CPU, with a whole period to spare for a late poll.
uint64_t ringBytesForContextSwitches(timespec processingInterval);

struct BufferPages {
  int32_t ringPages = 0;  // metadata page included: 1 + a power of two
  int32_t auxPages = 0;   // a power of two, at least the AUX minimum
};

// The sizes within sharePages pages per CPU. A given size (non-zero) is kept and the other
// takes what remains. Without either, the ring gets what a period's context switches need
// (at most half the share, at least 2 data pages), the AUX area the largest power of two
// that fits beside it (at least 64 KiB, and 2 pages), and then the ring grows into what the
// AUX area left. Both stay within the 2 GiB byte bound.
BufferPages chooseBufferPages(int64_t sharePages, int32_t pageSize, timespec processingInterval,
                              int32_t givenRingPages, int32_t givenAuxPages);

// The smallest AUX area the defaults use: 64 KiB worth of pages, and at least 2.
int32_t minDefaultAuxPages(int32_t pageSize);

}  // namespace vespora
