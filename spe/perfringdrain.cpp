#include "spe/perfringdrain.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "spe/auxcompleteness.h"
#include "spe/perfevent.h"
#include "spe/specpuprofiler.h"
#include "spe/support/printmessage.h"

namespace vespora {
namespace {

// Payload of PERF_RECORD_AUX before its sample-identity trailer: aux_offset, aux_size, flags.
constexpr uint64_t kAuxRecordWords = 3 * sizeof(uint64_t);
// A whole PERF_RECORD_AUX of our events: header, the three words and the sample-identity
// trailer.
constexpr uint64_t kAuxRecordBytes =
    sizeof(perf_event_header) + kAuxRecordWords + kSpeSampleIdBytes;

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

uint64_t drainPerfRing(const PerfRingView& ring, const uint8_t*& priorHead, PerfRingStats& stats,
                       AuxRegionSink* sink) {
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
    return 0;
  }
  stats.currentEmptyStreak = 0;
  // A full lap that does not start at the beginning of the area wraps as well.
  if (tail > head || (tail == head && tail != base)) {
    ++stats.wrappedDrains;
  } else {
    ++stats.normalDrains;
  }

  uint64_t byteCount = 0;
  const uint64_t regions =
      readPerfRingRecords(ring, tail, head, priorHead, &byteCount, stats, sink);

  // Pairs with the kernel's read of data_tail before it reuses ring space: every record byte
  // of this drain has been read before the space is handed back. A plain store would let a
  // weakly ordered CPU publish the tail while reads are still outstanding.
  __atomic_store_n(&page->data_tail, dataTail + byteCount, __ATOMIC_RELEASE);
  priorHead = head;
  return regions;
}

namespace {

// The words of one PERF_RECORD_AUX and whether the drain can use them.
struct AuxWords {
  uint64_t auxOffset = 0;
  uint64_t auxSize = 0;
  uint64_t flags = 0;
  bool complete = false;  // all three words lay before the head
  bool inRange = false;   // the region lies inside the AUX area
  bool usable = false;    // complete, in range and not shorter than the three words
};

// Reads through a copy of the cursor, so the caller leaves the record by its declared size
// even when that is shorter than the words.
AuxWords readAuxWords(PerfRingCursor cursor, const PerfRingHeader& header, uint64_t auxBytes) {
  AuxWords words;
  words.complete = cursor.readU64(&words.auxOffset) && cursor.readU64(&words.auxSize) &&
                   cursor.readU64(&words.flags);
  // In overwrite mode aux_offset is the end of the new data and aux_size its length.
  words.inRange = words.complete && words.auxOffset >= words.auxSize && words.auxOffset <= auxBytes;
  words.usable = words.inRange && header.payloadLength >= kAuxRecordWords;
  return words;
}

// Follows the regions of one drain through the AUX area: the space the driver skipped
// (padding) before each region, and the bytes written from the first region after the last
// hole in the sequence.
class AuxSequence {
 public:
  explicit AuxSequence(uint64_t auxBytes) : auxBytes_(auxBytes) {}

  // A hole: what was written before it is unknown. ringFull: the ring's lack of space made it.
  void hole(uint64_t regionsSoFar, bool ringFull) {
    firstUsable_ = regionsSoFar;
    if (ringFull) ringFullUpTo_ = regionsSoFar;
    havePrevious_ = false;
    written_ = 0;
  }

  // Bytes the hardware wrote after the newest region without announcing them: the area's head
  // (aux_head) has moved past the region's end. Only whole laps cannot show here.
  void unannounced(uint64_t auxHead) {
    if (!havePrevious_ || auxBytes_ == 0) return;
    written_ += (auxHead % auxBytes_ + auxBytes_ - previousEnd_ % auxBytes_) % auxBytes_;
  }

  // Adds a usable region and the space the driver skipped before it.
  void add(const AuxWords& words) {
    const uint64_t start = words.auxOffset - words.auxSize;
    uint64_t gap = 0;
    if (havePrevious_ && auxBytes_ != 0) {
      gap = (start + auxBytes_ - previousEnd_ % auxBytes_) % auxBytes_;
    }
    previousEnd_ = words.auxOffset;
    havePrevious_ = true;
    written_ += gap + words.auxSize;
  }

  uint64_t firstUsable() const { return firstUsable_; }
  uint64_t ringFullUpTo() const { return ringFullUpTo_; }
  uint64_t written() const { return written_; }

