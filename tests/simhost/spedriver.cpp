#include "tests/simhost/spedriver.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tests/pipeline/perfring.h"
#include "tests/simhost/auxguard.h"

namespace vespora::simhost {

namespace {

constexpr uint64_t kTruncated = PERF_AUX_FLAG_TRUNCATED;
constexpr uint64_t kOverwrite = PERF_AUX_FLAG_OVERWRITE;
constexpr uint64_t kPartial = PERF_AUX_FLAG_PARTIAL;
constexpr uint64_t kCollision = PERF_AUX_FLAG_COLLISION;
// The event identifier every record's sample-identity trailer carries.
constexpr uint64_t kEventId = 0x1d;

// A ring record: the header, then the payload words at their offsets, then the sample-identity
// trailer (cpu, reserved, id) that ends every record of the event.
template <size_t kBytes>
struct RingRecord {
  uint8_t bytes[kBytes] = {};
  RingRecord(uint32_t type, int cpu) {
    const perf_event_header header{type, 0, uint16_t(kBytes)};
    std::memcpy(bytes, &header, sizeof header);
    const uint32_t cpuWord = uint32_t(cpu);
    std::memcpy(bytes + kBytes - sim::kSampleIdBytes, &cpuWord, 4);
    std::memcpy(bytes + kBytes - 8, &kEventId, 8);
  }
  template <typename T>
  void put(size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
  }
};
// PERF_RECORD_LOST: header, id, lost, then the trailer.
constexpr uint16_t kLostRecordBytes = 8 + 16 + sim::kSampleIdBytes;
// PERF_RECORD_ITRACE_START: header, pid, tid, then the trailer.
constexpr uint16_t kItraceStartBytes = 8 + 8 + sim::kSampleIdBytes;
// A writer waiting for the event to run gives up after this long: the reader never enabled it.
constexpr auto kRunningWait = std::chrono::seconds(30);

// The driver's branch_filter, load_filter and store_filter (config bits 32-34) and min_latency
// (config2 bits 11:0), as PMSFCR_EL1 and PMSLATFR_EL1 take them.
constexpr uint64_t kBranchFilter = uint64_t{1} << 32;
constexpr uint64_t kLoadFilter = uint64_t{1} << 33;
constexpr uint64_t kStoreFilter = uint64_t{1} << 34;
constexpr uint64_t kMinLatency = 0xfff;

bool filtersSet(const perf_event_attr& attr) {
  return (attr.config & (kBranchFilter | kLoadFilter | kStoreFilter)) != 0 ||
         (attr.config2 & kMinLatency) != 0;
}

// What the hardware's filters let through: with any type bit set, only records of a selected
// type (by the Operation Type packet); with a minimum latency, only records whose total-latency
// Counter packet reaches it.
bool filtersKeep(const perf_event_attr& attr, const uint8_t* bytes, size_t length) {
  int operation = -1;  // the header's class bits 1:0 and the store bit: 0 other, 2 load, 3 store, 4 branch
  int total = -1;
  for (size_t at = 0; at < length;) {
    uint8_t header = bytes[at++];
    if (header == 0x01) break;  // End
    if (header < 0x20) continue;
    bool highIndex = false;  // an extended header naming a counter index of 8 or more
    if (header < 0x40) {
      if (at >= length) break;
      highIndex = (header & 3) != 0;
      header = bytes[at++];
    }
    const size_t size = size_t(1) << ((header >> 4) & 3);
    if (length - at < size) break;
    if ((header & 0xFC) == 0x48) {
      const unsigned cls = header & 3;
      operation = cls == 1 ? 2 + (bytes[at] & 1) : cls == 2 ? 4 : 0;
    } else if (header == 0x98 && !highIndex) {
      total = bytes[at] | bytes[at + 1] << 8;
    } else if (header == 0x71) {
      break;
    }
    at += size;
  }
  const uint64_t types = attr.config & (kBranchFilter | kLoadFilter | kStoreFilter);
  if (types != 0 && !((operation == 4 && (types & kBranchFilter) != 0) ||
                      (operation == 2 && (types & kLoadFilter) != 0) ||
                      (operation == 3 && (types & kStoreFilter) != 0))) {
    return false;
  }
  const uint64_t minLatency = attr.config2 & kMinLatency;
  return minLatency == 0 || (total >= 0 && uint64_t(total) >= minLatency);
}

}  // namespace

SpeDriver::SpeDriver(const perf_event_attr& attr, int cpu, int fd, uint64_t inode,
                     uint64_t maxRecordBytes)
    : attr_(attr),
      cpu_(cpu),
      fd_(fd),
      inode_(inode),
      maxRecordBytes_(maxRecordBytes),
      enabled_(attr.disabled == 0) {}

// The module has unmapped its area by now (it unmaps before closing the event), so its
// protection is left alone.
SpeDriver::~SpeDriver() { auxguard::remove(guard_); }

void SpeDriver::setEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled) {
    auxguard::arm(guard_);
  } else {
    auxguard::disarm(guard_);
  }
}

