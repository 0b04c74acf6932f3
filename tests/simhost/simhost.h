// A simulated SPE host for tests: a temporary tree laid out as Linux publishes its SPE units
// and the kernel's perf files, and a stand-in for the kernel's perf calls. The stand-in hands out
// memfd descriptors whose ring and AUX mappings work like a perf event's: the metadata page
// carries the data area's place and size, and the AUX area is mapped where the module asks.
// Each event is run by a model of the Linux SPE driver (SpeDriver, reached through driver()),
// which writes into the module's own mappings. Open and mmap refuse what the kernel refuses.
// Creating a SimHost points the module's seams at it; destroying it restores them.
#pragma once

#include <linux/perf_event.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "spe/hostdiagnosis.h"
#include "spe/hostpaths.h"
#include "spe/perfevent.h"
#include "tests/simhost/spedriver.h"

namespace vespora::simhost {

// How the perf calls of one simulated CPU behave.
struct CpuBehaviour {
  // perf_event_open fails with this errno (0: it succeeds).
  int openErrno = 0;
  // The ring mapping is refused: the memfd is sealed against writes, so a shared writable
  // mapping fails (EPERM).
  bool ringMapFails = false;
  // The AUX mapping is refused: the data area reported in the metadata page ends beyond the
  // largest possible file offset, so the AUX offset placed after it cannot be mapped.
  bool auxMapFails = false;
  // PERF_EVENT_IOC_RESET / PERF_EVENT_IOC_ENABLE fail with this errno (0: they succeed).
  int resetErrno = 0;
  int enableErrno = 0;
  // PERF_EVENT_IOC_DISABLE fails with this errno (0: it succeeds).
  int disableErrno = 0;
};

// What the simulated PMU and kernel accept, as the Linux SPE driver and perf core check it.
struct HostLimits {
  // Event-filter bits (config1) the PMU offers; others make perf_event_open fail EOPNOTSUPP.
  uint64_t offeredEventFilter = ~uint64_t{0};
  // CPUs the driver serves on every unit, besides the unit's own cpumask (empty: no further
  // limit); an event on another CPU fails ENOENT. Not published in the tree: it stands for a
  // tree whose cpumask files list CPUs the driver then refuses.
  std::vector<int> cpumask;
  // The CPUs the module counts (get_nprocs_conf, get_nprocs) and the online CPUs of the
  // locked-memory budget (perf_event_mlock_kb times these); 0: the machine's. setCpus also
  // lists the configured CPUs in the first unit's cpumask.
  int configuredCpus = 0;
  int onlineCpus = 0;
  // Perf buffer pages the user's other processes hold against the shared allowance (their own
  // RLIMIT_MEMLOCK pays for what lies beyond it, not this process's).
  uint64_t otherProcessesLockedPages = 0;
  // RLIMIT_MEMLOCK for the pages beyond that budget, in bytes; the process's limit by default.
  uint64_t memlockLimitBytes = 0;
  bool memlockLimitSet = false;
  // The process holds CAP_IPC_LOCK: no locked-memory check.
  bool capIpcLock = false;
  // The PMU's maximum record size in bytes (PMSIDR_EL1.MaxSize).
  uint64_t maxRecordBytes = 64;
  // The unit has the operation-type filter (PMSIDR_EL1.FT) and the latency filter (FL);
  // without one, an event that sets it (branch_filter, load_filter or store_filter;
  // min_latency) fails EOPNOTSUPP, as the driver's event_init refuses it.
  bool typeFilter = true;
  bool latencyFilter = true;
  // The opener is perfmon-capable (CAP_PERFMON or CAP_SYS_ADMIN); otherwise pa_enable and
  // pct_enable fail EACCES, as the driver refuses them.
  bool perfmonCapable = true;
  // False: a kernel before 5.13, whose attribute has no inherit_thread (nor the later
  // remove_on_exec and sigtrap): those bits lie in its reserved field, which it refuses with
  // EINVAL.
  bool knowsInheritThread = true;
  // The kernel's wake-ups of an event's readers (the ring's watermark, an output that data
  // loss truncated) signal the descriptor's O_ASYNC owner (F_SETOWN_EX, F_SETSIG), as kernels
  // with the ring buffer's IO-signal change of 2024 do. False: an older kernel (6.1 among
  // them), which signals only on a sampling event's counter overflow, something an SPE event
  // never has; its readers then learn of the wake-ups by poll(2) alone.
  bool signalsOnWakeups = true;
};

// One event the stand-in opened.
struct SimEvent {
  int cpu = -1;
  int pid = 0;
  unsigned long flags = 0;
  int fd = -1;
  perf_event_attr attr{};
  // The data area as the metadata page reports it.
  uint64_t dataOffset = 0;
  uint64_t dataSize = 0;
  // Pages of the ring mapping, metadata page included; 0 until it is mapped.
  uint64_t ringPages = 0;
  // Size of the memfd: room for the ring, one page of gap and the AUX area.
  uint64_t fileBytes = 0;
  // The memfd's inode: tells the event's descriptor from a later one given the same number.
  uint64_t inode = 0;
  // Pages charged to the user's locked memory and, beyond the budget, to the process's.
  uint64_t lockedPages = 0;
  uint64_t pinnedPages = 0;
  // The driver running this event.
  std::shared_ptr<SpeDriver> driver;
};

// A separate mapping of an event's memory, shared with the module's own mappings, so that a
// test can write what the kernel would write: records into the ring's data area, data_head
// into the metadata page, SPE packets into the AUX area.
class CpuMemory {
 public:
  CpuMemory() = default;
  CpuMemory(int fd, uint64_t ringBytes, uint64_t auxOffset, uint64_t auxBytes);
  CpuMemory(CpuMemory&& other) noexcept;
  CpuMemory& operator=(CpuMemory&& other) noexcept;
  CpuMemory(const CpuMemory&) = delete;
  CpuMemory& operator=(const CpuMemory&) = delete;
  ~CpuMemory();

