// Stopping the profiler, the corrupt-buffer warning, and the process, per-CPU and timing
// reports on standard error.
#include "spe/profilerreports.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "spe/datasourcelevel.h"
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

bool corruptBufferWarningDue(uint64_t attempted, uint64_t failed, double threshold) {
  const double limit = std::max(static_cast<double>(attempted) * threshold, 10.0);
  return static_cast<double>(failed) >= limit;
}

void printCorruptBufferWarning(uint64_t attempted, uint64_t failed) {
  printMessage(2, "%s: Failed to process %.2f%% of the %lu SPE buffer regions attempted\n",
               samplerTag, static_cast<double>(failed) * 100.0 / static_cast<double>(attempted),
               static_cast<unsigned long>(attempted));
}

bool lostDataWarningDue(const AuxCompleteness& c) {
  return static_cast<double>(c.bytesMissed) >
         static_cast<double>(c.bytesAnnounced()) * kLostDataWarningShare;
}

void printLostDataWarning(const AuxCompleteness& c) {
  // The setting against the larger of the two causes a setting can help; regions lost only
  // before unreadable records have none.
  const char* hint = "";
  if (c.bytesOverwritten != 0 || c.bytesRingFull != 0) {
    hint = c.bytesOverwritten >= c.bytesRingFull
               ? "; raise ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE or lower "
                 "ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL"
               : "; raise ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE or lower "
                 "ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL";
  }
  printMessage(2, "%s: Only %.2f%% of the %lu bytes of SPE data announced were read intact%s\n",
               samplerTag, c.readPercent(), static_cast<unsigned long>(c.bytesAnnounced()), hint);
}

void ProcessReport::addCpu(const PerfRingStats& stats) {
  auxBuffers += stats.auxRecordsFlagged + stats.auxRecordsMissed + stats.auxRecordsFailed;
  processed += stats.auxRecordsFlagged;
  completeness.add(stats);
}

ProcessReport::Metric ProcessReport::metric(const SPEAddressCounts& counts) {
  return Metric{totalSamples(counts), counts.size()};
}

void printProcessReport(const ProcessReport& r) {
  const double shareProcessed =
      static_cast<double>(r.processed) * 100.0 / static_cast<double>(r.auxBuffers);
  auto samples = [](const ProcessReport::Metric& m) {
    return static_cast<unsigned long>(m.samples);
  };
  // The address counts are shown as signed 32-bit values.
  auto addresses = [](const ProcessReport::Metric& m) { return static_cast<int>(m.addresses); };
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
               static_cast<int>(getpid()), shareProcessed,
               static_cast<unsigned long>(r.auxBuffers), static_cast<unsigned long>(r.records),
               static_cast<unsigned long>(r.issuedRecords), samples(r.tlbWalk),
               addresses(r.tlbWalk), samples(r.llcMiss), addresses(r.llcMiss),
               samples(r.l1dRefill), addresses(r.l1dRefill), samples(r.branchMispredict),
               addresses(r.branchMispredict), samples(r.svePartial), addresses(r.svePartial),
               samples(r.sveEmpty), addresses(r.sveEmpty),
               static_cast<unsigned long>(r.corruptRegions));
  // A message of its own: with the one above it could pass the printer's 1023 characters.
  if (r.completeness.anyLost()) {
    char lines[1024];
    (void)formatCompletenessLines(r.completeness, lines, sizeof lines);
    printMessage(2, "=\n%s", lines);
  }
}

void LatencyReport::addLatencies(const SPELatencyCounts& counts, bool ofLoads) {
  Class& figures = ofLoads ? loads : stores;
  for (const auto& entry : counts) {
    figures.samples += entry.second.samples;
    figures.withLatency += entry.second.samplesWithLatency;
    figures.latencySum += entry.second.totalLatencySum;
  }
}

void LatencyReport::addDataSources(const SPEDataSourceCounts& counts) {
  for (const auto& entry : counts) {
    const char* named = dataSourceLevelName(entry.first.encoding, entry.first.source);
    std::string name;
    if (named != nullptr) {
      name = named;
    } else {
      char raw[32];
      (void)std::snprintf(raw, sizeof raw, "source 0x%llx",
                          static_cast<unsigned long long>(entry.first.source));
      name = raw;
    }
    // Few levels: a linear search keeps the order simple.
    auto level = std::find_if(levels.begin(), levels.end(),
                              [&](const Level& known) { return known.name == name; });
    if (level == levels.end()) level = levels.insert(levels.end(), Level{name, 0});
    level->loads += entry.second;
  }
  std::sort(levels.begin(), levels.end(), [](const Level& a, const Level& b) {
    return a.loads != b.loads ? a.loads > b.loads : a.name < b.name;
  });
}

