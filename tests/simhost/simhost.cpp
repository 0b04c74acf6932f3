#include "tests/simhost/simhost.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "spe/hostpaths.h"
#include "tests/simhost/wakeupsignal.h"

namespace vespora::simhost {

namespace {

SimHost* current = nullptr;

uint64_t pageBytes() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// The format files of the PMU as the Linux SPE driver publishes them.
const std::pair<const char*, const char*> kFormatFiles[] = {
    {"ts_enable", "config:0\n"},      {"pa_enable", "config:1\n"},
    {"pct_enable", "config:2\n"},     {"jitter", "config:16\n"},
    {"branch_filter", "config:32\n"}, {"load_filter", "config:33\n"},
    {"store_filter", "config:34\n"},  {"event_filter", "config1:0-63\n"},
    {"min_latency", "config2:0-11\n"},
};

const char* const kPrefixes[] = {"QEB_", "KYL_", "VESPORA_", "ORVEX_"};
const char* const kSettings[] = {
    "SAMPLER_SPE_PERF_BUFFER_SIZE",    "SAMPLER_SPE_AUX_BUFFER_SIZE",
    "SAMPLER_SPE_INTERVAL",            "SAMPLER_SPE_PROCESSING_INTERVAL",
    "SAMPLER_SPE_HW_FILTER",           "SAMPLER_SPE_COUNT_ALL_ISSUED",
    "SAMPLER_SPE_CORRUPT_BUFFER_WARNING_THRESHOLD",
    "SAMPLER_SPE_OPERATION_FILTER",    "SAMPLER_SPE_MIN_LATENCY",
};

// First integer of a small kernel file; fallback when it cannot be read.
int64_t readNumber(const std::string& path, int64_t fallback) {
  std::ifstream in(path);
  int64_t value = fallback;
  if (!(in >> value)) return fallback;
  return value;
}

// Leaves errno as it was: a stand-in call that succeeds must not report an error, and the
// module reads errno after each call.
bool isOpen(const SimEvent& event) {
  const int saved = errno;
  struct stat file;
  const bool open = fstat(event.fd, &file) == 0 && uint64_t(file.st_ino) == event.inode;
  errno = saved;
  return open;
}

void fail(const std::string& what) {
  throw std::runtime_error("simulated host: " + what + ": " + std::strerror(errno));
}

// A CPU list as the kernel prints a cpumask: ascending runs, "0-3,6", and a newline.
std::string cpuList(std::vector<int> cpus) {
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t last = i;
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (last > i) text += '-' + std::to_string(cpus[last]);
    i = last + 1;
  }
  return text + "\n";
}

bool holds(const std::vector<int>& cpus, int cpu) {
  return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

}  // namespace

CpuMemory::CpuMemory(int fd, uint64_t ringBytes, uint64_t auxOffset, uint64_t auxBytes) {
  void* ring = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (ring == MAP_FAILED) return;
  void* aux = mmap(nullptr, auxBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(auxOffset));
  if (aux == MAP_FAILED) {
    (void)munmap(ring, ringBytes);
    return;
  }
  ring_ = ring;
  ringBytes_ = ringBytes;
  aux_ = aux;
  auxBytes_ = auxBytes;
}

CpuMemory::CpuMemory(CpuMemory&& other) noexcept
    : ring_(other.ring_), ringBytes_(other.ringBytes_), aux_(other.aux_), auxBytes_(other.auxBytes_) {
  other.ring_ = other.aux_ = nullptr;
  other.ringBytes_ = other.auxBytes_ = 0;
}

CpuMemory& CpuMemory::operator=(CpuMemory&& other) noexcept {
  if (this != &other) {
    this->~CpuMemory();
    new (this) CpuMemory(std::move(other));
  }
  return *this;
}

CpuMemory::~CpuMemory() {
  if (ring_ != nullptr) (void)munmap(ring_, ringBytes_);
  if (aux_ != nullptr) (void)munmap(aux_, auxBytes_);
}

uint8_t* CpuMemory::dataArea() const { return ring() + metadata()->data_offset; }
uint64_t CpuMemory::dataSize() const { return metadata()->data_size; }

SimHost::SimHost(int ringPages, int pmuType)
    : ringPages_(ringPages), wakeupSignals_(std::make_shared<WakeupSignals>()) {
  if (current != nullptr) throw std::logic_error("one simulated host at a time");
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/simhost-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  root_ = pattern;

  std::vector<int> everyCpu(static_cast<std::size_t>(std::max(get_nprocs_conf(), 1)));
  for (std::size_t cpu = 0; cpu < everyCpu.size(); ++cpu) everyCpu[cpu] = static_cast<int>(cpu);
  publishUnit(0, pmuType, everyCpu);
  units_[0].everyCpu = true;
  writeFile("perf_event_paranoid", "2\n");
  writeFile("perf_event_mlock_kb", "516\n");

  devices_ = devicesDirectory();
  paranoid_ = paranoidPath();
  mlockKb_ = mlockKbPath();
  savedOpen_ = perfEventOpen;
  savedIoctl_ = perfEventIoctl;
  savedMmap_ = perfEventMmap;
  savedFcntl_ = perfEventFcntl;
  savedMunmap_ = perfEventMunmap;
  savedConfiguredCpus_ = configuredCpuCount;
  savedOnlineCpus_ = onlineCpuCount;
  savedCapIpcLock_ = holdsCapIpcLock;
  savedDevices_ = speDevicesDirectory;
  savedParanoid_ = perfEventParanoidPath;
  savedMlockKb_ = perfEventMlockKbPath;
  perfEventOpen = &SimHost::open;
  perfEventIoctl = &SimHost::ioctl;
  perfEventMmap = &SimHost::mmap;
  perfEventFcntl = &SimHost::fcntl;
  perfEventMunmap = &SimHost::munmap;
  configuredCpuCount = &SimHost::configuredCpus;
  onlineCpuCount = &SimHost::onlineCpus;
  holdsCapIpcLock = &SimHost::capIpcLock;
  speDevicesDirectory = devices_.c_str();
  perfEventParanoidPath = paranoid_.c_str();
  perfEventMlockKbPath = mlockKb_.c_str();
  const std::pair<const char**, const char*> hostSeams[] = {
      {&dmiIdentityDirectory, "/sys/class/dmi/id"},
      {&deviceTreeDirectory, "/proc/device-tree"},
      {&platformDevicesDirectory, "/sys/bus/platform/devices"},
      {&platformDriversDirectory, "/sys/bus/platform/drivers"},
      {&loadedModulesDirectory, "/sys/module"},
      {&kernelModulesDirectory, "/lib/modules"},
      {&kernelConfigDirectory, "/boot"},
      {&cpuDevicesDirectory, "/sys/devices/system/cpu"},
      {&kernelCommandLinePath, "/proc/cmdline"},
      {&processStatusPath, "/proc/self/status"},
  };
  hostSeams_.reserve(std::size(hostSeams));
  for (const auto& [seam, realPath] : hostSeams) {
    hostSeams_.push_back({seam, hostPath(realPath), *seam});
    *seam = hostSeams_.back().path.c_str();
  }
  savedUname_ = hostUname;
  hostUname = &SimHost::uname;
  current = this;
}

SimHost::~SimHost() {
  perfEventOpen = savedOpen_;
  perfEventIoctl = savedIoctl_;
  perfEventMmap = savedMmap_;
  perfEventFcntl = savedFcntl_;
  perfEventMunmap = savedMunmap_;
  configuredCpuCount = savedConfiguredCpus_;
  onlineCpuCount = savedOnlineCpus_;
  holdsCapIpcLock = savedCapIpcLock_;
  speDevicesDirectory = savedDevices_;
  perfEventParanoidPath = savedParanoid_;
  perfEventMlockKbPath = savedMlockKb_;
  for (const PathSeam& seam : hostSeams_) *seam.seam = seam.saved;
  hostUname = savedUname_;
  current = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

unsigned long SimHost::wakeupSignals() const { return wakeupSignals_->sent(); }

void SimHost::writeFile(const std::string& relativePath, const std::string& contents) const {
  const std::filesystem::path path = std::filesystem::path(root_) / relativePath;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) fail("write " + path.string());
}

void SimHost::publishMidr(int cpu, uint64_t midr) const {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx\n", static_cast<unsigned long long>(midr));
  writeFile("host/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/regs/identification/midr_el1",
            text);
}

void SimHost::publishMidrs(int count, uint64_t midr) const {
  for (int cpu = 0; cpu < count; ++cpu) publishMidr(cpu, midr);
}

void SimHost::removeFile(const std::string& relativePath) const {
  std::filesystem::remove(std::filesystem::path(root_) / relativePath);
}

std::string SimHost::unitDirectory(int index) const {
  return devicesDirectory() + "/arm_spe_" + std::to_string(index);
}

void SimHost::publishUnit(int index, int type, const std::vector<int>& cpus) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [other, unit] : units_) {
    if (other != index && unit.type == type) {
      throw std::invalid_argument("simulated host: two SPE units of type " + std::to_string(type));
    }
  }
  const std::string unit = "devices/arm_spe_" + std::to_string(index);
  std::filesystem::remove_all(std::filesystem::path(root_) / unit);
  writeFile(unit + "/type", std::to_string(type) + "\n");
  writeFile(unit + "/cpumask", cpuList(cpus));
  for (const auto& [field, line] : kFormatFiles) writeFile(unit + "/format/" + field, line);
  units_[index] = SimUnit{type, cpus};
}