  bool isMapped() const { return ring_ != nullptr; }
  perf_event_mmap_page* metadata() const { return static_cast<perf_event_mmap_page*>(ring_); }
  uint8_t* ring() const { return static_cast<uint8_t*>(ring_); }
  uint64_t ringBytes() const { return ringBytes_; }
  // The data area: metadata()->data_offset bytes into the ring, data_size bytes long.
  uint8_t* dataArea() const;
  uint64_t dataSize() const;
  uint8_t* aux() const { return static_cast<uint8_t*>(aux_); }
  uint64_t auxBytes() const { return auxBytes_; }

 private:
  void* ring_ = nullptr;
  uint64_t ringBytes_ = 0;
  void* aux_ = nullptr;
  uint64_t auxBytes_ = 0;
};

// One SPE unit as the stand-in's driver knows it: what publishUnit was given.
struct SimUnit {
  int type = 0;
  std::vector<int> cpus;
  // The host's first unit serves any CPU number, so that tests can open CPUs the machine
  // lacks; its cpumask lists the configured CPUs.
  bool everyCpu = false;
};

class WakeupSignals;

class SimHost {
 public:
  // Lays out the tree with one SPE unit, arm_spe_0 of type pmuType serving every CPU (its
  // cpumask lists the configured CPUs), a paranoid level of 2 and a 516 KiB memory-lock
  // budget, and installs the seams. ringPages is the ring size (metadata page included) each
  // metadata page reports until the module maps the ring; the mapping's size then decides.
  explicit SimHost(int ringPages = 3, int pmuType = 8);
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  const std::string& root() const { return root_; }
  // root()/devices, whose arm_spe_N are the SPE units; root()/perf_event_paranoid and
  // root()/perf_event_mlock_kb stand for the procfs files.
  std::string devicesDirectory() const { return root_ + "/devices"; }
  std::string pmuDirectory() const { return unitDirectory(0); }
  std::string unitDirectory(int index) const;
  std::string paranoidPath() const { return root_ + "/perf_event_paranoid"; }
  std::string mlockKbPath() const { return root_ + "/perf_event_mlock_kb"; }