uint64_t SpeDriver::readsWhileEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return auxguard::faults(guard_);
}

bool SpeDriver::alive() const {
  struct stat file;
  return page_ != nullptr && fstat(fd_, &file) == 0 && uint64_t(file.st_ino) == inode_;
}

void SpeDriver::ringMapped(void* ring) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_ = static_cast<perf_event_mmap_page*>(ring);
}

void SpeDriver::auxMapped(uint8_t* aux, uint64_t auxBytes, bool snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The driver does not start the event here: an event that is already enabled starts at its
  // next schedule-in, an event opened disabled at PERF_EVENT_IOC_ENABLE.
  aux_ = aux;
  auxBytes_ = auxBytes;
  snapshot_ = snapshot;
  auxguard::remove(guard_);
  guard_ = auxguard::add(aux, auxBytes);
  if (enabled_) auxguard::arm(guard_);
}

void SpeDriver::setWakeup(std::function<void(int fd)> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

void SpeDriver::wakeReaders() {
  if (wake_) wake_(fd_);
}

void SpeDriver::ringUnmapping(const void* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (page_ == nullptr || address != static_cast<const void*>(page_)) return;
  observeTail(true);
}

uint64_t SpeDriver::auxBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return auxBytes_;
}

bool SpeDriver::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void SpeDriver::startIfDue(bool mapped, bool schedIn) {
  if (active_ || !enabled_ || !onCpu_ || aux_ == nullptr || !(mapped || alive())) return;
  begin();
  if (!schedIn) return;
  RingRecord<kItraceStartBytes> record(PERF_RECORD_ITRACE_START, cpu_);
  record.put<uint32_t>(8, 1);   // pid
  record.put<uint32_t>(12, 1);  // tid
  if (writeRing(record.bytes, kItraceStartBytes)) ++counts_.itraceStartRecords;
}

// The module issues its ioctls while its mappings stand, so they are used without a check.
void SpeDriver::ioctl(unsigned long request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (page_ == nullptr) return;
  if (request == PERF_EVENT_IOC_DISABLE) {
    observeTail(true);
    if (active_) end(0, false);
    setEnabled(false);
    disabledByIoctl_ = true;
  } else if (request == PERF_EVENT_IOC_ENABLE) {
    disabledByIoctl_ = false;
    stoppedByLoss_ = false;
    // Enabling an enabled event changes nothing, even when it is not running yet.
    if (enabled_) return;
    setEnabled(true);
    startIfDue(true, true);
  }
  runningChanged_.notify_all();
}

void SpeDriver::scheduleOut() {
  std::lock_guard<std::mutex> lock(mutex_);
  observeTail();
  if (active_) end(0, false);
  onCpu_ = false;
}

void SpeDriver::scheduleIn() {
  std::lock_guard<std::mutex> lock(mutex_);
  onCpu_ = true;
  startIfDue(false, true);
  runningChanged_.notify_all();
}

