#include "spe/speprofiler.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "spe/bufferbudget.h"
#include "spe/datasourcelevel.h"
#include "spe/hostdiagnosis.h"
#include "spe/hostpaths.h"
#include "spe/samplersettings.h"
#include "spe/spepmu.h"
#include "spe/support/printmessage.h"

// Older C libraries name the target thread of SIGEV_THREAD_ID only through the union member.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace vespora {

namespace {

// The soft memory-lock limit as a signed 32-bit value; an infinite limit reads as -1.
int32_t memlockLimit() {
  rlimit limit{};
  (void)getrlimit(RLIMIT_MEMLOCK, &limit);
  return static_cast<int32_t>(limit.rlim_cur);
}

std::string kernelRelease() {
  utsname name{};
  if (hostUname(&name) != 0) return "";
  return name.release;
}

// The lines a diagnosis adds to a reason; with debug, first each piece of its evidence.
std::string diagnosisLines(bool debug, const HostDiagnosis& diagnosis) {
  if (debug) {
    for (const std::string& evidence : diagnosis.evidence) {
      printMessage(2, "%s: Host evidence: %s\n", samplerTag, evidence.c_str());
    }
  }
  return findingLines(diagnosis);
}

// Page counts of a byte value, as unsigned 32-bit division.
int pagesOf(int32_t bytes, int32_t pageSize) {
  return static_cast<int>(static_cast<uint32_t>(bytes) / static_cast<uint32_t>(pageSize));
}

// The four numbers of a buffer-size line: pages, KiB, pages of all CPUs, KiB of all CPUs.
struct BufferFigures {
  int pages, kib, totalPages, totalKib;
};

BufferFigures bufferFigures(int32_t pages, int32_t pageSize, int onlineCpus) {
  const int64_t total = int64_t{pages} * onlineCpus;
  return {pages, static_cast<int>(int64_t{pages} * pageSize / 1024), static_cast<int>(total),
          static_cast<int>(total * pageSize / 1024)};
}

}  // namespace

