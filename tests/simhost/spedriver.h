// One simulated SPE event as the Linux SPE driver runs it with a read-only (overwrite-mode) AUX
// mapping, together with the SPE unit that writes the records. The driver writes into the
// module's own ring and AUX mappings:
// - the buffer limit is the half of the AUX area the head is in, or its end; when the head is
//   within one maximum record of the limit, the bytes up to it are zero padding and the next
//   limit is half an area further;
// - the output ends (a PERF_RECORD_AUX{aux_offset = head position in the area, aux_size =
//   bytes since the previous end, flags}) at every limit, at every schedule-out of the sampled
//   thread and at PERF_EVENT_IOC_DISABLE; OVERWRITE is set, and an empty region gets a
//   record only when it carries another flag (an area mapped writable runs in normal mode
//   instead: see auxMapped);
// - data loss ends the output with TRUNCATED | PARTIAL and leaves the event disabled until
//   PERF_EVENT_IOC_ENABLE; a collision adds COLLISION to the next record that a limit or a
//   fault ends (the unit's interrupt reports it; a schedule-out or a disable does not);
// - the metadata page's aux_head is set to the head position at every end of output, whether
//   its PERF_RECORD_AUX was written, dropped or not due (an empty region after padding);
// - every schedule-in that starts the event (a schedule-in of the sampled thread, or
//   PERF_EVENT_IOC_ENABLE while it is on the CPU) writes PERF_RECORD_ITRACE_START, as the
//   perf core does for a PMU that never reports its trace as started;
// - a record that does not fit in the perf ring is dropped and counted; the next record written
//   is then preceded by PERF_RECORD_LOST, while the AUX head has moved on regardless;
// - an event opened enabled runs only from the first schedule-in after its AUX area is mapped;
//   one opened disabled runs from PERF_EVENT_IOC_ENABLE.
// Every entry point takes one mutex, so a second thread can play the hardware while the module
// polls: a reader that disables the event around its copy is ordered after every byte written,
// one that copies while the hardware runs is not. While the event is enabled its AUX area is
// guarded (auxguard.h): a read of it then counts in readsWhileEnabled(), deterministically.
//
// It also keeps the ground truth: what became of every record the hardware wrote, judged by
// data_tail, which it observes before every hardware write, at PERF_EVENT_IOC_DISABLE and when
// asked.
#pragma once

#include <linux/perf_event.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vespora::simhost {

// What a correct reader gets of one record the hardware wrote.
enum class RecordFate : uint8_t {
  Unread,       // intact and not yet consumed (not even announced, perhaps): still to be read
  Read,         // its PERF_RECORD_AUX was consumed while its region was intact
  Overwritten,  // the hardware wrote over the start of its region before the region was read
  Hidden,       // its PERF_RECORD_AUX was dropped, or it was unread when the ring dropped a record
  Cut,          // the record that data loss cut (its region carries PARTIAL)
};

inline bool isReadable(RecordFate fate) {
  return fate == RecordFate::Unread || fate == RecordFate::Read;
}

struct RecordState {
  uint64_t tag = 0;  // the caller's name for the record
  RecordFate fate = RecordFate::Unread;
};

struct DriverCounts {
  uint64_t recordsWritten = 0;      // records the hardware wrote (cut ones included)
  uint64_t recordsRefused = 0;      // records not written: the event was not running
  uint64_t recordsFiltered = 0;     // records the event's type or latency filter discarded
  uint64_t paddingBytes = 0;        // zero bytes written up to a limit
  uint64_t regionsAnnounced = 0;    // PERF_RECORD_AUX records written to the ring
  uint64_t regionsOverwritten = 0;  // announced or not, overwritten before they were read
  uint64_t regionsDropped = 0;      // ended while the ring was full: never announced
  uint64_t regionsHidden = 0;       // announced, but unread when the ring dropped a record
  uint64_t collisionRecords = 0;    // PERF_RECORD_AUX written with COLLISION
  uint64_t truncatedRecords = 0;    // PERF_RECORD_AUX written with TRUNCATED
  uint64_t lostRecords = 0;         // PERF_RECORD_LOST written
  uint64_t droppedRingRecords = 0;  // ring records dropped because the ring was full
  uint64_t itraceStartRecords = 0;  // PERF_RECORD_ITRACE_START written
  // Bytes of the announced regions (their aux_size): all, and those read intact, overwritten
  // before they were read, or hidden by a ring drop.
  uint64_t bytesAnnounced = 0;
  uint64_t bytesRead = 0;
  uint64_t bytesOverwritten = 0;
  uint64_t bytesHidden = 0;
};