void SpeDriver::collision() {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingFlags_ |= kCollision;
}

// Starts an output from the head the previous one left: the limit is the end of the half the
// head is in; within one maximum record of it, pad to it and take the next half.
void SpeDriver::begin() {
  observeTail(true);  // the padding below may overwrite
  if (offset_ == auxBytes_) {
    offset_ = 0;
    ++lap_;
  }
  const uint64_t half = auxBytes_ / 2;
  limit_ = offset_ < half ? half : auxBytes_;
  if (limit_ - offset_ < maxRecordBytes_) {
    const auxguard::WriteWindow window(guard_);
    std::memset(aux_ + offset_, 0, limit_ - offset_);
    counts_.paddingBytes += limit_ - offset_;
    offset_ = limit_;
    if (offset_ == auxBytes_) {
      offset_ = 0;
      ++lap_;
    }
    limit_ = offset_ + half;
  }
  Region region;
  region.absStart = absolute();
  region.firstRecord = records_.size();
  regions_.push_back(region);
  active_ = true;
}

// Ends the output: the region since begin() is announced with these flags and OVERWRITE.
void SpeDriver::end(uint64_t flags, bool management) {
  active_ = false;
  // A collision waits in the unit's status register for the next management event (a limit
  // or a fault); stopping the output on a schedule-out or a disable does not report it.
  if (management) {
    flags |= pendingFlags_;
    pendingFlags_ = 0;
  }
  if (snapshot_) flags |= kOverwrite;
  Region& region = regions_.back();
  region.absEnd = absolute();
  const uint64_t size = region.absEnd - region.absStart;
  if ((flags & kTruncated) != 0) {
    // Until user space enables it again; the kernel wakes the readers to say so.
    setEnabled(false);
    stoppedByLoss_ = true;
    wakeReaders();
  }
  // In normal mode the readers are woken each time aux_head passes the AUX watermark
  // (aux_watermark, or half the area).
  if (!snapshot_) {
    const uint64_t watermark = attr_.aux_watermark != 0 ? attr_.aux_watermark : auxBytes_ / 2;
    if (watermark != 0 && region.absEnd - auxWakeup_ >= watermark) {
      auxWakeup_ = region.absEnd / watermark * watermark;
      wakeReaders();
    }
  }
  // Set after the record is tried, announced or not: the reader can tell that the area moved
  // on without an announcement.
  struct AuxHeadUpdate {
    perf_event_mmap_page* page;
    uint64_t offset;
    ~AuxHeadUpdate() { __atomic_store_n(&page->aux_head, offset, __ATOMIC_RELEASE); }
  } auxHead{page_, snapshot_ ? offset_ : region.absEnd};
  if (size == 0 && (flags & ~kOverwrite) == 0) {
    // Nothing to announce and nothing to remember: a reader polling an idle event leaves
    // no trace here.
    regions_.pop_back();
    if (nextUnread_ > regions_.size()) nextUnread_ = regions_.size();
    return;
  }
  // In overwrite mode aux_offset is where the head stands in the area (the area's size at its
  // very end); otherwise it is the running count of bytes before the region.
  const uint64_t auxOffset = snapshot_ ? offset_ : region.absStart;
  RingRecord<sim::kAuxRecordBytes> record(PERF_RECORD_AUX, cpu_);
  record.put(8, auxOffset);
  record.put(16, size);
  record.put(24, flags);
  if (!writeRing(record.bytes, sim::kAuxRecordBytes)) {
    settle(region, RegionState::Dropped);
    return;
  }
  region.state = RegionState::Announced;
  region.ringEnd = __atomic_load_n(&page_->data_head, __ATOMIC_RELAXED);
  ++counts_.regionsAnnounced;
  counts_.bytesAnnounced += size;
  if ((flags & kCollision) != 0) ++counts_.collisionRecords;
  if ((flags & kTruncated) != 0) ++counts_.truncatedRecords;
}

