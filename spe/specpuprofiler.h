// One CPU's SPE perf event: the event descriptor, the mapping of its perf ring buffer (the
// metadata page, then the data area) and the read-only mapping of its AUX area, into which
// the hardware writes SPE packets.
#pragma once

#include <linux/perf_event.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "spe/perfconfig.h"
#include "spe/perfringstats.h"

namespace vespora {

// Final: nothing derives from it, so its destructor can stay non-virtual.
class SPECpuProfiler final {
 public:
  // An empty object: no CPU, no descriptor, nothing mapped.
  SPECpuProfiler() = default;
  // Opens the CPU's SPE event and maps its ring (ringBytes, metadata page included) and AUX
  // area (auxBytes). On failure the object is not ready and *error, when given, says why.
  SPECpuProfiler(int cpu, uint32_t type, const PerfConfig& config, uint64_t samplePeriod,
                 uint64_t ringBytes, uint64_t auxBytes, bool excludeKernel, bool excludeHv,
                 std::string* error);
  SPECpuProfiler(SPECpuProfiler&& other) noexcept;
  SPECpuProfiler& operator=(SPECpuProfiler&& other) noexcept;
  SPECpuProfiler(const SPECpuProfiler&) = delete;
  SPECpuProfiler& operator=(const SPECpuProfiler&) = delete;
  // Unmaps the ring, then the AUX area, then closes the event descriptor.
  ~SPECpuProfiler();

  // Resets and enables the event. False, with *error when given, if the object is not ready
  // or an ioctl is refused.
  bool start(std::string* error);
  // Holds the hardware still while the ring and AUX area are read; disabling also makes the
  // kernel announce the newest bytes. False when the ioctl was refused.
  bool pause();
  // Lets a started event run again after pause, including one the kernel turned off after
  // losing data. Does nothing once stopped.
  bool resume();
  // Turns the event off for good; what it wrote so far stays to be read.
  bool stop();
  // Between a successful start and stop.
  bool isRunning() const { return running; }

  int fd() const { return fd_; }
  bool isReady() const { return ready; }
  // Why the kernel refused the open, or a mapping (EPERM there: over the locked-memory
  // limit); 0 when it did not.
  int openErrno() const { return openErrno_; }
  int mappingErrno() const { return mappingErrno_; }
  // Opened without inherit_thread, which older kernels do not know: processes this one forks
  // inherit the event too, and their samples are counted as ours.
  bool inheritsToChildProcesses() const { return inheritsToChildProcesses_; }
  // The ring's metadata page (perf_event_mmap_page); null when nothing is mapped.
  virtual perf_event_mmap_page* metadataPage() const;

  // Drains the ring buffer: every region that is still intact goes to sink (may be null),
  // oldest first. Returns the number of regions handed on.
  uint64_t drain(AuxRegionSink* sink);
  // Reads the records from tail to head, adding the bytes handled to *byteCount.
  uint64_t readRecords(const uint8_t* tail, const uint8_t* head, uint64_t* byteCount,
                       AuxRegionSink* sink);
  PerfRingStats statistics() const;
  int cpu() const;
  // The per-CPU report on standard error; runtime may be null.
  void printReport(const timespec* runtime) const;

 protected:
  // Releases the mappings and the descriptor and leaves the object empty.
  void release() noexcept;
  // Leaves the object empty without releasing anything (after its contents moved away).
  void forget() noexcept;

  // Fields whose names are also operations carry a trailing underscore.
  int32_t cpu_ = -1;
  int32_t fd_ = -1;
  void* ringBuffer = nullptr;
  uint8_t* auxBuffer = nullptr;
  const uint8_t* priorHead = nullptr;
  uint64_t ringBytes = 0;
  uint64_t auxBytes = 0;
  bool ready = false;
  bool running = false;
  int openErrno_ = 0;
  int mappingErrno_ = 0;
  bool inheritsToChildProcesses_ = false;
  PerfRingStats stats;
};

}  // namespace vespora