class SpeDriver {
 public:
  // Attributes as opened; maxRecordBytes is the PMU's maximum record size.
  SpeDriver(const perf_event_attr& attr, int cpu, int fd, uint64_t inode, uint64_t maxRecordBytes);
  SpeDriver(const SpeDriver&) = delete;
  SpeDriver& operator=(const SpeDriver&) = delete;
  ~SpeDriver();

  // --- The kernel side, called by the simulated host.
  void ringMapped(void* ring);
  // snapshot: the module mapped the area read-only, so the kernel runs it in overwrite mode.
  // Mapped writable, the kernel runs it in normal mode: aux_offset and aux_head are running
  // byte counts and OVERWRITE is not set (the reader is expected to move aux_tail).
  void auxMapped(uint8_t* aux, uint64_t auxBytes, bool snapshot = true);
  // PERF_EVENT_IOC_ENABLE, _DISABLE or _RESET.
  void ioctl(unsigned long request);
  // Called with the event's descriptor whenever the kernel wakes the event's readers: a ring
  // record that takes data_head past the next watermark (wakeup_watermark with watermark set,
  // else half the data area; wakeup_events counts PERF_RECORD_SAMPLE only, which an SPE event
  // never writes), an end of output that data loss truncated (the kernel then disables the
  // event), and, in normal mode, aux_head passing the AUX watermark. The simulated host signals
  // the descriptor's O_ASYNC owner from it.
  void setWakeup(std::function<void(int fd)> wake);
  // The module is about to unmap the mapping at address: when it is this event's ring, what
  // the reader consumed by then is settled from its data_tail, its last word.
  void ringUnmapping(const void* address);

  // --- The SPE unit and the scheduler, called by tests.
  // Writes one record (at most the maximum record size). A record that does not fit before
  // the limit raises the buffer-management interrupt first, which ends the output and starts
  // the next. False, with nothing written, when the event is not running, or when the
  // event's type or latency filter (branch_filter, load_filter, store_filter, min_latency)
  // discards the record, as the hardware does, judged by its Operation Type and total-latency
  // Counter packets (counted in recordsFiltered, and not as refused); with
  // waitWhileStopped, while the event is stopped until PERF_EVENT_IOC_ENABLE (user space
  // disabled it, or the kernel did after data loss), the call first waits (up to a generous
  // bound) for that enable.
  bool writeRecord(const uint8_t* bytes, size_t length, uint64_t tag, bool waitWhileStopped = false);
  // The hardware lost data: the first `keep` bytes of the record are written, then the output
  // ends with TRUNCATED | PARTIAL and the event stays disabled until user space enables it.
  // waitWhileStopped as for writeRecord; the filters judge the bytes kept.
  bool dataLoss(const uint8_t* bytes, size_t keep, uint64_t tag, bool waitWhileStopped = false);
  // The hardware dropped samples: the next PERF_RECORD_AUX that the unit's interrupt ends (at a
  // limit, or on a fault) carries COLLISION.
  void collision();
  // The sampled thread leaves / comes back to this CPU, for a thread outside the profiled
  // process: a switch between two threads of the process swaps their cloned contexts and ends
  // no region, so it is no call here.
  void scheduleOut();
  void scheduleIn();
  // A ring record of another type (header, payload bytes, sample-identity trailer), through
  // the same space check as the AUX records; false when it was dropped.
  bool writeOtherRecord(uint32_t type, uint16_t payloadBytes);