void SimHost::removeUnit(int index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::filesystem::remove_all(unitDirectory(index));
  units_.erase(index);
}

void SimHost::setCpus(int configured, int online) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  limits_.configuredCpus = configured;
  limits_.onlineCpus = online;
  const auto first = units_.find(0);
  if (first != units_.end() && first->second.everyCpu) {
    std::vector<int> cpus(static_cast<std::size_t>(std::max(configured, 1)));
    for (std::size_t cpu = 0; cpu < cpus.size(); ++cpu) cpus[cpu] = static_cast<int>(cpu);
    writeFile("devices/arm_spe_0/cpumask", cpuList(cpus));
    first->second.cpus = cpus;
  }
}

int SimHost::configuredCpus() {
  const int count = current->limits_.configuredCpus;
  return count > 0 ? count : get_nprocs_conf();
}

int SimHost::onlineCpus() {
  const int count = current->limits_.onlineCpus;
  return count > 0 ? count : get_nprocs();
}

bool SimHost::capIpcLock() { return current->limits_.capIpcLock; }

void SimHost::setAllCpus(int count, const CpuBehaviour& behaviour) {
  for (int cpu = 0; cpu < count; ++cpu) behaviours_[cpu] = behaviour;
}

SpeDriver* SimHost::driver(int cpu) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const SimEvent* event = eventForCpu(cpu);
  return event != nullptr ? event->driver.get() : nullptr;
}

