// Per-CPU drain statistics, the AUX region a drain hands on, and the byte cursor that walks
// the perf ring's data area (wrapping at its end, stopping at the kernel's head).
#ifndef VESPORA_SPE_PERFRINGSTATS_H
#define VESPORA_SPE_PERFRINGSTATS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vespora {

// Counters of one CPU's ring-buffer drains. The order is fixed: reports and tests read them
// by name, and the whole block is copied by value.
struct PerfRingStats {
  uint64_t emptyDrains = 0;
  uint64_t wrappedDrains = 0;
  uint64_t normalDrains = 0;
  uint64_t recordsRead = 0;
  uint64_t headerReadFailures = 0;
  uint64_t auxRecordsMissed = 0;
  uint64_t auxRecordsFailed = 0;
  uint64_t auxRecordsFlagged = 0;
  uint64_t mmapRecords = 0;
  uint64_t mmap2Records = 0;
  uint64_t lostRecords = 0;
  uint64_t commRecords = 0;
  uint64_t exitRecords = 0;
  uint64_t throttleRecords = 0;
  uint64_t unthrottleRecords = 0;
  uint64_t forkRecords = 0;
  uint64_t readEventRecords = 0;
  uint64_t sampleRecords = 0;
  uint64_t itraceStartRecords = 0;
  uint64_t lostSamplesRecords = 0;
  uint64_t switchRecords = 0;
  uint64_t switchCpuWideRecords = 0;
  uint64_t otherRecords = 0;
  uint64_t currentEmptyStreak = 0;
  uint64_t longestEmptyStreak = 0;
  // Longest and summed aux_size of the regions (auxRecordsFlagged + auxRecordsMissed).
  uint64_t maxAuxLength = 0;
  uint64_t totalAuxLength = 0;
  // PERF_RECORD_AUX records whose flags say the hardware dropped samples (COLLISION) or the
  // kernel lost data and stopped the event (TRUNCATED).
  uint64_t auxCollisionRecords = 0;
  uint64_t auxTruncatedRecords = 0;
  // Of auxRecordsMissed, those missed because the ring filled: the kernel dropped ring
  // records (reported by PERF_RECORD_LOST, or not yet) and with them how much the hardware
  // wrote after the region.
  uint64_t auxRecordsMissedRingFull = 0;
  // How much of what was announced was read intact, and how much was lost and why, in bytes
  // of the regions as PERF_RECORD_AUX announced them (aux_size). auxBytesFlagged: the regions
  // handed on for parsing; auxBytesMissed: those of auxRecordsMissed, of which
  // auxRecordsOverwritten regions (auxBytesOverwritten bytes) the hardware wrote over before
  // the drain, auxBytesMissedRingFull bytes were given up for the full ring, and the rest lay
  // before a PERF_RECORD_AUX or header that could not be read. A rejected PERF_RECORD_AUX
  // announces no bytes.
  uint64_t auxBytesFlagged = 0;
  uint64_t auxBytesMissed = 0;
  uint64_t auxRecordsOverwritten = 0;
  uint64_t auxBytesOverwritten = 0;
  uint64_t auxBytesMissedRingFull = 0;
};


// One region of SPE data in a CPU's AUX area, as one PERF_RECORD_AUX announced it.
struct AuxRegion {
  const uint8_t* auxBase = nullptr;
  uint64_t regionOffset = 0;
  uint64_t regionLength = 0;
  uint64_t flags = 0;
};

// Receives the regions of one drain that are still intact, oldest first. Called during the
// drain, so an implementation copies what it needs before returning.
class AuxRegionSink {
 public:
  virtual void region(const AuxRegion& region) = 0;

 protected:
  ~AuxRegionSink() = default;
};

// A perf_event_header as read from the ring, with its validity and the payload length.
struct PerfRingHeader {
  uint32_t type = 0;
  uint16_t misc = 0;
  uint16_t size = 0;
  bool valid = false;
  uint64_t payloadLength = 0;
};

// Byte cursor over the data area [begin, end). It starts at the reader's tail, wraps at the
// end and turns null once it reaches head. It does not stop at its start position, so a
// cursor that starts at head reads one whole lap (a completely full data area).
class PerfRingCursor {
 public:
  PerfRingCursor(const uint8_t* begin, const uint8_t* end, const uint8_t* start,
                 const uint8_t* head)
      : position_(start), consumed_(0), begin_(begin), end_(end), head_(head) {}

  const uint8_t* position() const { return position_; }
  uint64_t consumed() const { return consumed_; }

  void advance() {
    if (position_ == nullptr) return;
    ++position_;
    ++consumed_;
    if (position_ == end_) position_ = begin_;
    if (position_ == head_) position_ = nullptr;
  }

  // Skips count bytes without reading them; stops having effect at head.
  void skip(uint64_t count) {
    if (position_ == nullptr || count == 0) return;
    // Bytes left before head, going round the end of the data area if needed.
    const uint64_t size = static_cast<uint64_t>(end_ - begin_);
    const uint64_t left = head_ > position_ ? static_cast<uint64_t>(head_ - position_)
                                            : size - static_cast<uint64_t>(position_ - head_);
    if (count >= left) {
      consumed_ += left;
      position_ = nullptr;
      return;
    }
    consumed_ += count;
    const uint64_t toEnd = static_cast<uint64_t>(end_ - position_);
    position_ = count < toEnd ? position_ + count : begin_ + (count - toEnd);
  }

  bool copyBytes(size_t count, void* destination) {
    uint8_t* out = static_cast<uint8_t*>(destination);
    // Most reads lie before both the end of the area and the head: one copy. The byte loop
    // below handles the rest, with the same result.
    if (position_ != nullptr && count != 0 &&
        static_cast<size_t>(end_ - position_) > count &&
        (head_ <= position_ || static_cast<size_t>(head_ - position_) > count)) {
      std::memcpy(out, position_, count);
      position_ += count;
      consumed_ += count;
      return true;
    }
    for (size_t i = 0; i < count; ++i) {
      if (position_ == nullptr) return false;
      out[i] = *position_;
      advance();
    }
    return true;
  }

  // Values in the ring are native-endian; AArch64 and x86-64 are both little-endian.
  bool readU16(uint16_t* value) { return copyBytes(sizeof *value, value); }
  bool readU32(uint32_t* value) { return copyBytes(sizeof *value, value); }
  bool readU64(uint64_t* value) { return copyBytes(sizeof *value, value); }

  PerfRingHeader readHeader() {
    PerfRingHeader header;
    const bool complete = readU32(&header.type) && readU16(&header.misc) && readU16(&header.size);
    header.valid = complete && header.size >= kHeaderBytes;
    header.payloadLength = header.valid ? header.size - kHeaderBytes : 0;
    return header;
  }

  static constexpr uint16_t kHeaderBytes = 8;

 private:
  const uint8_t* position_;
  uint64_t consumed_;
  const uint8_t* begin_;
  const uint8_t* end_;
  const uint8_t* head_;
};

}  // namespace vespora

#endif  // VESPORA_SPE_PERFRINGSTATS_H
