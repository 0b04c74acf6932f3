#include "spe/specpuprofiler.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "spe/perfevent.h"

namespace vespora {

namespace {

// prefix, the system's text for err, separator, the descriptor and a newline.
void setSystemError(std::string* error, const char* prefix, int err, const char* separator, int fd) {
  if (error == nullptr) return;
  *error = prefix;
  *error += std::strerror(err);
  *error += separator;
  *error += std::to_string(fd);
  *error += "\n";
}

}  // namespace

SPECpuProfiler::SPECpuProfiler(int cpu, uint32_t type, const PerfConfig& config,
                               uint64_t samplePeriod, uint64_t ringBytes, uint64_t auxBytes,
                               bool excludeKernel, bool excludeHv, std::string* error)
    : cpu_(cpu), ringBytes(ringBytes), auxBytes(auxBytes) {
  perf_event_attr attr = makeSpeEventAttr(type, config, samplePeriod, excludeKernel, excludeHv,
                                          static_cast<uint32_t>(auxBytes / 3));
  errno = 0;
  fd_ = perfEventOpen(&attr, 0, cpu, PERF_FLAG_FD_CLOEXEC);
  int err = errno;
  if (fd_ == -1 && err == EINVAL) {
    // Kernels older than 5.13 hold inherit_thread for a reserved bit and answer EINVAL.
    // Without it forked processes inherit the event too. Any other cause of EINVAL refuses
    // the second open as well, and is reported as usual.
    attr.inherit_thread = 0;
    errno = 0;
    fd_ = perfEventOpen(&attr, 0, cpu, PERF_FLAG_FD_CLOEXEC);
    err = errno;
    inheritsToChildProcesses_ = fd_ != -1 && err == 0;
  }
  if (fd_ == -1 || err != 0) {
    openErrno_ = err;
    if (error != nullptr) *error = describePerfEventOpenError(err);
    return;
  }

  // Writable: the reader publishes data_tail in the metadata page.
  errno = 0;
  void* ring = perfEventMmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  err = errno;
  if (ring == MAP_FAILED) {
    mappingErrno_ = err;
    setSystemError(error, "Failed to mmap perf buffer: ", err, " to fd ", fd_);
    return;
  }
  ringBuffer = ring;

  errno = 0;
  if (fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {
    setSystemError(error, "Failed to fcntl : ", errno, " fd ", fd_);
    return;
  }

  // The kernel takes the AUX area's place and size from the metadata page when it is mapped.
  // It accepts any page-aligned offset at or beyond the end of the data area; this one lies a
  // whole page beyond it.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  perf_event_mmap_page* metadata = metadataPage();
  metadata->aux_size = auxBytes;
  metadata->aux_offset = page * ((metadata->data_offset + metadata->data_size + page) / page);

  // Read-only: the kernel then writes the AUX area in overwrite mode, never waiting for us.
  errno = 0;
  void* aux = perfEventMmap(nullptr, auxBytes, PROT_READ, MAP_SHARED, fd_,
                   static_cast<off_t>(metadata->aux_offset));
  err = errno;
  if (aux == MAP_FAILED) {
    mappingErrno_ = err;
    setSystemError(error, "Failed to mmap aux buffer: ", err, " to fd ", fd_);
    return;
  }
  auxBuffer = static_cast<uint8_t*>(aux);
  ready = true;
}

SPECpuProfiler::SPECpuProfiler(SPECpuProfiler&& other) noexcept
    : cpu_(other.cpu_),
      fd_(other.fd_),
      ringBuffer(other.ringBuffer),
      auxBuffer(other.auxBuffer),
      priorHead(other.priorHead),
      ringBytes(other.ringBytes),
      auxBytes(other.auxBytes),
      ready(other.ready),
      running(other.running),
      openErrno_(other.openErrno_),
      mappingErrno_(other.mappingErrno_),
      inheritsToChildProcesses_(other.inheritsToChildProcesses_),
      stats(other.stats) {
  other.forget();
}

SPECpuProfiler& SPECpuProfiler::operator=(SPECpuProfiler&& other) noexcept {
  if (this != &other) {
    release();
    cpu_ = other.cpu_;
    fd_ = other.fd_;
    ringBuffer = other.ringBuffer;
    auxBuffer = other.auxBuffer;
    priorHead = other.priorHead;
    ringBytes = other.ringBytes;
    auxBytes = other.auxBytes;
    ready = other.ready;
    running = other.running;
    openErrno_ = other.openErrno_;
    mappingErrno_ = other.mappingErrno_;
    inheritsToChildProcesses_ = other.inheritsToChildProcesses_;
    stats = other.stats;
    other.forget();
  }
  return *this;
}

SPECpuProfiler::~SPECpuProfiler() { release(); }

void SPECpuProfiler::release() noexcept {
  if (ringBuffer != nullptr) (void)perfEventMunmap(ringBuffer, ringBytes);
  if (auxBuffer != nullptr) (void)perfEventMunmap(auxBuffer, auxBytes);
  // Closing the descriptor ends the event, also one whose mappings failed.
  if (fd_ >= 0) (void)closeFile(fd_);
  forget();
}

void SPECpuProfiler::forget() noexcept {
  cpu_ = -1;
  fd_ = -1;
  ringBuffer = nullptr;
  auxBuffer = nullptr;
  priorHead = nullptr;
  ringBytes = 0;
  auxBytes = 0;
  ready = false;
  running = false;
  openErrno_ = 0;
  mappingErrno_ = 0;
  inheritsToChildProcesses_ = false;
  stats = PerfRingStats();
}

perf_event_mmap_page* SPECpuProfiler::metadataPage() const {
  return static_cast<perf_event_mmap_page*>(ringBuffer);
}

bool SPECpuProfiler::start(std::string* error) {
  if (!ready) {
    if (error != nullptr) *error = "Unable to start SPE monitoring SPE failed initialisation";
    return false;
  }
  errno = 0;
  if (perfEventIoctl(fd_, PERF_EVENT_IOC_RESET, 0) != 0) {
    setSystemError(error, "Failed to ioctl (reset): ", errno, " fd ", fd_);
    return false;
  }
  errno = 0;
  if (perfEventIoctl(fd_, PERF_EVENT_IOC_ENABLE, 0) != 0) {
    setSystemError(error, "Failed to ioctl (enable): ", errno, " fd ", fd_);
    return false;
  }
  running = true;
  return true;
}

bool SPECpuProfiler::pause() {
  if (!ready) return false;
  return perfEventIoctl(fd_, PERF_EVENT_IOC_DISABLE, 0) == 0;
}

bool SPECpuProfiler::resume() {
  if (!running) return false;
  return perfEventIoctl(fd_, PERF_EVENT_IOC_ENABLE, 0) == 0;
}

bool SPECpuProfiler::stop() {
  running = false;
  return pause();
}

}  // namespace vespora