SpeDriver* SimHost::driverForFd(int fd) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const SimEvent* event = eventForFd(fd);
  return event != nullptr ? event->driver.get() : nullptr;
}

const SimEvent* SimHost::eventForCpu(int cpu) const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->cpu == cpu) return &*it;
  }
  return nullptr;
}

const SimEvent* SimHost::eventForFd(int fd) const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->fd == fd) return &*it;
  }
  return nullptr;
}

int SimHost::open(const perf_event_attr* attr, int pid, int cpu, unsigned long flags) {
  return current->openEvent(attr, pid, cpu, flags);
}

int SimHost::uname(utsname* name) {
  if (::uname(name) != 0) return -1;
  std::snprintf(name->machine, sizeof name->machine, "%s", current->machine_.c_str());
  return 0;
}

void SimHost::installSeccompRefusal(int error) {
  seccompErrno_ = error;
  writeFile("host/proc/self/status", "Name:\tprobe_tests\nUmask:\t0022\nState:\tR (running)\n"
                                     "NoNewPrivs:\t1\nSeccomp:\t2\nSeccomp_filters:\t1\n");
}

int SimHost::ioctl(int fd, unsigned long request, unsigned long /*arg*/) {
  return current->ioctlEvent(fd, request);
}

void* SimHost::mmap(void* address, size_t length, int protection, int flags, int fd,
                    off_t offset) {
  return current->mmapEvent(address, length, protection, flags, fd, offset);
}

