// Draining one CPU's perf ring buffer: the records between the reader's tail and the kernel's
// head are read and counted, every PERF_RECORD_AUX whose region is still intact is handed on
// to be parsed, oldest first, and the consumed bytes are handed back to the kernel through
// data_tail.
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

// One drain: reads the records of [tail, head), updates stats, hands every intact region to
// sink (which may be null), publishes the new tail and priorHead. Returns the number of
// regions handed on.
uint64_t drainPerfRing(const PerfRingView& ring, const uint8_t*& priorHead, PerfRingStats& stats,
                       AuxRegionSink* sink);

// Reads the records from tail to head (one whole lap when they are equal) and hands the
// intact regions to sink. byteCount becomes the number of bytes consumed, which is every byte
// up to the head: a bad PERF_RECORD_AUX is consumed and reading goes on past it, and an
// unreadable header discards the rest.
//
// The AUX area is written in overwrite mode, so a region's bytes survive only until the
// hardware has written one whole area's length after them. The regions of one drain follow
// each other in the area (separated only by the driver's zero padding), so the bytes written
// after a region are the sum of the later regions and the space between them; a region is
// intact when that sum and its own length fit in the area. Bytes written after the newest
// region that no record announced (padding, or regions whose records were dropped) show as the
// area's head (aux_head) standing past that region's end, and count as written after it.
// Where the sequence has a hole -- PERF_RECORD_LOST (the kernel dropped AUX records of unknown
// length), a PERF_RECORD_AUX that could not be read, an unreadable header, or, at the head, a
// ring too full for one more PERF_RECORD_AUX (the kernel may have dropped records it has not
// reported yet) -- nothing before it can be vouched for. Regions not handed on count as
// missed. The caller stops the event first, so that aux_head and the ring hold still.
uint64_t readPerfRingRecords(const PerfRingView& ring, const uint8_t* tail, const uint8_t* head,
                             const uint8_t* priorHead, uint64_t* byteCount, PerfRingStats& stats,
                             AuxRegionSink* sink);

// The per-CPU report, written to standard error with one write. runtime may be null.
void printPerfRingReport(int cpu, const PerfRingStats& stats, const timespec* runtime);

}  // namespace vespora

#endif  // VESPORA_SPE_PERFRINGDRAIN_H