// Appends a record to the ring and publishes it, as perf_output_begin/end do: with records
// lost before, PERF_RECORD_LOST goes first and both must fit; what does not fit is dropped
// and counted. The space check leaves one byte free, as the kernel's does.
bool SpeDriver::writeRing(const void* bytes, uint16_t length) {
  sim::PerfRingWriter ring(page_);
  const uint64_t need = length + (lost_ > 0 ? kLostRecordBytes : 0);
  if (ring.space() <= need) {
    ++lost_;
    ++counts_.droppedRingRecords;
    // From here on the reader cannot know how much the hardware writes after the regions it
    // has not consumed yet: they are behind a gap, whatever the dropped record was.
    observeTail(true);
    markUnreadHidden();
    return false;
  }
  if (lost_ > 0) {
    observeTail(true);
    RingRecord<kLostRecordBytes> lost(PERF_RECORD_LOST, cpu_);
    lost.put(8, kEventId);
    lost.put(16, lost_);
    (void)ring.write(lost.bytes, kLostRecordBytes, false);
    lost_ = 0;
    ++counts_.lostRecords;
    // The regions it stands behind were hidden at the first drop: no record was written since
    // that did not carry this one in front.
  }
  (void)ring.write(bytes, length, false);
  ring.publish();
  // rb->watermark: wakeup_watermark when the attribute asks for it (at most the data area),
  // else half the data area; data_head passing it wakes the readers, once per record.
  const uint64_t dataSize = page_->data_size;
  uint64_t watermark = attr_.watermark != 0 ? std::min<uint64_t>(dataSize, attr_.wakeup_watermark) : 0;
  if (watermark == 0) watermark = dataSize / 2;
  if (watermark != 0 && ring.head() - ringWakeup_ > watermark) {
    ringWakeup_ += watermark;
    wakeReaders();
  }
  return true;
}

void SpeDriver::markUnreadHidden() {
  for (size_t i = nextUnread_; i < regions_.size(); ++i) {
    if (regions_[i].state == RegionState::Announced) settle(regions_[i], RegionState::Hidden);
  }
}

bool SpeDriver::writeOtherRecord(uint32_t type, uint16_t payloadBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!alive()) return false;
  const uint16_t size = uint16_t(8 + payloadBytes + sim::kSampleIdBytes);
  std::vector<uint8_t> bytes(size, 0xA5);
  const perf_event_header header{type, 0, size};
  std::memcpy(bytes.data(), &header, sizeof header);
  return writeRing(bytes.data(), size);
}

uint64_t SpeDriver::ringSpace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (page_ == nullptr) return 0;
  sim::PerfRingWriter ring(page_);
  const uint64_t space = ring.space();
  return space > 0 ? space - 1 : 0;
}

// Regions whose PERF_RECORD_AUX the reader has consumed are read, intact or overwritten as
// the head stands now. Only the bookkeeping looks at data_tail here: the SPE unit's writes do
// not wait for the reader, so this load orders nothing (the ring's space check does).
void SpeDriver::observeTail(bool mapped) const {
  if (nextUnread_ == regions_.size() || !(mapped || alive())) return;
  const uint64_t tail = __atomic_load_n(&page_->data_tail, __ATOMIC_RELAXED);
  for (; nextUnread_ < regions_.size(); ++nextUnread_) {
    Region& region = regions_[nextUnread_];
    if (region.state == RegionState::Announced) {
      if (region.ringEnd > tail) break;
      settle(region, intact(region) ? RegionState::Read : RegionState::Overwritten);
    } else if (region.state == RegionState::Open) {
      break;
    }
  }
}