// The reader's last data_tail is in the ring it unmaps: the driver settles what it consumed
// before the mapping goes.
int SimHost::munmap(void* address, size_t length) {
  std::vector<std::shared_ptr<SpeDriver>> drivers;
  {
    std::lock_guard<std::recursive_mutex> lock(current->mutex_);
    for (const SimEvent& event : current->events_) {
      if (event.driver) drivers.push_back(event.driver);
    }
  }
  for (const std::shared_ptr<SpeDriver>& driver : drivers) driver->ringUnmapping(address);
  return current->savedMunmap_(address, length);
}

// Every command reaches the memfd (the owner and signal are kept there); O_ASYNC, which a
// memfd drops, is kept by the host and shown in the flags as a perf event shows it.
int SimHost::fcntl(int fd, int command, unsigned long arg) {
  bool event = false;
  {
    std::lock_guard<std::recursive_mutex> lock(current->mutex_);
    event = current->liveEvent(fd) != nullptr;
  }
  const int result = current->savedFcntl_(fd, command, arg);
  if (!event || result < 0) return result;
  if (command == F_SETFL) current->wakeupSignals_->setAsync(fd, (arg & O_ASYNC) != 0);
  if (command == F_GETFL && current->wakeupSignals_->isAsync(fd)) return result | O_ASYNC;
  return result;
}

