// A software perf event of this kernel on the calling thread, with its real ring buffer
// mapped, and the work that makes the kernel write records into it. Also an independent walk
// of the ring's bytes, written apart from the module's cursor, to check the drain against.
#ifndef VESPORA_TESTS_KERNEL_SOFTWAREEVENT_H
#define VESPORA_TESTS_KERNEL_SOFTWAREEVENT_H

#include <linux/perf_event.h>

#include <cstdint>
#include <map>
#include <string>

#include "spe/perfevent.h"
#include "spe/perfringstats.h"

namespace vespora::kernel {

// task-clock sampling of this thread in user mode, with comm, mmap (data mappings too) and
// task records; every record carries the sample-identity trailer.
perf_event_attr softwareEventAttr(uint64_t samplePeriodNs);

// Opens the event disabled on the calling thread and maps 1 + dataPages pages of ring.
class SoftwareEvent {
 public:
  SoftwareEvent(uint64_t dataPages, uint64_t samplePeriodNs);
  ~SoftwareEvent();
  SoftwareEvent(const SoftwareEvent&) = delete;
  SoftwareEvent& operator=(const SoftwareEvent&) = delete;

  // Empty when open and map worked; otherwise why not (with strerror).
  const std::string& refusal() const { return refusal_; }
  int fd() const { return fd_; }
  perf_event_mmap_page* page() const { return static_cast<perf_event_mmap_page*>(ring_); }
  const uint8_t* data() const;
  uint64_t dataSize() const;
  uint64_t head() const;
  uint64_t tail() const;

  bool enable() const;
  bool disable() const;

 private:
  int fd_ = -1;
  void* ring_ = nullptr;
  uint64_t ringBytes_ = 0;
  std::string refusal_;
};

// A small file under the temporary directory; every map() of it makes one PERF_RECORD_MMAP.
class MappableFile {
 public:
  MappableFile();
  ~MappableFile();
  MappableFile(const MappableFile&) = delete;
  MappableFile& operator=(const MappableFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Maps and unmaps the file count times; false if a mapping failed.
  bool map(int count) const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Renames the calling thread (one PERF_RECORD_COMM each time); restores the name at the end.
class ThreadNamer {
 public:
  ThreadNamer();
  ~ThreadNamer();
  void rename(int n) const;

 private:
  char saved_[16] = {};
};

// Burns user-mode CPU time until the event's data_head moves past from, or timeoutMs of wall
// time passes; true when the kernel wrote.
bool spinUntilHeadMoves(const SoftwareEvent& event, uint64_t from, int timeoutMs);

// The module's event seams pointed at software events of this kernel while it lives: each
// CPU's "SPE" event is an event of attr on the set-up thread with a real ring; the AUX area,
// which software events lack, is an anonymous read-only mapping (no PERF_RECORD_AUX ever
// announces it). One at a time: the seams are plain functions, and attr is kept for them.
class SoftwareEventSeams {
 public:
  explicit SoftwareEventSeams(const perf_event_attr& attr);
  ~SoftwareEventSeams();
  SoftwareEventSeams(const SoftwareEventSeams&) = delete;
  SoftwareEventSeams& operator=(const SoftwareEventSeams&) = delete;

  // At most this many CPUs get an event; the others are refused, as a CPU without SPE is.
  static constexpr int kCpus = 2;

 private:
  PerfEventOpenFunction savedOpen_;
  PerfEventIoctlFunction savedIoctl_;
  PerfEventMmapFunction savedMmap_;
};

// What an independent walk of [tail, head) finds.
struct RingWalk {
  std::map<uint32_t, uint64_t> types;  // records per type
  uint64_t records = 0;
  bool sane = true;     // every size at least 8 and no record running past the head
  bool crossesEnd = false;  // the unread bytes run on past the end of the data area
};

RingWalk walkRing(const uint8_t* data, uint64_t dataSize, uint64_t tail, uint64_t head);

// The counters a drain of exactly these records adds: the record counters by type.
PerfRingStats expectedRecordCounters(const RingWalk& walk);

// The record counters of a (ignoring drain counts, streaks and AUX fields).
PerfRingStats recordCounters(const PerfRingStats& a);
PerfRingStats difference(const PerfRingStats& after, const PerfRingStats& before);
// Every counter that differs, by name; empty when equal.
std::string describeTypes(const std::map<uint32_t, uint64_t>& types);

}  // namespace vespora::kernel

#endif  // VESPORA_TESTS_KERNEL_SOFTWAREEVENT_H
