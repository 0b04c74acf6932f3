#include "spe/perfringdrain.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "spe/perfevent.h"
#include "spe/specpuprofiler.h"
#include "spe/support/printmessage.h"

namespace vespora {
namespace {

// Payload of PERF_RECORD_AUX before its sample-identity trailer: aux_offset, aux_size, flags.
constexpr uint64_t kAuxRecordWords = 3 * sizeof(uint64_t);

// The drain messages show positions as their low 32 bits.
unsigned low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void countRecordType(uint32_t type, PerfRingStats& stats) {
  switch (type) {
    case PERF_RECORD_MMAP: ++stats.mmapRecords; break;
    case PERF_RECORD_MMAP2: ++stats.mmap2Records; break;
    case PERF_RECORD_LOST: ++stats.lostRecords; break;
    case PERF_RECORD_COMM: ++stats.commRecords; break;
    case PERF_RECORD_EXIT: ++stats.exitRecords; break;
    case PERF_RECORD_THROTTLE: ++stats.throttleRecords; break;
    case PERF_RECORD_UNTHROTTLE: ++stats.unthrottleRecords; break;
    case PERF_RECORD_FORK: ++stats.forkRecords; break;
    case PERF_RECORD_READ: ++stats.readEventRecords; break;
    case PERF_RECORD_SAMPLE: ++stats.sampleRecords; break;
    case PERF_RECORD_ITRACE_START: ++stats.itraceStartRecords; break;
    case PERF_RECORD_LOST_SAMPLES: ++stats.lostSamplesRecords; break;
    case PERF_RECORD_SWITCH: ++stats.switchRecords; break;
    case PERF_RECORD_SWITCH_CPU_WIDE: ++stats.switchCpuWideRecords; break;
    default: ++stats.otherRecords; break;
  }
}

}  // namespace

AuxRegion drainPerfRing(const PerfRingView& ring, const uint8_t*& priorHead, PerfRingStats& stats) {
  perf_event_mmap_page* page = ring.metadata;
  // Pairs with the kernel's store-release of data_head after it wrote the records: no record
  // byte below the head is read before the head itself.
  const uint64_t dataHead = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
  // Only this reader writes data_tail.
  const uint64_t dataTail = __atomic_load_n(&page->data_tail, __ATOMIC_RELAXED);
  const uint64_t dataOffset = page->data_offset;
  const uint64_t dataSize = page->data_size;

  const uint8_t* base = reinterpret_cast<const uint8_t*>(page) + dataOffset;
  const uint8_t* head = dataSize != 0 ? base + dataHead % dataSize : nullptr;
  const uint8_t* tail = dataSize != 0 ? base + dataTail % dataSize : nullptr;

  // Emptiness is decided on the running byte counters: equal reduced positions are also what
  // a completely full data area, or exactly one lap of new data, looks like. Every drain that
  // reads hands back everything up to the head it saw (a bad record is consumed or the rest
  // discarded), so a head that has not moved since the previous drain equals the tail here
  // and nothing is read, or reported, twice. A data area of no bytes holds no records.
  const bool empty = dataSize == 0 || dataHead == dataTail;
  if (empty) {
    ++stats.emptyDrains;
    ++stats.currentEmptyStreak;
    if (stats.longestEmptyStreak < stats.currentEmptyStreak) {
      stats.longestEmptyStreak = stats.currentEmptyStreak;
    }
    return AuxRegion();
  }
  stats.currentEmptyStreak = 0;
  // A full lap that does not start at the beginning of the area wraps as well.
  if (tail > head || (tail == head && tail != base)) {
    ++stats.wrappedDrains;
  } else {
    ++stats.normalDrains;
  }

  uint64_t byteCount = 0;
  const AuxRegion region = readPerfRingRecords(ring, tail, head, priorHead, &byteCount, stats);

  // Pairs with the kernel's read of data_tail before it reuses ring space: every record byte
  // of this drain has been read before the space is handed back. A plain store would let a
  // weakly ordered CPU publish the tail while reads are still outstanding.
  __atomic_store_n(&page->data_tail, dataTail + byteCount, __ATOMIC_RELEASE);
  priorHead = head;
  return region;
}

AuxRegion readPerfRingRecords(const PerfRingView& ring, const uint8_t* tail, const uint8_t* head,
                              const uint8_t* priorHead, uint64_t* byteCount,
                              PerfRingStats& stats) {
  const perf_event_mmap_page* page = ring.metadata;
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(page) + page->data_offset;
  PerfRingCursor cursor(begin, begin + page->data_size, tail, head);
  bool firstRead = true;
  bool auxSeen = false;
  AuxRegion result;

  while (cursor.position() != nullptr) {
    const PerfRingHeader header = cursor.readHeader();
    if (!header.valid) {
      printMessage(2,
                   "%s [%i]: Failed to read perf_event_header for SPE profiling on cpu %i%s. "
                   "tail=%x head=%x prior head=%x\n",
                   samplerTag, currentThreadId(), ring.cpu,
                   firstRead ? " (first read for this drain of the perf buffer)" : "", low32(tail),
                   low32(head), low32(priorHead));
      ++stats.headerReadFailures;
      // Without a trustworthy size no later record boundary is known: the unread bytes are
      // discarded, so the kernel can write again and the failure is not met a second time.
      cursor.skip(UINT64_MAX);
      *byteCount = cursor.consumed();
      return AuxRegion();
    }
    ++stats.recordsRead;

    if (header.type != PERF_RECORD_AUX) {
      countRecordType(header.type, stats);
      cursor.skip(header.payloadLength);
      firstRead = false;
      continue;
    }

    // A region announced earlier in this drain is superseded: the hardware has written on.
    if (auxSeen) ++stats.auxRecordsMissed;
    // The words are read through a copy, so the record is left by its declared size even when
    // that is shorter than the words.
    PerfRingCursor words = cursor;
    uint64_t auxOffset = 0;
    uint64_t auxSize = 0;
    uint64_t flags = 0;
    const bool complete =
        words.readU64(&auxOffset) && words.readU64(&auxSize) && words.readU64(&flags);
    cursor.skip(header.payloadLength);
    firstRead = false;
    // A bad record is consumed and the drain reads on: left in the ring it would be reported
    // at every poll and, once the ring fills, stop the kernel from writing for good.
    if (complete) {
      // In overwrite mode aux_offset is the end of the new data and aux_size its length.
      if (auxOffset < auxSize || auxOffset > ring.auxBytes) {
        printMessage(2, "%s [%i]: Unexpected perf event AUX record seen (%lu, %lu) for SPE profiling\n",
                     samplerTag, currentThreadId(), static_cast<unsigned long>(auxOffset),
                     static_cast<unsigned long>(auxSize));
        ++stats.auxRecordsFailed;
        // The earlier region of this drain was counted missed above; it stays unparsed.
        auxSeen = false;
        result = AuxRegion();
        continue;
      }
      if (stats.maxAuxLength < auxSize) stats.maxAuxLength = auxSize;
      stats.totalAuxLength += auxSize;
    }
    if (!complete || header.payloadLength < kAuxRecordWords) {
      printMessage(2, "%s [%i]: Failed to read perf event AUX record for SPE profiling\n",
                   samplerTag, currentThreadId());
      ++stats.auxRecordsFailed;
      auxSeen = false;
      result = AuxRegion();
      continue;
    }
    auxSeen = true;
    result = AuxRegion{ring.auxBase, auxOffset - auxSize, auxSize, flags};
  }

  // Every record up to the head was read or consumed.
  *byteCount = cursor.consumed();
  if (auxSeen) ++stats.auxRecordsFlagged;
  return result;
}

namespace {

constexpr size_t kReportBytes = 15000;

struct ReportBuffer {
  char text[kReportBytes] = {};
  size_t used = 0;