SPEProfiler::SPEProfiler(bool excludeKernel, bool excludeHv, bool debug,
                         const std::string& hwFilter, int signalThreadId, std::string* error,
                         bool timingEnabled, int timingClock)
    : debug(debug),
      excludeKernel(excludeKernel),
      excludeHv(excludeHv),
      pageSize(static_cast<int32_t>(sysconf(_SC_PAGESIZE))),
      llcMissMetric(kLlcMissMetric),
      l1dRefillMetric(kL1dRefillMetric),
      branchMispredictMetric(kBranchMispredictMetric),
      tlbWalkMetric(kTlbWalkMetric),
      issuedMetric(kIssuedMetric),
      svePartialMetric(kSvePartialMetric),
      sveEmptyMetric(kSveEmptyMetric),
      timingEnabled(timingEnabled),
      timingClock(timingClock) {
  std::string unused;
  if (error == nullptr) error = &unused;
  error->clear();

  const int configuredCpus = configuredCpuCount();
  const int onlineCpus = onlineCpuCount();

  // Raw texts now; the buffer sizes and the interval are validated after discovery.
  const char* perfBufferSetting = samplerSettingValue(kPerfBufferSizeSetting);
  const char* auxBufferSetting = samplerSettingValue(kAuxBufferSizeSetting);
  const char* samplingIntervalSetting = samplerSettingValue(kSamplingIntervalSetting);
  const char* processingIntervalSetting = samplerSettingValue(kProcessingIntervalSetting);
  const char* hwFilterSetting = samplerSettingValue(kHwFilterSetting);
  const char* operationFilterSetting = samplerSettingValue(kOperationFilterSetting);
  const char* minLatencySetting = samplerSettingValue(kMinLatencySetting);
  const std::string filter = settleHardwareFilter(hwFilterSetting, hwFilter);
  countAllIssued = samplerSettingValue(kCountAllIssuedSetting) != nullptr;
  processingInterval_ = processingIntervalFromSetting(processingIntervalSetting);

  // The driver registers one unit per group of CPUs that share an SPE implementation, each
  // with its own type, format fields and cpumask. A unit that cannot be read is not used; its
  // discovery text shows in the debug lines only.
  std::vector<SPEPmu> units;
  std::vector<std::string> discoveryErrors;
  for (const std::string& name : findSpeUnits(speDevicesDirectory)) {
    std::string unitError;
    units.emplace_back(&unitError, speDevicesDirectory, name);
    discoveryErrors.push_back(std::move(unitError));
  }
  const bool anyUsable =
      std::any_of(units.begin(), units.end(), [](const SPEPmu& unit) { return unit.isValid(); });
  if (!anyUsable) {
    // The same text whether no unit or only unusable ones were found: it names the first.
    *error = "No " + std::string(speDevicesDirectory) + "/arm_spe_0 directory exists.\n" +
             "Current hardware and/or Linux kernel (" + kernelRelease() +
             ") does not support SPE\n" +
             "SPE requires hardware implementing Armv8.2 and a Linux kernel 4.16 - 4.19 or > "
             "5.1-RC5";
    *error += diagnosisLines(debug, diagnoseMissingSpe());
    return;
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i].isValid()) {
      if (debug) {
        printMessage(2, "%s: Not using %s: %s\n", samplerTag, units[i].getDirectory().c_str(),
                     discoveryErrors[i].c_str());
      }
      continue;
    }
    units[i].setJitter(true);
    if (debug) {
      printMessage(2, "%s: Configuring SPE profiling for %d logical cores using %s\n", samplerTag,
                   onlineCpus, units[i].getDirectory().c_str());
    }
  }

  if (!applyHardwareFilter(filter, units, error)) return;
  if (!applyOperationFilter(operationFilterSetting, units, error)) return;
  if (!applyMinLatency(minLatencySetting, units, error)) return;
  if (!settleBufferPages(perfBufferSetting, auxBufferSetting, onlineCpus, error)) return;
  settleSamplingInterval(samplingIntervalSetting, filter);

  const int32_t limitBefore = memlockLimit();
  if (debug) {
    if (limitBefore == -1) {
      printMessage(2, "%s: memlock limit before mapping SPE perf & aux buffers: unlimited\n",
                   samplerTag);
    } else {
      printMessage(2,
                   "%s: memlock limit before mapping SPE perf & aux buffers: %d bytes (%d pages)\n",
                   samplerTag, limitBefore, pagesOf(limitBefore, pageSize));
    }
  }

  // The values are not needed again; an unreadable type file still fails set-up.
  for (const SPEPmu& unit : units) {
    if (!unit.isValid()) continue;
    (void)readIntFromFile(unit.getDirectory() + "/type", error);
    if (!error->empty()) return;
  }

  if (debug) {
    printMessage(2, "%s: Attempting SPE monitoring on %d logical cpus\n", samplerTag, onlineCpus);
  }
  if (!openCpuEvents(units, configuredCpus, onlineCpus, hwFilter, error)) return;
  readDataSourceEncodings();

  if (debug) {
    const int32_t limitAfter = memlockLimit();
    if (limitAfter == -1) {
      printMessage(2, "%s: memlock limit after mapping SPE perf & aux buffers: unlimited\n",
                   samplerTag);
    } else {
      const int32_t change = static_cast<int32_t>(int64_t{limitAfter} - limitBefore);
      printMessage(2,
                   "%s: memlock limit after mapping SPE perf & aux buffers: %d bytes (%d pages), "
                   "change of %d bytes (%d pages)\n",
                   samplerTag, limitAfter, pagesOf(limitAfter, pageSize), change,
                   pagesOf(change, pageSize));
    }
  }

  speBuffer.reset(new SPEBuffer(pageSize * auxBufferPages));
  // The smallest PERF_RECORD_AUX is a header and three words: a ring cannot hold more.
  constexpr int64_t kSmallestAuxRecord = 8 + 3 * 8;
  gatheredRegions.reserve(static_cast<std::size_t>(
      int64_t{pageSize} * (perfBufferPages > 1 ? perfBufferPages - 1 : 1) / kSmallestAuxRecord + 1));

  if (!createTimer(signalThreadId, error)) {
    // A failed set-up holds the metric definitions only.
    cpuProfilers.clear();
    cpuProfilers.shrink_to_fit();
    speBuffer.reset();
    std::vector<GatheredRegion>().swap(gatheredRegions);
    std::vector<SPEDataSourceEncoding>().swap(cpuDataSourceEncodings);
    return;
  }
  initialised = true;
}

SPEProfiler::~SPEProfiler() {
  // Deleting the timer also disarms it, so no signal refers to this object afterwards. The
  // members then go in reverse order: metrics, parse buffer, and each CPU's mappings and event.
  if (timerCreated) (void)timer_delete(timer);
}