 private:
  uint64_t auxBytes_;
  uint64_t firstUsable_ = 0;
  uint64_t ringFullUpTo_ = 0;
  bool havePrevious_ = false;
  uint64_t previousEnd_ = 0;
  uint64_t written_ = 0;
};

// What the ring says beyond its records, read once the records are: the area's head and
// whether the kernel can have dropped a record since the newest one.
struct RingEnd {
  uint64_t auxHead = 0;
  bool mayHaveDropped = false;
};

// The kernel drops a ring record when it does not fit in the free space (it keeps one byte
// free), and from then on every record until the reader frees space, reporting them with
// PERF_RECORD_LOST only in front of the next record that fits -- after this drain. Free space
// only shrinks between two drains, so a ring in which one PERF_RECORD_AUX still fits dropped
// nothing since the last drain; one in which it does not may have dropped regions of any
// length, whole laps of the area included, so nothing it announced can be vouched for.
RingEnd readRingEnd(const perf_event_mmap_page* page, const uint8_t* tail, const uint8_t* head) {
  RingEnd end;
  // Set by the kernel at every end of the hardware's output, announced or dropped: in
  // overwrite mode the driver's offset in the area. The event is stopped while it is read.
  end.auxHead = __atomic_load_n(&page->aux_head, __ATOMIC_ACQUIRE);
  const uint64_t size = page->data_size;
  // Equal positions: one whole lap unread (see PerfRingCursor).
  const uint64_t used = head > tail ? uint64_t(head - tail) : size - uint64_t(tail - head);
  end.mayHaveDropped = size - used < kAuxRecordBytes + 1;
  return end;
}

// First pass over the records: where the last hole lies and how much was written after it.
// It counts nothing; the second pass reads the same bytes (the kernel does not write below
// the head before data_tail moves).
AuxSequence scanAuxSequence(const uint8_t* begin, const uint8_t* end, const uint8_t* tail,
                            const uint8_t* head, uint64_t auxBytes, const RingEnd& ringEnd) {
  AuxSequence sequence(auxBytes);
  PerfRingCursor cursor(begin, end, tail, head);
  uint64_t regions = 0;
  bool complete = true;
  while (cursor.position() != nullptr) {
    const PerfRingHeader header = cursor.readHeader();
    if (!header.valid) {
      sequence.hole(regions, false);
      complete = false;
      break;
    }
    if (header.type == PERF_RECORD_LOST) {
      sequence.hole(regions, true);
    } else if (header.type == PERF_RECORD_AUX) {
      const AuxWords words = readAuxWords(cursor, header, auxBytes);
      if (words.usable) {
        sequence.add(words);
        ++regions;
      } else {
        sequence.hole(regions, false);
      }
    }
    cursor.skip(header.payloadLength);
  }
  if (complete) {
    if (ringEnd.mayHaveDropped) {
      sequence.hole(regions, true);
    } else {
      sequence.unannounced(ringEnd.auxHead);
    }
  }
  return sequence;
}

}  // namespace

uint64_t readPerfRingRecords(const PerfRingView& ring, const uint8_t* tail, const uint8_t* head,
                             const uint8_t* priorHead, uint64_t* byteCount, PerfRingStats& stats,
                             AuxRegionSink* sink) {
  const perf_event_mmap_page* page = ring.metadata;
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(page) + page->data_offset;
  const uint8_t* end = begin + page->data_size;
  const AuxSequence scanned =
      scanAuxSequence(begin, end, tail, head, ring.auxBytes, readRingEnd(page, tail, head));
  AuxSequence sequence(ring.auxBytes);
  PerfRingCursor cursor(begin, end, tail, head);
  bool firstRead = true;
  uint64_t regions = 0;  // usable PERF_RECORD_AUX records so far
  uint64_t handedOn = 0;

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
      return handedOn;
    }
    ++stats.recordsRead;

    if (header.type != PERF_RECORD_AUX) {
      countRecordType(header.type, stats);
      cursor.skip(header.payloadLength);
      firstRead = false;
      continue;
    }

    const AuxWords words = readAuxWords(cursor, header, ring.auxBytes);
    cursor.skip(header.payloadLength);
    firstRead = false;
    // A bad record is consumed and the drain reads on: left in the ring it would be reported
    // at every poll and, once the ring fills, stop the kernel from writing for good.
    if (words.complete && !words.inRange) {
      printMessage(2, "%s [%i]: Unexpected perf event AUX record seen (%lu, %lu) for SPE profiling\n",
                   samplerTag, currentThreadId(), static_cast<unsigned long>(words.auxOffset),
                   static_cast<unsigned long>(words.auxSize));
      ++stats.auxRecordsFailed;
      continue;
    }
    if (!words.usable) {
      printMessage(2, "%s [%i]: Failed to read perf event AUX record for SPE profiling\n",
                   samplerTag, currentThreadId());
      ++stats.auxRecordsFailed;
      continue;
    }
    // Over the regions, each counted below as flagged or missed: the report's maximum and
    // average then describe the same regions.
    if (stats.maxAuxLength < words.auxSize) stats.maxAuxLength = words.auxSize;
    stats.totalAuxLength += words.auxSize;
    if ((words.flags & PERF_AUX_FLAG_COLLISION) != 0) ++stats.auxCollisionRecords;
    if ((words.flags & PERF_AUX_FLAG_TRUNCATED) != 0) ++stats.auxTruncatedRecords;

