// Draining one CPU's perf ring buffer: the records between the reader's tail and the kernel's
// head are read and counted, the last valid PERF_RECORD_AUX gives the AUX region to parse,
// and the consumed bytes are handed back to the kernel through data_tail.
#ifndef VESPORA_SPE_PERFRINGDRAIN_H
#define VESPORA_SPE_PERFRINGDRAIN_H

#include <linux/perf_event.h>
#include <time.h>

#include <cstdint>

#include "spe/perfringstats.h"

namespace vespora {

// The parts of one CPU's event that a drain reads. The ring mapping starts with the metadata
// page; the data area lies at data_offset within it.
struct PerfRingView {
  int cpu = -1;
  perf_event_mmap_page* metadata = nullptr;
  const uint8_t* auxBase = nullptr;
  uint64_t auxBytes = 0;
};

// One drain: reads the records of [tail, head), updates stats, publishes the new tail and
// priorHead, and returns the region of the last valid PERF_RECORD_AUX (empty if none).
AuxRegion drainPerfRing(const PerfRingView& ring, const uint8_t*& priorHead, PerfRingStats& stats);

// Reads the records from tail to head (one whole lap when they are equal). byteCount becomes
// the number of bytes consumed, which is every byte up to the head: a bad PERF_RECORD_AUX is
// consumed and reading goes on past it, and an unreadable header discards the rest.
AuxRegion readPerfRingRecords(const PerfRingView& ring, const uint8_t* tail, const uint8_t* head,
                              const uint8_t* priorHead, uint64_t* byteCount, PerfRingStats& stats);

// The per-CPU report, written to standard error with one write. runtime may be null.
void printPerfRingReport(int cpu, const PerfRingStats& stats, const timespec* runtime);

}  // namespace vespora

#endif  // VESPORA_SPE_PERFRINGDRAIN_H