void SPEProfiler::readDataSourceEncodings() {
  int highest = -1;
  for (const SPECpuProfiler& cpuProfiler : cpuProfilers) highest = std::max(highest, cpuProfiler.cpu());
  cpuDataSourceEncodings.assign(static_cast<std::size_t>(highest + 1),
                                SPEDataSourceEncoding::Unknown);
  for (const SPECpuProfiler& cpuProfiler : cpuProfilers) {
    cpuDataSourceEncodings[static_cast<std::size_t>(cpuProfiler.cpu())] =
        readCpuDataSourceEncoding(cpuProfiler.cpu());
  }
}

SPEDataSourceEncoding SPEProfiler::dataSourceEncoding(int cpu) const {
  if (cpu < 0 || static_cast<std::size_t>(cpu) >= cpuDataSourceEncodings.size()) {
    return SPEDataSourceEncoding::Unknown;
  }
  return cpuDataSourceEncodings[static_cast<std::size_t>(cpu)];
}

std::string SPEProfiler::settleHardwareFilter(const char* hwFilterSetting,
                                              const std::string& hwFilter) {
  if (hwFilterSetting != nullptr) {
    if (debug) {
      printMessage(2, "%s: SPE hardware filtering set to '%s' by %s\n", samplerTag,
                   hwFilterSetting, samplerSettingName(kHwFilterSetting).c_str());
    }
    return hwFilterSetting;
  }
  if (!hwFilter.empty()) {
    if (debug) {
      printMessage(2, "%s: SPE hardware filtering set to '%s' by frontend\n", samplerTag,
                   hwFilter.c_str());
    }
    return hwFilter;
  }
  if (debug) {
    printMessage(2, "%s: SPE hardware filtering is disabled, no filter specified\n", samplerTag);
  }
  return "";
}

bool SPEProfiler::applyHardwareFilter(const std::string& filter, std::vector<SPEPmu>& units,
                                      std::string* error) {
  const HardwareFilter* row = findHardwareFilter(filter);
  if (row == nullptr) {
    *error = invalidHardwareFilterText(filter);
    return false;
  }
  if (row->eventFilter != 0) {
    for (SPEPmu& unit : units) unit.setEventFilter(row->eventFilter);
  }
  countLlcMiss = countLlcMiss || row->countLlcMiss;
  countL1dRefill = countL1dRefill || row->countL1dRefill;
  countBranchMispredict = countBranchMispredict || row->countBranchMispredict;
  countTlbWalk = countTlbWalk || row->countTlbWalk;
  countSvePartial = countSvePartial || row->countSvePartial;
  countSveEmpty = countSveEmpty || row->countSveEmpty;
  return true;
}

bool SPEProfiler::applyOperationFilter(const char* setting, std::vector<SPEPmu>& units,
                                       std::string* error) {
  if (setting == nullptr) return true;
  const std::string name = samplerSettingName(kOperationFilterSetting);
  uint32_t bits = 0;
  std::string unknown;
  if (!parseOperationFilter(setting, &bits, &unknown)) {
    *error = invalidOperationFilterText(name, unknown);
    return false;
  }
  // Discovery makes a unit that lacks any of the three filter fields unusable, so every unit
  // left has them.
  for (SPEPmu& unit : units) {
    unit.setLoadFilter((bits & kOperationFilterLoad) != 0);
    unit.setStoreFilter((bits & kOperationFilterStore) != 0);
    unit.setBranchFilter((bits & kOperationFilterBranch) != 0);
  }
  operationFilter = bits;
  if (debug) {
    printMessage(2, "%s: SPE operation filter set to '%s' by %s\n", samplerTag,
                 operationFilterNames(bits).c_str(), name.c_str());
  }
  return true;
}

bool SPEProfiler::applyMinLatency(const char* setting, std::vector<SPEPmu>& units,
                                  std::string* error) {
  if (setting == nullptr) return true;
  const std::string name = samplerSettingName(kMinLatencySetting);
  uint64_t cycles = 0;
  if (!parseMinLatency(setting, &cycles)) {
    *error = invalidMinLatencyText(name, setting);
    return false;
  }
  // 0 asks for no minimum, which every unit can give.
  for (const SPEPmu& unit : units) {
    if (!unit.isValid() || cycles == 0) continue;
    if (!unit.hasFormatField(kMinLatencyField)) {
      *error = missingMinLatencyFieldText(name, unit.getDirectory());
      return false;
    }
    const uint64_t maximum = fieldMaximum(unit.getValueFields().at(kMinLatencyField));
    if (cycles > maximum) {
      *error = minLatencyTooLargeText(name, setting, maximum, unit.getDirectory());
      return false;
    }
  }
  for (SPEPmu& unit : units) unit.setMinLatency(cycles);
  minLatency = cycles;
  if (debug) {
    printMessage(2, "%s: SPE minimum latency set to %llu cycles by %s\n", samplerTag,
                 static_cast<unsigned long long>(cycles), name.c_str());
  }
  return true;
}