  void append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    const size_t room = kReportBytes - 1 - used;
    if (room == 0) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text + used, room, format, args);
    va_end(args);
    if (n > 0) used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
  }
};

}  // namespace

void printPerfRingReport(int cpu, const PerfRingStats& s, const timespec* runtime) {
  ReportBuffer report;
  const int pid = static_cast<int>(getpid());
  const unsigned long drained = s.emptyDrains + s.wrappedDrains + s.normalDrains;
  if (drained == 0) {
    report.append("=\n= ******** SPE sampling report for cpu %i on pid %i : no activity ********\n",
                  cpu, pid);
  } else {
    report.append(
        "=\n= ******** SPE sampling report for cpu %i on pid %i **********************\n", cpu,
        pid);
    report.append("=  # times perf ring buffer drained    : %lu\n", drained);
    report.append("=      * # times no new perf records   : %lu\n", (unsigned long)s.emptyDrains);
    if (s.wrappedDrains != 0 || s.normalDrains != 0) {
      report.append("=      * # times buffer wrapped around : %lu\n",
                    (unsigned long)s.wrappedDrains);
      report.append("=      * # times normal buffer read    : %lu\n",
                    (unsigned long)s.normalDrains);
    }
    if (s.recordsRead != 0) {
      report.append("=  # perf records read                 : %lu\n", (unsigned long)s.recordsRead);
    }
    if (s.headerReadFailures != 0) {
      report.append("=  FAILED to read perf at least %lu perf records headers\n",
                    (unsigned long)s.headerReadFailures);
    }
    if (s.longestEmptyStreak != 0) {
      report.append("=  Longest consecutive series of no perf updates: %lu\n",
                    (unsigned long)s.longestEmptyStreak);
    }
    if (s.recordsRead != 0) {
      const uint64_t auxRecords = s.auxRecordsMissed + s.auxRecordsFailed + s.auxRecordsFlagged;
      report.append(
          "=  -------------------------------------------------\n"
          "=  Max AUX region length reported by PERF_RECORD_AUX         : %.2f KiB\n"
          "=  Average AUX region length reported by PERF_RECORD_AUX     : %.2f KiB\n"
          "=  # PERF_RECORD_AUX records flagged for parsing             : %lu\n"
          "=  # PERF_RECORD_AUX records missed (overwritten before read): %lu\n"
          "=  # PERF_RECORD_AUX records FAILED to parse                 : %lu\n"
          "=  # non-PERF_RECORD_AUX records seen                        : %lu\n",
          static_cast<double>(s.maxAuxLength / 1024),
          static_cast<double>(s.totalAuxLength) / (static_cast<double>(auxRecords) * 1024.0),
          (unsigned long)s.auxRecordsFlagged, (unsigned long)s.auxRecordsMissed,
          (unsigned long)s.auxRecordsFailed,
          (unsigned long)(s.recordsRead - s.auxRecordsMissed - s.auxRecordsFlagged));
      if (runtime != nullptr) {
        const double runtimeNs = static_cast<double>(runtime->tv_sec) * 1e9 +
                                 static_cast<double>(runtime->tv_nsec);
        report.append("=  average # PERF_RECORD_AUX records per second              : %.2f\n",
                      static_cast<double>(auxRecords) * (1e9 / runtimeNs));
      }
    }
    const struct {
      uint64_t count;
      const char* label;
    } types[] = {
        {s.mmapRecords, "=    * # PERF_RECORD_MMAP records seen           : "},
        {s.mmap2Records, "=    * # PERF_RECORD_MMAP2 records seen          : "},
        {s.lostRecords, "=    * # PERF_RECORD_LOST records seen           : "},
        {s.commRecords, "=    * # PERF_RECORD_COMM records seen           : "},
        {s.exitRecords, "=    * # PERF_RECORD_EXIT records seen           : "},
        {s.throttleRecords, "=    * # PERF_RECORD_THROTTLE records seen       : "},
        {s.unthrottleRecords, "=    * # PERF_RECORD_UNTHROTTLE records seen     : "},
        {s.forkRecords, "=    * # PERF_RECORD_FORK records seen           : "},
        {s.readEventRecords, "=    * # PERF_RECORD_READ records seen           : "},
        {s.sampleRecords, "=    * # PERF_RECORD_SAMPLE records seen         : "},
        {s.itraceStartRecords, "=    * # PERF_RECORD_ITRACE_START records seen   : "},
        {s.lostSamplesRecords, "=    * # PERF_RECORD_LOST_SAMPLES records seen   : "},
        {s.switchRecords, "=    * # PERF_RECORD_SWITCH records seen         : "},
        {s.switchCpuWideRecords, "=    * # PERF_RECORD_SWITCH_CPU_WIDE records seen: "},
        {s.otherRecords, "=    * # other records seen                      : "},
    };
    for (const auto& type : types) {
      if (type.count != 0) {
        report.append("%s%lu\n", type.label, (unsigned long)type.count);
      }
    }
    report.append(
        "= **************************************************************************\n=\n");
  }
  (void)writeBytes(2, report.text, report.used);
}

// ---------------------------------------------------------------- SPECpuProfiler operations

AuxRegion SPECpuProfiler::drain() {
  perf_event_mmap_page* page = metadataPage();
  if (page == nullptr) return AuxRegion();  // nothing mapped: nothing to read
  const PerfRingView ring{cpu_, page, auxBuffer, auxBytes};
  return drainPerfRing(ring, priorHead, stats);
}

AuxRegion SPECpuProfiler::readRecords(const uint8_t* tail, const uint8_t* head,
                                      uint64_t* byteCount) {
  perf_event_mmap_page* page = metadataPage();
  if (page == nullptr) return AuxRegion();
  const PerfRingView ring{cpu_, page, auxBuffer, auxBytes};
  uint64_t handled = 0;
  const AuxRegion region = readPerfRingRecords(ring, tail, head, priorHead, &handled, stats);
  *byteCount += handled;
  return region;
}

PerfRingStats SPECpuProfiler::statistics() const { return stats; }

int SPECpuProfiler::cpu() const { return cpu_; }

void SPECpuProfiler::printReport(const timespec* runtime) const {
  printPerfRingReport(cpu_, stats, runtime);
}

}  // namespace vespora