int SimHost::openEvent(const perf_event_attr* attr, int pid, int cpu, unsigned long flags) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++openCalls_;
  // A filter answers before the kernel; the kernel's first step copies the attributes.
  if (seccompErrno_ != 0) {
    errno = seccompErrno_;
    return -1;
  }
  if (attr == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const CpuBehaviour behaviour = behaviours_[cpu];
  if (behaviour.openErrno != 0) {
    errno = behaviour.openErrno;
    return -1;
  }
  // perf copies and checks the attribute before anything else: reserved bits set, and
  // inherit_thread without inherit, are refused.
  const bool newerBits = attr->inherit_thread || attr->remove_on_exec || attr->sigtrap;
  if (attr->__reserved_1 != 0 || (newerBits && !limits_.knowsInheritThread) ||
      (attr->inherit_thread && !attr->inherit) ||
      (attr->remove_on_exec && attr->enable_on_exec) || (attr->sigtrap && !attr->remove_on_exec)) {
    errno = EINVAL;
    return -1;
  }
  // The system call refuses a period that would be negative as a signed value.
  if (attr->freq == 0 && (attr->sample_period >> 63) != 0) {
    errno = EINVAL;
    return -1;
  }
  // perf finds the unit by its type. Its driver serves only the CPUs of its cpumask (the
  // check applies to an event bound to a CPU), and only the event filters it offers.
  const auto unit = std::find_if(units_.begin(), units_.end(), [attr](const auto& entry) {
    return uint64_t(entry.second.type) == attr->type;
  });
  if (unit == units_.end()) {
    errno = ENOENT;
    return -1;
  }
  const std::vector<int>& mask = limits_.cpumask;
  const bool served = unit->second.everyCpu || holds(unit->second.cpus, cpu);
  if (cpu >= 0 && (!served || (!mask.empty() && !holds(mask, cpu)))) {
    errno = ENOENT;
    return -1;
  }
  if ((attr->config1 & ~limits_.offeredEventFilter) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // The driver has no idle state to exclude, and cannot throttle by frequency with samples
  // sitting in a buffer: it wants a period.
  if (attr->exclude_idle != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (attr->freq != 0) {
    errno = EINVAL;
    return -1;
  }
  // A filter the unit lacks; then what only a perfmon-capable opener may ask for.
  constexpr uint64_t kTypeFilters = uint64_t{7} << 32;  // branch, load, store
  constexpr uint64_t kMinLatency = 0xfff;
  if (((attr->config & kTypeFilters) != 0 && !limits_.typeFilter) ||
      ((attr->config2 & kMinLatency) != 0 && !limits_.latencyFilter)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  constexpr uint64_t kPaEnable = 2, kPctEnable = 4;
  if ((attr->config & (kPaEnable | kPctEnable)) != 0 && !limits_.perfmonCapable) {
    errno = EACCES;
    return -1;
  }
  // The PMU is exclusive: perf refuses a second event of it on the same CPU in one context
  // (here, one process) while the first is open.
  for (const SimEvent& other : events_) {
    if (isOpen(other) && other.attr.type == attr->type && other.pid == pid &&
        (other.cpu == cpu || other.cpu < 0 || cpu < 0)) {
      errno = EBUSY;
      return -1;
    }
  }
  SimEvent event;
  event.cpu = cpu;
  event.pid = pid;
  event.flags = flags;
  event.attr = *attr;
  const uint64_t page = pageBytes();
  // The kernel reports a page-aligned data area right after the metadata page.
  event.dataOffset = page;
  event.dataSize = static_cast<uint64_t>(ringPages_ > 1 ? ringPages_ - 1 : 0) * page;
  // The module asks for an AUX area of 3 * aux_watermark bytes or up to 2 more.
  const uint64_t auxBytes = (uint64_t{attr->aux_watermark} * 3 + page - 1) / page * page;
  const uint64_t auxOffset = page * ((event.dataOffset + event.dataSize + page) / page);
  event.fileBytes = auxOffset + auxBytes;
  if (behaviour.auxMapFails) {
    // No mapping can start beyond the largest file offset.
    event.dataSize = uint64_t{1} << 63;
  }

  const int cloexec = (flags & PERF_FLAG_FD_CLOEXEC) != 0 ? MFD_CLOEXEC : 0;
  const int fd = memfd_create(kEventMemfdName, cloexec | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  perf_event_mmap_page metadata;
  std::memset(&metadata, 0, sizeof metadata);
  metadata.data_offset = event.dataOffset;
  metadata.data_size = event.dataSize;
  if (ftruncate(fd, static_cast<off_t>(event.fileBytes)) != 0 ||
      pwrite(fd, &metadata, sizeof metadata, 0) != static_cast<ssize_t>(sizeof metadata)) {
    const int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  // A write seal refuses every shared writable mapping, as an over-budget ring would be.
  if (behaviour.ringMapFails && fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) != 0) {
    const int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  struct stat file;
  if (fstat(fd, &file) != 0) {
    const int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  event.fd = fd;
  event.inode = file.st_ino;
  event.driver = std::make_shared<SpeDriver>(*attr, cpu, fd, event.inode, limits_.maxRecordBytes);
  wakeupSignals_->setAsync(fd, false);
  if (limits_.signalsOnWakeups) {
    std::shared_ptr<WakeupSignals> signals = wakeupSignals_;
    event.driver->setWakeup([signals](int eventFd) { signals->wake(eventFd); });
  }
  events_.push_back(event);
  return fd;
}

void SimHost::reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<SimEvent> open;
  for (const SimEvent& event : events_) {
    struct stat file;
    if (fstat(event.fd, &file) == 0 && file.st_ino == event.inode) open.push_back(event);
  }
  // Swapping, not clearing, gives the memory back.
  events_.swap(open);
  std::vector<std::pair<int, unsigned long>>().swap(ioctls_);
  openCalls_ = 0;
}

int SimHost::ioctlEvent(int fd, unsigned long request) {
  std::shared_ptr<SpeDriver> driver;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ioctls_.emplace_back(fd, request);
    const SimEvent* event = eventForFd(fd);
    if (event == nullptr) {
      errno = EBADF;
      return -1;
    }
    const CpuBehaviour& behaviour = behaviours_[event->cpu];
    int err = 0;
    if (request == PERF_EVENT_IOC_RESET) {
      err = behaviour.resetErrno;
    } else if (request == PERF_EVENT_IOC_ENABLE) {
      err = behaviour.enableErrno;
    } else if (request == PERF_EVENT_IOC_DISABLE) {
      err = behaviour.disableErrno;
    } else {
      err = ENOTTY;
    }
    if (err != 0) {
      errno = err;
      return -1;
    }
    driver = event->driver;
  }
  // Outside the host's lock: the driver may wait for the hardware's step to finish.
  if (driver) driver->ioctl(request);
  return 0;
}

SimEvent* SimHost::liveEvent(int fd) {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->fd == fd) return isOpen(*it) ? &*it : nullptr;
  }
  return nullptr;
}

// The per-user budget is perf_event_mlock_kb for each online CPU; pages beyond it count against
// RLIMIT_MEMLOCK unless perf is unrestricted (paranoid -1) or the process holds CAP_IPC_LOCK.
bool SimHost::chargeLockedMemory(SimEvent& event, uint64_t pages) {
  const uint64_t page = pageBytes();
  const int online = onlineCpus();
  const int64_t mlockKb = readNumber(mlockKbPath(), 516);
  // The kernel shifts the int setting and reads the result as unsigned: a negative one is no
  // bound.
  const uint64_t budget = mlockKb < 0 ? std::numeric_limits<uint64_t>::max() / 2
                                      : uint64_t(mlockKb) * 1024 / page * uint64_t(online);
  uint64_t userLocked = limits_.otherProcessesLockedPages;
  uint64_t pinned = 0;
  for (const SimEvent& other : events_) {
    if (!isOpen(other)) continue;
    userLocked += other.lockedPages;
    pinned += other.pinnedPages;
  }
  userLocked = std::min(userLocked, budget) + pages;
  const uint64_t extra = userLocked > budget ? userLocked - budget : 0;
  uint64_t limitBytes = limits_.memlockLimitBytes;
  if (!limits_.memlockLimitSet) {
    rlimit limit{};
    (void)getrlimit(RLIMIT_MEMLOCK, &limit);
    limitBytes = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max()
                                                 : uint64_t(limit.rlim_cur);
  }
  const bool paranoid = readNumber(paranoidPath(), 2) > -1;
  if (pinned + extra > limitBytes / page && paranoid && !limits_.capIpcLock) return false;
  event.lockedPages += pages - extra;
  event.pinnedPages += extra;
  return true;
}

// The kernel sizes the data area from the first ring mapping and reports it in the metadata
// page; the file grows to hold the AUX area one page beyond it.
bool SimHost::setRingSize(SimEvent& event, uint64_t pages) {
  const uint64_t page = pageBytes();
  event.ringPages = pages;
  if (event.dataSize >> 63 != 0) return true;  // auxMapFails: the data area stays unmappable
  event.dataSize = (pages - 1) * page;
  const uint64_t auxBytes = (uint64_t{event.attr.aux_watermark} * 3 + page - 1) / page * page;
  const uint64_t auxOffset = page * ((event.dataOffset + event.dataSize + page) / page);
  event.fileBytes = std::max(event.fileBytes, auxOffset + auxBytes);
  const uint64_t dataSize = event.dataSize;
  return ftruncate(event.fd, static_cast<off_t>(event.fileBytes)) == 0 &&
         pwrite(event.fd, &dataSize, sizeof dataSize,
                offsetof(perf_event_mmap_page, data_size)) == sizeof dataSize;
}

void* SimHost::mmapEvent(void* address, size_t length, int protection, int flags, int fd,
                         off_t offset) {
  bool isAux = false;
  bool snapshot = true;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimEvent* event = liveEvent(fd);
    if (event == nullptr) return savedMmap_(address, length, protection, flags, fd, offset);
    const uint64_t page = pageBytes();
    const uint64_t pages = length / page;
    const auto powerOfTwo = [](uint64_t n) { return n != 0 && (n & (n - 1)) == 0; };
    if (offset == 0) {
      // perf_mmap: 1 + 2^n pages (or the metadata page alone), the same size every time.
      const uint64_t dataPages = pages > 0 ? pages - 1 : 0;
      if (pages == 0 || length != pages * page || (dataPages != 0 && !powerOfTwo(dataPages)) ||
          (event->ringPages != 0 && event->ringPages != pages)) {
        errno = EINVAL;
        return MAP_FAILED;
      }
    } else {
      // The AUX area: after the ring is mapped, where and as large as the metadata page says,
      // not overlapping the data area, a power of two of pages.
      perf_event_mmap_page metadata;
      if (event->ringPages == 0 ||
          pread(fd, &metadata, sizeof metadata, 0) != static_cast<ssize_t>(sizeof metadata) ||
          metadata.aux_offset < event->dataOffset + event->dataSize ||
          uint64_t(offset) != metadata.aux_offset || length != metadata.aux_size ||
          length != pages * page || !powerOfTwo(pages)) {
        errno = EINVAL;
        return MAP_FAILED;
      }
      isAux = true;
      // The SPE driver cannot set up an AUX area of fewer than two pages.
      if (pages < 2) {
        errno = ENOMEM;
        return MAP_FAILED;
      }
      // The kernel runs the area in overwrite mode only when it is mapped read-only.
      snapshot = (protection & PROT_WRITE) == 0;
      // Writable here even when the module asks for read-only: the driver writes through
      // the module's own addresses, so that a race between the two is a race on one address.
      protection |= PROT_WRITE;
    }
    // The ring's pages include its metadata page.
    const uint64_t lockedBefore = event->lockedPages;
    const uint64_t pinnedBefore = event->pinnedPages;
    if (!chargeLockedMemory(*event, pages)) {
      errno = EPERM;
      return MAP_FAILED;
    }
    if (offset == 0 && event->ringPages == 0 && !setRingSize(*event, pages)) {
      const int err = errno;
      event->lockedPages = lockedBefore;
      event->pinnedPages = pinnedBefore;
      errno = err;
      return MAP_FAILED;
    }
    void* mapping = savedMmap_(address, length, protection, flags, fd, offset);
    if (mapping == MAP_FAILED) {
      const int err = errno;
      event->lockedPages = lockedBefore;
      event->pinnedPages = pinnedBefore;
      errno = err;
      return MAP_FAILED;
    }
    const std::shared_ptr<SpeDriver>& driver = event->driver;
    if (driver) {
      if (isAux) {
        driver->auxMapped(static_cast<uint8_t*>(mapping), length, snapshot);
      } else if (offset == 0) {
        driver->ringMapped(mapping);
      }
    }
    return mapping;
  }
}

CpuMemory SimHost::mapEvent(int fd) const {
  const SimEvent* event = eventForFd(fd);
  if (event == nullptr) return CpuMemory();
  perf_event_mmap_page metadata;
  if (pread(fd, &metadata, sizeof metadata, 0) != static_cast<ssize_t>(sizeof metadata)) {
    return CpuMemory();
  }
  const uint64_t pages = event->ringPages != 0 ? event->ringPages : uint64_t(ringPages_);
  return CpuMemory(fd, pages * pageBytes(), metadata.aux_offset, metadata.aux_size);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  if (fd == 1) std::fflush(stdout);
  if (fd == 2) std::fflush(stderr);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fdcapture-XXXXXX";
  file_ = mkstemp(pattern.data());
  if (file_ < 0) fail("mkstemp");
  (void)unlink(pattern.c_str());
  saved_ = dup(fd);
  if (saved_ < 0 || dup2(file_, fd) < 0) fail("dup2");
}

FdCapture::~FdCapture() { (void)release(); }

std::string FdCapture::release() {
  if (saved_ < 0) return "";
  if (fd_ == 1) std::fflush(stdout);
  if (fd_ == 2) std::fflush(stderr);
  (void)dup2(saved_, fd_);
  (void)close(saved_);
  saved_ = -1;
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t got;
  while ((got = pread(file_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  (void)close(file_);
  file_ = -1;
  return text;
}

ScopedEnvironment::ScopedEnvironment() {
  for (const char* prefix : kPrefixes) {
    for (const char* setting : kSettings) unset(std::string(prefix) + setting);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value.first) {
      (void)setenv(name.c_str(), value.second.c_str(), 1);
    } else {
      (void)unsetenv(name.c_str());
    }
  }
}

void ScopedEnvironment::remember(const std::string& name) {
  if (saved_.count(name) != 0) return;
  const char* value = std::getenv(name.c_str());
  saved_[name] = value != nullptr ? std::make_pair(true, std::string(value))
                                  : std::make_pair(false, std::string());
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  (void)setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  (void)unsetenv(name.c_str());
}

ScopedSignalIgnore::ScopedSignalIgnore(int signal) : signal_(signal) {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(signal_, &ignore, &saved_);
}

ScopedSignalIgnore::~ScopedSignalIgnore() { (void)sigaction(signal_, &saved_, nullptr); }

int countProcessTimers() {
  std::ifstream in("/proc/self/timers");
  if (!in.is_open()) return -1;
  int count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ID:", 0) == 0) ++count;
  }
  return count;
}

int countOpenFds() {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  // The directory iterator's own descriptor is listed too.
  return error ? -1 : count - 1;
}

int countMappings(const std::string& text) {
  std::ifstream in("/proc/self/maps");
  if (!in.is_open()) return -1;
  int count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace vespora::simhost