// The ring of a set-up that cannot read the locked-memory allowance but needs none of it.
constexpr int32_t kRingPagesWithoutAllowance = 3;

bool SPEProfiler::readBufferSetting(bool isRing, const char* setting, int32_t* pages,
                                    std::string* error) const {
  *pages = 0;
  if (setting == nullptr) return true;
  const char* suffix = isRing ? kPerfBufferSizeSetting : kAuxBufferSizeSetting;
  const int32_t value = parseInt32Setting(setting);
  const std::string name = samplerSettingName(suffix);
  if (isRing ? !isPerfBufferPagesValid(value) : !isAuxBufferPagesValid(value)) {
    *error = isRing ? invalidPerfBufferPagesText(name) : invalidAuxBufferPagesText(name);
    return false;
  }
  if (!isRing && value < kMinAuxBufferPages) {
    *error = tooSmallAuxBufferPagesText(name);
    return false;
  }
  const int32_t maxPages = isRing ? maxPerfBufferPages(pageSize) : maxAuxBufferPages(pageSize);
  if (value > maxPages) {
    *error = oversizedBufferText(name, maxPages, pageSize);
    return false;
  }
  *pages = value;
  return true;
}

bool SPEProfiler::settleBufferPages(const char* perfSetting, const char* auxSetting,
                                    int onlineCpus, std::string* error) {
  int32_t givenRing = 0;
  int32_t givenAux = 0;
  if (!readBufferSetting(true, perfSetting, &givenRing, error)) return false;
  if (!readBufferSetting(false, auxSetting, &givenAux, error)) return false;
  perfBufferPages = givenRing;
  auxBufferPages = givenAux;
  if (givenRing == 0 || givenAux == 0) {
    // The sizes not given are chosen together from the locked memory the kernel allows.
    const int32_t limitKiB = readIntFromFile(perfEventMlockKbPath, error);
    if (!error->empty() && givenAux != 0) {
      // A given AUX size needs no allowance: the ring then keeps the size it had before sizes
      // came from the allowance, rather than set-up failing for a file it did not need.
      if (debug) {
        printMessage(2, "%s: %s: the SPE perf buffer keeps %d pages\n", samplerTag,
                     error->c_str(), kRingPagesWithoutAllowance);
      }
      error->clear();
      perfBufferPages = kRingPagesWithoutAllowance;
    } else {
      if (!error->empty()) return false;
      if (debug) printMessage(2, "%s: perf_event_mlock_kb limit: %d KiB\n", samplerTag, limitKiB);
      std::string paranoidError;
      const bool unrestricted = readIntFromFile(perfEventParanoidPath, &paranoidError) == -1 &&
                                paranoidError.empty();
      const bool capIpcLock = holdsCapIpcLock();
      const PerfLockedMemory memory =
          perfLockedMemory(limitKiB, pageSize, onlineCpus, capIpcLock || unrestricted);
      const int64_t share = bufferSharePages(memory, pageSize);
      if (debug) {
        printMessage(2,
                     "%s: perf locked-memory allowance of this user: %lld pages for %d online cpus, "
                     "%lld pages per cpu\n",
                     samplerTag, static_cast<long long>(memory.allowancePages), onlineCpus,
                     static_cast<long long>(memory.perCpuPages));
        if (memory.unbounded) {
          printMessage(2,
                       "%s: SPE buffers sized to fit %lld pages per cpu: the memory-lock limit does "
                       "not bind this process (%s)\n",
                       samplerTag, static_cast<long long>(share),
                       capIpcLock ? "CAP_IPC_LOCK" : "perf_event_paranoid is -1");
        } else {
          printMessage(2, "%s: SPE buffers sized to fit %lld pages per cpu\n", samplerTag,
                       static_cast<long long>(share));
        }
      }
      const BufferPages chosen =
          chooseBufferPages(share, pageSize, processingInterval_, givenRing, givenAux);
      perfBufferPages = chosen.ringPages;
      auxBufferPages = chosen.auxPages;
    }
  }
  if (debug) {
    const BufferFigures ring = bufferFigures(perfBufferPages, pageSize, onlineCpus);
    const BufferFigures aux = bufferFigures(auxBufferPages, pageSize, onlineCpus);
    if (givenRing != 0) {
      printMessage(2,
                   "%s: SPE perf buffer size set to %d pages (%d KiB), %d pages in total (%d KiB), "
                   "by %s\n",
                   samplerTag, ring.pages, ring.kib, ring.totalPages, ring.totalKib,
                   samplerSettingName(kPerfBufferSizeSetting).c_str());
    } else {
      printMessage(2,
                   "%s: SPE perf buffer size set to %d pages (%d KiB), %d pages in total (%d "
                   "KiB)\n",
                   samplerTag, ring.pages, ring.kib, ring.totalPages, ring.totalKib);
    }
    if (givenAux != 0) {
      printMessage(2,
                   "%s: SPE AUX buffer size set to %d pages per core (%d KiB), %d pages in total "
                   "(%d KiB), by %s\n",
                   samplerTag, aux.pages, aux.kib, aux.totalPages, aux.totalKib,
                   samplerSettingName(kAuxBufferSizeSetting).c_str());
    } else {
      printMessage(2,
                   "%s: SPE AUX buffer size set to %d pages per core (%d KiB), %d pages in total "
                   "(%d KiB)\n",
                   samplerTag, aux.pages, aux.kib, aux.totalPages, aux.totalKib);
    }
  }
  auxBufferChosen = givenAux == 0;
  return true;
}