  // Where the files of the host's own state that the diagnosis reads (firmware identity,
  // device tree, platform devices, modules, kernel configuration, CPUs, command line, process
  // status) lie: the real path below root()/host, where nothing exists until a test writes it.
  std::string hostPath(const std::string& realPath) const { return root_ + "/host" + realPath; }
  // The machine uname names to the module ("aarch64" unless set); the release stays this
  // kernel's.
  void setMachine(const std::string& machine) { machine_ = machine; }
  // A seccomp filter, as container runtimes install one, that answers every perf_event_open
  // with this errno before the kernel sees it; the process status then shows "Seccomp: 2".
  void installSeccompRefusal(int error);

  // The MIDR_EL1 of qemu's neoverse-n1 model, as the arm64 test machine's CPUs report it: a
  // Neoverse N1 (implementer 0x41, part 0xd0c) r4p1.
  static constexpr uint64_t kNeoverseN1Midr = 0x414fd0c1;
  // Publishes cpu's MIDR_EL1 where the kernel does, as it prints it ("0x%016llx"):
  // cpuN/regs/identification/midr_el1 below the CPU devices directory (hostPath of
  // /sys/devices/system/cpu). None is published until a test asks, as the host diagnosis
  // names the cores it finds there.
  void publishMidr(int cpu, uint64_t midr) const;
  // The same for every CPU in [0, count).
  void publishMidrs(int count, uint64_t midr = kNeoverseN1Midr) const;

  // Writes (creating directories) or removes a file below root().
  void writeFile(const std::string& relativePath, const std::string& contents) const;
  void removeFile(const std::string& relativePath) const;
  // Publishes the SPE unit arm_spe_<index> as the Linux SPE driver registers one, replacing a
  // unit of that index: its type, the driver's format files and its cpumask, which lists cpus
  // as the kernel does ("0-3,6"). From then on the stand-in opens an event of this type only
  // on those CPUs and refuses any other CPU with ENOENT, as the driver's event_init does; a
  // type no unit has is refused with ENOENT, as perf does. Change the unit's files afterwards
  // with writeFile and removeFile (format fields of another layout, no cpumask file): the
  // stand-in keeps to what was published. Two units cannot share a type.
  void publishUnit(int index, int type, const std::vector<int>& cpus);
  // Removes arm_spe_<index> from the tree and from the stand-in.
  void removeUnit(int index);
  // Removes arm_spe_0.
  void removePmu() { removeUnit(0); }

  // The ring size (metadata page included) that mapEvent maps for an event whose ring the
  // module has not mapped. Once it has, the data area is what its mapping holds, as the kernel
  // makes it.
  int ringPages() const { return ringPages_; }
  void setRingPages(int pages) { ringPages_ = pages; }

  // A host of this many configured and online CPUs, as the module counts them and as the
  // locked-memory budget counts them; the first unit's cpumask lists the configured ones.
  void setCpus(int configured, int online);

  // What the PMU and the kernel accept (set before the module opens its events).
  HostLimits& limits() { return limits_; }

  // The driver of the last event opened for cpu / with this descriptor, or null.
  SpeDriver* driver(int cpu) const;
  SpeDriver* driverForFd(int fd) const;

  // Behaviour of a CPU; CPUs never configured behave well.
  CpuBehaviour& behaviour(int cpu) { return behaviours_[cpu]; }
  // Gives every CPU in [0, count) this behaviour.
  void setAllCpus(int count, const CpuBehaviour& behaviour);

  int openCalls() const { return openCalls_; }
  // O_ASYNC signals the host has sent for the kernel's wake-ups (see signalsOnWakeups).
  unsigned long wakeupSignals() const;
  // Every event opened successfully, in order (reset() forgets those closed since).
  const std::vector<SimEvent>& events() const { return events_; }
  // The last event opened for cpu, or null.
  const SimEvent* eventForCpu(int cpu) const;
  // The last event handed out with this descriptor, or null.
  const SimEvent* eventForFd(int fd) const;
  // Every ioctl received: descriptor and request, in order.
  const std::vector<std::pair<int, unsigned long>>& ioctls() const { return ioctls_; }

  // Forgets what was recorded so far: the ioctls, the open count and every event whose
  // descriptor has been closed since (events still open stay known, so their ioctls and
  // mapEvent keep working). The records otherwise grow with every set-up; a fuzz target or a
  // long test calls this between sessions to keep its memory steady.
  void reset();

