// Stopping the profiler, the corrupt-buffer warning, and the process, per-CPU and timing
// reports on standard error.
#include "spe/profilerreports.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "spe/samplersettings.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "spe/timespecmath.h"

namespace vespora {

uint64_t totalSamples(const SPEAddressCounts& counts) {
  uint64_t total = 0;
  for (const auto& entry : counts) total += entry.second;
  return total;
}

double corruptBufferWarningThreshold() {
  const std::string name = samplerSettingName(kCorruptBufferWarningThresholdSetting);
  const char* text = getenv(name.c_str());
  if (text == nullptr) return kDefaultCorruptBufferWarningThreshold;
  const double value = strtod(text, nullptr);
  if (value >= 0.0 && value < 1.0) return value;  // also false for a NaN
  printMessage(2, "Ignoring %s=%s : value should be between 0.0 and 1.0\n", name.c_str(), text);
  return kDefaultCorruptBufferWarningThreshold;
}

void SPEProfiler::stop() {
  if (timerCreated) {
    const itimerspec disarmed{};
    (void)timer_settime(timer, 0, &disarmed, nullptr);
  }
  if (timingEnabled) (void)clock_gettime(timingClock, &stopTime);

  // Read at every stop, not stored.
  const double threshold = corruptBufferWarningThreshold();
  const double limit = std::max(static_cast<double>(auxRegionsAttempted) * threshold, 10.0);
  if (static_cast<double>(auxRegionsFailed) >= limit) {
    printMessage(2, "%s: Failed to process %.2f%% of the %lu SPE buffer regions attempted\n",
                 samplerTag,
                 static_cast<double>(auxRegionsFailed) * 100.0 /
                     static_cast<double>(auxRegionsAttempted),
                 static_cast<unsigned long>(auxRegionsAttempted));
  }
}

timespec SPEProfiler::profilingRuntime() const {
  if (!timingEnabled) return timespec{0, 0};
  timespec end = stopTime;
  // Equal start and stop instants: still running.
  if (timespecEqual(stopTime, startTime)) (void)clock_gettime(timingClock, &end);
  return timespecDifference(end, startTime);
}

void SPEProfiler::printTimings() const {
  if (!timingEnabled) return;
  const timespec runtime = profilingRuntime();
  const double share =
      timespecNanoseconds(processingTime) * 100 / timespecNanoseconds(runtime);
  printMessage(2,
               "******** SPE timings ***************************************************\n"
               "* Processing SPE data : %.1lf %% of runtime\n"
               "*   Processing time   : %'7li s %'11li ns\n"
               "*   Profiling runtime : %'7li s %'11li ns\n"
               "************************************************************************\n\n",
               share, static_cast<long>(processingTime.tv_sec),
               static_cast<long>(processingTime.tv_nsec), static_cast<long>(runtime.tv_sec),
               static_cast<long>(runtime.tv_nsec));
}

void SPEProfiler::printReport() const {
  uint64_t auxBuffers = 0;
  uint64_t processed = 0;
  for (const SPECpuProfiler& cpuProfiler : cpuProfilers) {
    const PerfRingStats s = cpuProfiler.statistics();
    auxBuffers += s.auxRecordsFlagged + s.auxRecordsMissed + s.auxRecordsFailed;
    processed += s.auxRecordsFlagged;
  }
  const double shareProcessed =
      static_cast<double>(processed) * 100.0 / static_cast<double>(auxBuffers);
  auto samples = [](const SPEMetric& m) {
    return static_cast<unsigned long>(totalSamples(m.addressCounts));
  };
  auto addresses = [](const SPEMetric& m) { return static_cast<int>(m.addressCounts.size()); };
  printMessage(2,
               "======= SPE sampling report for process %i =======\n"
               "=  %.2f %% of %lu perf AUX buffers of SPE data were processed\n"
               "=  Out of %lu SPE records (%lu with issued instructions):\n"
               "=    %lu TLB walk samples over %i addresses\n"
               "=    %lu LLC miss samples over %i addresses\n"
               "=    %lu L1D refill samples over %i addresses\n"
               "=    %lu branch mispredict samples over %i addresses\n"
               "=    %lu SVE partial predicate samples over %i addresses\n"
               "=    %lu SVE empty predicate samples over %i addresses\n"
               "=\n"
               "=  %lu corrupted AUX regions seen\n",
               static_cast<int>(getpid()), shareProcessed, static_cast<unsigned long>(auxBuffers),
               static_cast<unsigned long>(recordCount),
               static_cast<unsigned long>(issuedRecordCount), samples(tlbWalkMetric),
               addresses(tlbWalkMetric), samples(llcMissMetric), addresses(llcMissMetric),
               samples(l1dRefillMetric), addresses(l1dRefillMetric),
               samples(branchMispredictMetric), addresses(branchMispredictMetric),
               samples(svePartialMetric), addresses(svePartialMetric), samples(sveEmptyMetric),
               addresses(sveEmptyMetric), static_cast<unsigned long>(auxRegionsFailed));

  if (timingEnabled) {
    const timespec runtime = profilingRuntime();
    for (const SPECpuProfiler& cpuProfiler : cpuProfilers) cpuProfiler.printReport(&runtime);
  } else {
    for (const SPECpuProfiler& cpuProfiler : cpuProfilers) cpuProfiler.printReport(nullptr);
  }
}

}  // namespace vespora