void SPEProfiler::settleSamplingInterval(const char* setting, const std::string& filter) {
  if (setting != nullptr) {
    samplingInterval = parseUint64Setting(setting);
    if (debug) {
      printMessage(2, "%s: SPE sampling interval set to %d instructions (%d K) by %s\n",
                   samplerTag, static_cast<int>(samplingInterval),
                   static_cast<int>(samplingInterval / 1000),
                   samplerSettingName(kSamplingIntervalSetting).c_str());
    }
    return;
  }
  samplingInterval = filter.empty() ? 500000 : 2048;
  if (debug) {
    printMessage(2, "%s: SPE sampling interval set to %d instructions (%d K)\n", samplerTag,
                 static_cast<int>(samplingInterval), static_cast<int>(samplingInterval / 1000));
  }
}

bool SPEProfiler::openCpuEvents(const std::vector<SPEPmu>& units, int configuredCpus,
                                int onlineCpus, const std::string& hwFilter, std::string* error) {
  // Ordered and without duplicates: every CPU usually fails for the same reason. Each text
  // keeps the errno of a refused open (0 for other failures) for what the host then shows.
  std::map<std::string, int> failures;
  cpuProfilers.reserve(onlineCpus > 0 ? static_cast<std::size_t>(onlineCpus) : 0);
  bool childProcessesToo = false;
  // Opens every CPU's event with the current sizes; returns the first CPU whose mapping the
  // kernel refused for the locked-memory limit, or -1.
  const auto openAll = [&]() {
    int refusedCpu = -1;
    const uint64_t ringBytes = static_cast<uint64_t>(pageSize * perfBufferPages);
    const uint64_t auxBytes = static_cast<uint64_t>(pageSize * auxBufferPages);
    for (int cpu = 0; cpu < configuredCpus; ++cpu) {
      // The driver of every other unit refuses the CPU, so only its own unit is tried; with
      // overlapping cpumasks (only a hand-made tree has them) the lowest-numbered unit.
      const auto unit = std::find_if(units.begin(), units.end(), [cpu](const SPEPmu& candidate) {
        return candidate.isValid() && candidate.servesCpu(cpu);
      });
      if (unit == units.end()) {
        if (debug) printMessage(2, "%s:    * No SPE unit serves cpu %d\n", samplerTag, cpu);
        continue;
      }
      const PerfConfig config = unit->perfConfig();
      if (debug) {
        printMessage(2,
                     "%s:    * Initialising SPE monitoring for cpu %d on %s with type=%d "
                     "config=%d period=%d\n",
                     samplerTag, cpu, unit->getName().c_str(), unit->getType(),
                     static_cast<int>(config.config), static_cast<int>(samplingInterval));
      }
      std::string cpuError;
      SPECpuProfiler cpuProfiler(cpu, static_cast<uint32_t>(unit->getType()), config,
                                 samplingInterval, ringBytes, auxBytes, excludeKernel, excludeHv,
                                 &cpuError);
      if (cpuProfiler.isReady() && cpuError.empty()) {
        if (debug) {
          printMessage(2, "%s:      SPE monitoring on cpu %d using fd %d\n", samplerTag, cpu,
                       cpuProfiler.fd());
        }
        childProcessesToo = childProcessesToo || cpuProfiler.inheritsToChildProcesses();
        cpuProfilers.push_back(std::move(cpuProfiler));
      } else {
        if (debug) {
          printMessage(2, "%s:      Failed to initialise SPE on cpu %d : %s\n", samplerTag, cpu,
                       cpuError.c_str());
        }
        if (!cpuError.empty()) failures.emplace(cpuError, cpuProfiler.openErrno());
        if (refusedCpu < 0 && cpuProfiler.mappingErrno() == EPERM) refusedCpu = cpu;
      }
    }
    return refusedCpu;
  };
  for (;;) {
    const int refusedCpu = openAll();
    // The allowance is shared by all of this user's processes: others may hold part of it.
    // A chosen AUX size gives way, down to the smallest default, before the failure stands.
    if (refusedCpu < 0 || !auxBufferChosen || auxBufferPages / 2 < minDefaultAuxPages(pageSize)) {
      break;
    }
    if (debug) {
      printMessage(2,
                   "%s: The kernel refused locked memory for the SPE buffers on cpu %d (this "
                   "user's other perf buffers share the allowance): trying again with an AUX "
                   "buffer of %d pages per core\n",
                   samplerTag, refusedCpu, auxBufferPages / 2);
    }
    cpuProfilers.clear();
    failures.clear();
    childProcessesToo = false;
    auxBufferPages /= 2;
  }
  if (childProcessesToo && debug) {
    printMessage(2,
                 "%s: This kernel refuses inherit_thread (Linux 5.13 and later have it): child "
                 "processes are profiled too, and their samples counted as this process's\n",
                 samplerTag);
  }
  if (!cpuProfilers.empty()) return true;

  *error = "SPE monitoring could not be initialized on any cpu using hardware filter " + hwFilter;
  if (hwFilter == "sve-partial") *error += " / spe-predicate";
  if (!failures.empty()) *error += ":";
  // What the host shows about a refusal depends on its errno only: read once for each.
  std::map<int, std::string> findings;
  for (const auto& [failure, openError] : failures) {
    *error += "\n" + failure;
    if (openError == 0) continue;
    auto known = findings.find(openError);
    if (known == findings.end()) {
      known = findings.emplace(openError, diagnosisLines(debug, diagnoseRefusedOpen(openError)))
                  .first;
    }
    *error += known->second;
  }
  return false;
}