    const uint64_t index = regions++;
    if (index < scanned.firstUsable()) {
      // A hole later in this drain hides how much was written after this region.
      ++stats.auxRecordsMissed;
      stats.auxBytesMissed += words.auxSize;
      if (index < scanned.ringFullUpTo()) {
        ++stats.auxRecordsMissedRingFull;
        stats.auxBytesMissedRingFull += words.auxSize;
      }
      continue;
    }
    // sequence.written(): from the start of the usable sequence to the end of this region.
    sequence.add(words);
    const uint64_t writtenAfter = scanned.written() - sequence.written();
    if (writtenAfter + words.auxSize > ring.auxBytes) {
      // The hardware came round the area and wrote over (part of) this region.
      ++stats.auxRecordsMissed;
      stats.auxBytesMissed += words.auxSize;
      ++stats.auxRecordsOverwritten;
      stats.auxBytesOverwritten += words.auxSize;
      continue;
    }
    ++stats.auxRecordsFlagged;
    stats.auxBytesFlagged += words.auxSize;
    ++handedOn;
    if (sink != nullptr) {
      sink->region(AuxRegion{ring.auxBase, words.auxOffset - words.auxSize, words.auxSize,
                             words.flags});
    }
  }

  // Every record up to the head was read or consumed.
  *byteCount = cursor.consumed();
  return handedOn;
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
      // The length figures cover the regions (flagged or missed), in KiB with their fraction.
      const uint64_t regions = s.auxRecordsFlagged + s.auxRecordsMissed;
      const double averageAuxLength =
          regions == 0 ? 0.0 : static_cast<double>(s.totalAuxLength) / static_cast<double>(regions);
      report.append(
          "=  -------------------------------------------------\n"
          "=  Max AUX region length reported by PERF_RECORD_AUX         : %.2f KiB\n"
          "=  Average AUX region length reported by PERF_RECORD_AUX     : %.2f KiB\n"
          "=  # PERF_RECORD_AUX records flagged for parsing             : %lu\n"
          "=  # PERF_RECORD_AUX records missed (overwritten before read): %lu\n"
          "=  # PERF_RECORD_AUX records FAILED to parse                 : %lu\n"
          "=  # non-PERF_RECORD_AUX records seen                        : %lu\n",
          static_cast<double>(s.maxAuxLength) / 1024.0, averageAuxLength / 1024.0,
          (unsigned long)s.auxRecordsFlagged, (unsigned long)s.auxRecordsMissed,
          (unsigned long)s.auxRecordsFailed,
          (unsigned long)(s.recordsRead - s.auxRecordsMissed - s.auxRecordsFlagged));
      if (s.auxCollisionRecords != 0) {
        report.append("=  # PERF_RECORD_AUX records with COLLISION (samples dropped): %lu\n",
                      (unsigned long)s.auxCollisionRecords);
      }
      if (s.auxTruncatedRecords != 0) {
        report.append("=  # PERF_RECORD_AUX records TRUNCATED (sampling restarted)  : %lu\n",
                      (unsigned long)s.auxTruncatedRecords);
      }
      if (s.auxRecordsMissedRingFull != 0) {
        report.append("=  # PERF_RECORD_AUX records missed as the perf ring filled  : %lu"
                      " (raise ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE)\n",
                      (unsigned long)s.auxRecordsMissedRingFull);
      }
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
    AuxCompleteness completeness;
    completeness.add(s);
    if (completeness.anyLost()) {
      char lines[1024];
      (void)formatCompletenessLines(completeness, lines, sizeof lines);
      report.append("=  -------------------------------------------------\n%s", lines);
    }
    report.append(
        "= **************************************************************************\n=\n");
  }
  (void)writeBytes(2, report.text, report.used);
}

// ---------------------------------------------------------------- SPECpuProfiler operations

uint64_t SPECpuProfiler::drain(AuxRegionSink* sink) {
  perf_event_mmap_page* page = metadataPage();
  if (page == nullptr) return 0;  // nothing mapped: nothing to read
  const PerfRingView ring{cpu_, page, auxBuffer, auxBytes};
  return drainPerfRing(ring, priorHead, stats, sink);
}

uint64_t SPECpuProfiler::readRecords(const uint8_t* tail, const uint8_t* head,
                                     uint64_t* byteCount, AuxRegionSink* sink) {
  perf_event_mmap_page* page = metadataPage();
  if (page == nullptr) return 0;
  const PerfRingView ring{cpu_, page, auxBuffer, auxBytes};
  uint64_t handled = 0;
  const uint64_t regions =
      readPerfRingRecords(ring, tail, head, priorHead, &handled, stats, sink);
  *byteCount += handled;
  return regions;
}

PerfRingStats SPECpuProfiler::statistics() const { return stats; }

int SPECpuProfiler::cpu() const { return cpu_; }

void SPECpuProfiler::printReport(const timespec* runtime) const {
  printPerfRingReport(cpu_, stats, runtime);
}

}  // namespace vespora