  // --- State and ground truth.
  bool running() const;
  bool timestamps() const { return (attr_.config & 1) != 0; }  // ts_enable
  bool kernelSampling() const { return attr_.exclude_kernel == 0; }
  const perf_event_attr& attr() const { return attr_; }
  int cpu() const { return cpu_; }
  uint64_t auxBytes() const;
  // Free bytes in the ring as the kernel computes them.
  uint64_t ringSpace() const;
  // Every record written, in order, with its fate as of now (data_tail is observed first).
  std::vector<RecordState> records() const;
  DriverCounts counts() const;
  // Reads of the AUX area made while the event was enabled (the unit could have been writing).
  uint64_t readsWhileEnabled() const;

 private:
  enum class RegionState : uint8_t { Open, Announced, Read, Overwritten, Hidden, Dropped };
  struct Region {
    uint64_t absStart = 0;  // bytes written into the area before the region, padding included
    uint64_t absEnd = 0;
    uint64_t ringEnd = 0;  // ring position just past its PERF_RECORD_AUX
    size_t firstRecord = 0;
    size_t recordCount = 0;
    RegionState state = RegionState::Open;
  };

  bool alive() const;
  uint64_t absolute() const { return lap_ * auxBytes_ + offset_; }
  bool intact(const Region& region) const { return absolute() <= region.absStart + auxBytes_; }
  void settle(Region& region, RegionState state) const;
  // mapped: the caller knows the module's mappings stand (no check of the descriptor).
  void observeTail(bool mapped = false) const;
  void begin();
  // management: the end comes from the unit's interrupt (a limit, or a fault), which also
  // reports a pending collision; a schedule-out or a disable does not.
  void end(uint64_t flags, bool management);
  bool writeRing(const void* bytes, uint16_t length);
  bool storeRecord(const uint8_t* bytes, size_t length, uint64_t tag, bool cut);
  bool store(std::unique_lock<std::mutex>& lock, const uint8_t* bytes, size_t length,
             uint64_t tag, bool cut, bool waitWhileStopped);
  // schedIn: a schedule-in (or enable) rather than the restart after a buffer limit.
  void startIfDue(bool mapped, bool schedIn);
  void setEnabled(bool enabled);
  void markUnreadHidden();
  // Has the simulated host signal the descriptor's owner, as the kernel's wake-up does.
  void wakeReaders();

  const perf_event_attr attr_;
  const int cpu_;
  const int fd_;
  const uint64_t inode_;
  const uint64_t maxRecordBytes_;

  mutable std::mutex mutex_;
  std::condition_variable runningChanged_;
  perf_event_mmap_page* page_ = nullptr;
  uint8_t* aux_ = nullptr;
  uint64_t auxBytes_ = 0;
  bool snapshot_ = true;
  bool enabled_;
  bool onCpu_ = true;
  bool disabledByIoctl_ = false;
  bool stoppedByLoss_ = false;  // the kernel disabled it after data loss, until an enable
  // The kernel's wake-up state: rb->wakeup (data_head at the last watermark passed) and, in
  // normal mode, rb->aux_wakeup.
  uint64_t ringWakeup_ = 0;
  uint64_t auxWakeup_ = 0;
  std::function<void(int)> wake_;
  bool active_ = false;  // the output is open: the hardware may write
  uint64_t lap_ = 0;
  uint64_t offset_ = 0;  // head position in the area, 0 to auxBytes_
  uint64_t limit_ = 0;
  uint64_t pendingFlags_ = 0;
  uint64_t lost_ = 0;  // ring records dropped since the last PERF_RECORD_LOST
  int guard_ = -1;     // the AUX area's slot in auxguard
  mutable std::vector<Region> regions_;
  mutable std::vector<RecordState> records_;
  mutable size_t nextUnread_ = 0;  // first region that may still be unread
  mutable DriverCounts counts_;
};

}  // namespace vespora::simhost