bool SPEProfiler::createTimer(int signalThreadId, std::string* error) {
  sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGPROF;
  event.sigev_notify_thread_id = signalThreadId;
  // Whoever handles the signal finds the timer through the signal's value.
  event.sigev_value.sival_ptr = &timer;
  errno = 0;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    const int err = errno;
    *error = "Failed to create the SPE polling timer for thread " + std::to_string(signalThreadId) +
             ": " + std::strerror(err) + "\n";
    return false;
  }
  timerCreated = true;
  return true;
}

bool SPEProfiler::start(std::string* error) {
  std::string unused;
  if (error == nullptr) error = &unused;
  error->clear();
  if (debug) {
    printMessage(2,
                 "%s: Starting SPE monitoring on %d logical cores, polling buffers every %d s %d "
                 "ns\n",
                 samplerTag, static_cast<int>(cpuProfilers.size()),
                 static_cast<int>(processingInterval_.tv_sec),
                 static_cast<int>(processingInterval_.tv_nsec));
  }
  if (timingEnabled) {
    processingTime = timespec{0, 0};
    (void)clock_gettime(timingClock, &startTime);
    // Equal start and stop instants mean "still running".
    stopTime = startTime;
  }
  if (timerCreated) {
    itimerspec period{};
    period.it_value = processingInterval_;
    period.it_interval = processingInterval_;
    (void)timer_settime(timer, 0, &period, nullptr);
  }
  for (SPECpuProfiler& cpuProfiler : cpuProfilers) {
    if (!cpuProfiler.start(error)) return false;
  }
  return true;
}

}  // namespace vespora
