#include "tests/kernel/softwareevent.h"

#include "tests/pipeline/perfringstatsfields.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vespora::kernel {

namespace {

perf_event_attr seamsAttr;  // what SoftwareEventSeams opens

int openSoftwareEvent(const perf_event_attr*, int pid, int cpu, unsigned long flags) {
  if (cpu >= SoftwareEventSeams::kCpus) {
    errno = ENODEV;
    return -1;
  }
  return static_cast<int>(syscall(SYS_perf_event_open, &seamsAttr, pid, -1, -1, flags));
}

void* mapRingOrAnonymousAux(void* address, size_t length, int protection, int flags, int fd,
                            off_t offset) {
  if (offset == 0) return mmap(address, length, protection, flags, fd, 0);
  return mmap(address, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

}  // namespace

SoftwareEventSeams::SoftwareEventSeams(const perf_event_attr& attr)
    : savedOpen_(perfEventOpen), savedIoctl_(perfEventIoctl), savedMmap_(perfEventMmap) {
  seamsAttr = attr;
  perfEventOpen = &openSoftwareEvent;
  perfEventIoctl = &perfEventIoctlSyscall;
  perfEventMmap = &mapRingOrAnonymousAux;
}

SoftwareEventSeams::~SoftwareEventSeams() {
  perfEventOpen = savedOpen_;
  perfEventIoctl = savedIoctl_;
  perfEventMmap = savedMmap_;
}

perf_event_attr softwareEventAttr(uint64_t samplePeriodNs) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.sample_period = samplePeriodNs;
  attr.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  attr.comm = 1;
  attr.mmap = 1;
  attr.mmap_data = 1;  // data mappings of a file are reported too, no executable file needed
  attr.task = 1;
  attr.sample_id_all = 1;
  return attr;
}

SoftwareEvent::SoftwareEvent(uint64_t dataPages, uint64_t samplePeriodNs) {
  perf_event_attr attr = softwareEventAttr(samplePeriodNs);
  errno = 0;
  fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd_ < 0) {
    const int err = errno;
    refusal_ = std::string("perf_event_open refused: ") + std::strerror(err);
    fd_ = -1;
    return;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  ringBytes_ = page * (1 + dataPages);
  // Writable: the kernel then honours data_tail and never overwrites unread records.
  void* ring = mmap(nullptr, ringBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (ring == MAP_FAILED) {
    const int err = errno;
    refusal_ = std::string("mmap of the perf ring refused: ") + std::strerror(err);
    return;
  }
  ring_ = ring;
}

SoftwareEvent::~SoftwareEvent() {
  if (ring_ != nullptr) (void)munmap(ring_, ringBytes_);
  if (fd_ >= 0) (void)close(fd_);
}

const uint8_t* SoftwareEvent::data() const {
  return static_cast<const uint8_t*>(ring_) + page()->data_offset;
}

uint64_t SoftwareEvent::dataSize() const { return page()->data_size; }

uint64_t SoftwareEvent::head() const {
  return __atomic_load_n(&page()->data_head, __ATOMIC_ACQUIRE);
}

uint64_t SoftwareEvent::tail() const {
  return __atomic_load_n(&page()->data_tail, __ATOMIC_ACQUIRE);
}

bool SoftwareEvent::enable() const { return ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0) == 0; }

bool SoftwareEvent::disable() const { return ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0) == 0; }

MappableFile::MappableFile() {
  const char* tmp = std::getenv("TMPDIR");
  path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kernelring-XXXXXX";
  fd_ = mkstemp(path_.data());
  if (fd_ < 0) return;
  if (ftruncate(fd_, 4096) != 0) {
    (void)close(fd_);
    fd_ = -1;
  }
}

MappableFile::~MappableFile() {
  if (fd_ >= 0) {
    (void)close(fd_);
    (void)unlink(path_.c_str());
  }
}

bool MappableFile::map(int count) const {
  for (int i = 0; i < count; ++i) {
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return false;
    (void)munmap(p, 4096);
  }
  return true;
}

ThreadNamer::ThreadNamer() { (void)prctl(PR_GET_NAME, saved_, 0, 0, 0); }