void SpeDriver::settle(Region& region, RegionState state) const {
  region.state = state;
  const uint64_t size = region.absEnd - region.absStart;
  RecordFate fate = RecordFate::Read;
  if (state == RegionState::Read) {
    counts_.bytesRead += size;
  } else if (state == RegionState::Overwritten) {
    fate = RecordFate::Overwritten;
    ++counts_.regionsOverwritten;
    counts_.bytesOverwritten += size;
  } else if (state == RegionState::Hidden) {
    fate = RecordFate::Hidden;
    ++counts_.regionsHidden;
    counts_.bytesHidden += size;
  } else if (state == RegionState::Dropped) {
    fate = RecordFate::Hidden;
    ++counts_.regionsDropped;
  }
  for (size_t i = region.firstRecord; i < region.firstRecord + region.recordCount; ++i) {
    if (records_[i].fate != RecordFate::Cut) records_[i].fate = fate;
  }
}

bool SpeDriver::storeRecord(const uint8_t* bytes, size_t length, uint64_t tag, bool cut) {
  if (length > maxRecordBytes_) throw std::length_error("SPE record above the maximum size");
  observeTail(true);
  if (offset_ + length > limit_) {
    // Buffer-management interrupt: the handler ends the output and starts the next one.
    end(0, true);
    startIfDue(false, false);
    if (!active_) return false;
    // The padding at the start of an output leaves room for a record of the maximum size.
    if (offset_ + length > limit_) throw std::logic_error("no room for a record after the limit");
  }
  {
    const auxguard::WriteWindow window(guard_);
    std::memcpy(aux_ + offset_, bytes, length);
  }
  offset_ += length;
  records_.push_back(RecordState{tag, cut ? RecordFate::Cut : RecordFate::Unread});
  ++regions_.back().recordCount;
  ++counts_.recordsWritten;
  return true;
}

bool SpeDriver::writeRecord(const uint8_t* bytes, size_t length, uint64_t tag,
                            bool waitWhileStopped) {
  std::unique_lock<std::mutex> lock(mutex_);
  return store(lock, bytes, length, tag, false, waitWhileStopped);
}

bool SpeDriver::dataLoss(const uint8_t* bytes, size_t keep, uint64_t tag, bool waitWhileStopped) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!store(lock, bytes, keep, tag, true, waitWhileStopped)) return false;
  end(kTruncated | kPartial, true);
  return true;
}

// The wait and the write happen under one hold of the lock, so no disable can come between.
bool SpeDriver::store(std::unique_lock<std::mutex>& lock, const uint8_t* bytes, size_t length,
                      uint64_t tag, bool cut, bool waitWhileStopped) {
  if (waitWhileStopped) {
    (void)runningChanged_.wait_for(lock, kRunningWait,
                                   [this] { return !disabledByIoctl_ && !stoppedByLoss_; });
  }
  // The unit drops a filtered sample before it writes anything, running or not.
  if (active_ && filtersSet(attr_) && !filtersKeep(attr_, bytes, length)) {
    ++counts_.recordsFiltered;
    return false;
  }
  if (!active_ || !alive() || !storeRecord(bytes, length, tag, cut)) {
    ++counts_.recordsRefused;
    return false;
  }
  return true;
}

std::vector<RecordState> SpeDriver::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  observeTail();
  std::vector<RecordState> result = records_;
  // An unread region is still readable while the hardware has not come round to its start.
  for (size_t i = nextUnread_; i < regions_.size(); ++i) {
    const Region& region = regions_[i];
    const bool pending = region.state == RegionState::Announced || region.state == RegionState::Open;
    if (!pending || intact(region)) continue;
    for (size_t r = region.firstRecord; r < region.firstRecord + region.recordCount; ++r) {
      if (result[r].fate == RecordFate::Unread) result[r].fate = RecordFate::Overwritten;
    }
  }
  return result;
}

DriverCounts SpeDriver::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  observeTail();
  DriverCounts counts = counts_;
  for (size_t i = nextUnread_; i < regions_.size(); ++i) {
    const Region& region = regions_[i];
    const bool pending = region.state == RegionState::Announced || region.state == RegionState::Open;
    if (pending && !intact(region)) {
      ++counts.regionsOverwritten;
      if (region.state == RegionState::Announced) counts.bytesOverwritten += region.absEnd - region.absStart;
    }
  }
  return counts;
}

}  // namespace vespora::simhost