  // Maps the event of this descriptor: the ring (ringPages() pages) and the AUX area where
  // the module placed it (aux_offset and aux_size of the metadata page). Call it after the
  // module has mapped the event. Returns an unmapped CpuMemory when the fd is unknown.
  CpuMemory mapEvent(int fd) const;

 private:
  static int open(const perf_event_attr* attr, int pid, int cpu, unsigned long flags);
  static int uname(utsname* name);
  static int ioctl(int fd, unsigned long request, unsigned long arg);
  static void* mmap(void* address, size_t length, int protection, int flags, int fd,
                    off_t offset);
  static int fcntl(int fd, int command, unsigned long arg);
  static int munmap(void* address, size_t length);
  static int configuredCpus();
  static int onlineCpus();
  static bool capIpcLock();
  int openEvent(const perf_event_attr* attr, int pid, int cpu, unsigned long flags);
  int ioctlEvent(int fd, unsigned long request);
  void* mmapEvent(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  SimEvent* liveEvent(int fd);
  bool chargeLockedMemory(SimEvent& event, uint64_t pages);
  bool setRingSize(SimEvent& event, uint64_t pages);

  std::string root_;
  int ringPages_;
  // The published units by their index N (arm_spe_N).
  std::map<int, SimUnit> units_;
  std::map<int, CpuBehaviour> behaviours_;
  std::vector<SimEvent> events_;
  std::vector<std::pair<int, unsigned long>> ioctls_;
  int openCalls_ = 0;
  HostLimits limits_;
  // The seams may be called from the module's polling thread.
  mutable std::recursive_mutex mutex_;
  // The seams as they were before.
  PerfEventOpenFunction savedOpen_;
  PerfEventIoctlFunction savedIoctl_;
  PerfEventMmapFunction savedMmap_;
  PerfEventFcntlFunction savedFcntl_;
  PerfEventMunmapFunction savedMunmap_;
  CpuCountFunction savedConfiguredCpus_;
  CpuCountFunction savedOnlineCpus_;
  CapabilityFunction savedCapIpcLock_;
  const char* savedDevices_;
  const char* savedParanoid_;
  const char* savedMlockKb_;
  std::string devices_, paranoid_, mlockKb_;
  // The diagnosis's path seams: each seam, the path it was given here and its value before.
  struct PathSeam {
    const char** seam;
    std::string path;
    const char* saved;
  };
  std::vector<PathSeam> hostSeams_;
  UnameFunction savedUname_;
  std::string machine_ = "aarch64";
  int seccompErrno_ = 0;
  // Sends the O_ASYNC signals; shared with the drivers, which may outlive the host.
  std::shared_ptr<WakeupSignals> wakeupSignals_;
};

// Captures what is written to a descriptor (1 or 2) into a temporary file until release().
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // Restores the descriptor and returns what was written meanwhile.
  std::string release();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// Removes every sampler setting (all four prefixes) for its lifetime and restores the
// environment afterwards; set() and unset() change single variables meanwhile.
class ScopedEnvironment {
 public:
  ScopedEnvironment();
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  // Original values (absent: nullopt-like flag false).
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

// Ignores a signal for its lifetime. A started profiler's timer sends SIGPROF, whose default
// action would end the test process.
class ScopedSignalIgnore {
 public:
  explicit ScopedSignalIgnore(int signal);
  ~ScopedSignalIgnore();
  ScopedSignalIgnore(const ScopedSignalIgnore&) = delete;
  ScopedSignalIgnore& operator=(const ScopedSignalIgnore&) = delete;

 private:
  int signal_;
  struct sigaction saved_;
};

// POSIX timers of this process (from /proc/self/timers); -1 when unknown.
int countProcessTimers();
// Open descriptors of this process (from /proc/self/fd); -1 when unknown.
int countOpenFds();
// Mappings of this process whose line in /proc/self/maps contains text; -1 when unknown.
int countMappings(const std::string& text);
// The name the simulated events' memfds carry in /proc/self/maps.
inline constexpr char kEventMemfdName[] = "simulated-spe-event";

}  // namespace vespora::simhost