ThreadNamer::~ThreadNamer() { (void)prctl(PR_SET_NAME, saved_, 0, 0, 0); }

void ThreadNamer::rename(int n) const {
  const std::string name = "ring-" + std::to_string(n % 100000);
  (void)prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

bool spinUntilHeadMoves(const SoftwareEvent& event, uint64_t from, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  volatile uint64_t sink = 0;
  while (event.head() == from) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

RingWalk walkRing(const uint8_t* data, uint64_t dataSize, uint64_t tail, uint64_t head) {
  RingWalk walk;
  walk.crossesEnd = head > tail && tail % dataSize + (head - tail) > dataSize;
  uint64_t at = tail;
  while (at < head) {
    perf_event_header header;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&header);
    for (uint64_t i = 0; i < sizeof header; ++i) bytes[i] = data[(at + i) % dataSize];
    if (header.size < sizeof header || at + header.size > head) {
      walk.sane = false;
      break;
    }
    ++walk.types[header.type];
    ++walk.records;
    at += header.size;
  }
  return walk;
}

namespace {

uint64_t* counterOfType(PerfRingStats& s, uint32_t type) {
  switch (type) {
    case PERF_RECORD_MMAP: return &s.mmapRecords;
    case PERF_RECORD_MMAP2: return &s.mmap2Records;
    case PERF_RECORD_LOST: return &s.lostRecords;
    case PERF_RECORD_COMM: return &s.commRecords;
    case PERF_RECORD_EXIT: return &s.exitRecords;
    case PERF_RECORD_THROTTLE: return &s.throttleRecords;
    case PERF_RECORD_UNTHROTTLE: return &s.unthrottleRecords;
    case PERF_RECORD_FORK: return &s.forkRecords;
    case PERF_RECORD_READ: return &s.readEventRecords;
    case PERF_RECORD_SAMPLE: return &s.sampleRecords;
    case PERF_RECORD_ITRACE_START: return &s.itraceStartRecords;
    case PERF_RECORD_LOST_SAMPLES: return &s.lostSamplesRecords;
    case PERF_RECORD_SWITCH: return &s.switchRecords;
    case PERF_RECORD_SWITCH_CPU_WIDE: return &s.switchCpuWideRecords;
    case PERF_RECORD_AUX: return nullptr;
    default: return &s.otherRecords;
  }
}

}  // namespace

PerfRingStats expectedRecordCounters(const RingWalk& walk) {
  PerfRingStats s;
  s.recordsRead = walk.records;
  for (const auto& [type, count] : walk.types) {
    if (uint64_t* counter = counterOfType(s, type)) *counter += count;
  }
  return s;
}

PerfRingStats recordCounters(const PerfRingStats& a) {
  PerfRingStats s;
#define VESPORA_COPY(field) s.field = a.field;
  VESPORA_RECORD_FIELDS(VESPORA_COPY)
#undef VESPORA_COPY
  return s;
}

PerfRingStats difference(const PerfRingStats& after, const PerfRingStats& before) {
  PerfRingStats s;
#define VESPORA_SUB(field) s.field = after.field - before.field;
  VESPORA_ALL_FIELDS(VESPORA_SUB)
#undef VESPORA_SUB
  return s;
}

std::string describeTypes(const std::map<uint32_t, uint64_t>& types) {
  static const std::map<uint32_t, const char*> kNames = {
      {PERF_RECORD_MMAP, "MMAP"},   {PERF_RECORD_LOST, "LOST"},     {PERF_RECORD_COMM, "COMM"},
      {PERF_RECORD_EXIT, "EXIT"},   {PERF_RECORD_THROTTLE, "THROTTLE"},
      {PERF_RECORD_UNTHROTTLE, "UNTHROTTLE"}, {PERF_RECORD_FORK, "FORK"},
      {PERF_RECORD_SAMPLE, "SAMPLE"}, {PERF_RECORD_MMAP2, "MMAP2"},
  };
  std::string text;
  for (const auto& [type, count] : types) {
    const auto name = kNames.find(type);
    text += (text.empty() ? "" : " ") +
            (name != kNames.end() ? std::string(name->second) : "type " + std::to_string(type)) +
            "=" + std::to_string(count);
  }
  return text;
}

}  // namespace vespora::kernel