void printLatencyReport(const LatencyReport& r) {
  if (!r.anyLatency()) return;
  char lines[2][160];
  const LatencyReport::Class* classes[2] = {&r.loads, &r.stores};
  const char* names[2] = {"loads", "stores"};
  for (int i = 0; i < 2; ++i) {
    const LatencyReport::Class& c = *classes[i];
    if (c.withLatency == 0) {
      (void)std::snprintf(lines[i], sizeof lines[i], "=    %lu %s, none with a total latency\n",
                          static_cast<unsigned long>(c.samples), names[i]);
    } else {
      (void)std::snprintf(lines[i], sizeof lines[i],
                          "=    %lu %s, mean total latency %.2f cycles over the %lu with one\n",
                          static_cast<unsigned long>(c.samples), names[i],
                          static_cast<double>(c.latencySum) / static_cast<double>(c.withLatency),
                          static_cast<unsigned long>(c.withLatency));
    }
  }
  printMessage(2, "=\n=  Loads and stores sampled:\n%s%s", lines[0], lines[1]);
  if (r.levels.empty() || r.loads.samples == 0) return;
  printMessage(2, "=    Loads by data source (share of the %lu loads):\n",
               static_cast<unsigned long>(r.loads.samples));
  // One message per level: raw values of an unknown core can be many.
  for (const LatencyReport::Level& level : r.levels) {
    printMessage(2, "=      %6.2f %% %s\n",
                 static_cast<double>(level.loads) * 100.0 / static_cast<double>(r.loads.samples),
                 level.name.c_str());
  }
}

void printTimingReport(const timespec& processing, const timespec& runtime) {
  const double share = timespecNanoseconds(processing) * 100 / timespecNanoseconds(runtime);
  // The ' flag groups thousands as the current locale says (not at all in the C locale).
  printMessage(2,
               "******** SPE timings ***************************************************\n"
               "* Processing SPE data : %.1lf %% of runtime\n"
               "*   Processing time   : %'7li s %'11li ns\n"
               "*   Profiling runtime : %'7li s %'11li ns\n"
               "************************************************************************\n\n",
               share, static_cast<long>(processing.tv_sec), static_cast<long>(processing.tv_nsec),
               static_cast<long>(runtime.tv_sec), static_cast<long>(runtime.tv_nsec));
}

void reportRegionParseError(const SPERecordParserException& error, bool debug, int cpu,
                            uint64_t auxRecordsSeen, uint64_t auxRecordsParsed,
                            uint64_t regionLength, unsigned parsed) {
  // A truncated region is routine in overwrite mode and is only counted; anything else points
  // at the data or the decoder and is always shown.
  if (!debug && error.code() == UnexpectedEndOfBuffer) return;
  printMessage(2,
               "%s: Error SPE profiling on cpu %i, aux region %lu (of which %lu parsed), "
               "length %lu, %u spe records in\n%s: -- %s\n",
               samplerTag, cpu, static_cast<unsigned long>(auxRecordsSeen),
               static_cast<unsigned long>(auxRecordsParsed),
               static_cast<unsigned long>(regionLength), parsed, samplerTag, error.what());
}

// ---------------------------------------------------------------- SPEProfiler operations

void SPEProfiler::stop() {
  if (timerCreated) {
    const itimerspec disarmed{};
    (void)timer_settime(timer, 0, &disarmed, nullptr);
  }
  // Disabling each event makes the driver announce its newest bytes; they are read now, so
  // every sample written before stop returns is counted before the reports.
  timespec begin{0, 0};
  if (timingEnabled) (void)clock_gettime(timingClock, &begin);
  bool drained = false;
  for (SPECpuProfiler& cpuProfiler : cpuProfilers) {
    if (!cpuProfiler.isRunning()) continue;
    (void)cpuProfiler.stop();
    processCpu(cpuProfiler);
    drained = true;
  }
  if (timingEnabled) {
    if (drained) {
      timespec end{0, 0};
      (void)clock_gettime(timingClock, &end);
      processingTime = timespecAdd(processingTime, timespecDifference(end, begin));
    }
    (void)clock_gettime(timingClock, &stopTime);
  }
  // Read at every stop, not stored.
  const double threshold = corruptBufferWarningThreshold();
  if (corruptBufferWarningDue(auxRegionsAttempted, auxRegionsFailed, threshold)) {
    printCorruptBufferWarning(auxRegionsAttempted, auxRegionsFailed);
  }
  AuxCompleteness completeness;
  for (const SPECpuProfiler& cpuProfiler : cpuProfilers) completeness.add(cpuProfiler.statistics());
  if (lostDataWarningDue(completeness)) printLostDataWarning(completeness);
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
  printTimingReport(processingTime, profilingRuntime());
}

void SPEProfiler::printReport() const {
  ProcessReport report;
  for (const SPECpuProfiler& cpuProfiler : cpuProfilers) report.addCpu(cpuProfiler.statistics());
  report.records = recordCount;
  report.issuedRecords = issuedRecordCount;
  report.tlbWalk = ProcessReport::metric(tlbWalkMetric.addressCounts);
  report.llcMiss = ProcessReport::metric(llcMissMetric.addressCounts);
  report.l1dRefill = ProcessReport::metric(l1dRefillMetric.addressCounts);
  report.branchMispredict = ProcessReport::metric(branchMispredictMetric.addressCounts);
  report.svePartial = ProcessReport::metric(svePartialMetric.addressCounts);
  report.sveEmpty = ProcessReport::metric(sveEmptyMetric.addressCounts);
  report.corruptRegions = auxRegionsFailed;
  printProcessReport(report);
  LatencyReport latency;
  latency.addLatencies(loadLatency, true);
  latency.addLatencies(storeLatency, false);
  if (latency.anyLatency()) latency.addDataSources(loadDataSources);
  printLatencyReport(latency);

  if (timingEnabled) {
    const timespec runtime = profilingRuntime();
    for (const SPECpuProfiler& cpuProfiler : cpuProfilers) cpuProfiler.printReport(&runtime);
  } else {
    for (const SPECpuProfiler& cpuProfiler : cpuProfilers) cpuProfiler.printReport(nullptr);
  }
}

}  // namespace vespora
