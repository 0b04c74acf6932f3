// The pieces of the profiler's stop and reports that depend only on figures: the corrupt-buffer
// warning rule, the process and timing reports, and the report of a region that failed to
// parse. The profiler's operations gather the figures and call these.
#ifndef VESPORA_SPE_PROFILERREPORTS_H
#define VESPORA_SPE_PROFILERREPORTS_H

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "spe-record-parser/sperecordparserexception.h"
#include "spe/auxcompleteness.h"
#include "spe/perfringstats.h"
#include "spe/speaddresscounts.h"
#include "spe/spelatencycounts.h"

namespace vespora {

constexpr double kDefaultCorruptBufferWarningThreshold = 0.1;

// The sum of the counts of all addresses (the number of samples of one metric).
uint64_t totalSamples(const SPEAddressCounts& counts);

// The corrupt-buffer warning threshold from the environment: a fraction in [0.0, 1.0), 0.1
// when unset; any other value prints an "Ignoring" line and gives 0.1.
double corruptBufferWarningThreshold();
// At least 10 corrupt regions and, once the threshold's share of the attempted regions is
// above 10, at least that share.
bool corruptBufferWarningDue(uint64_t attempted, uint64_t failed, double threshold);
void printCorruptBufferWarning(uint64_t attempted, uint64_t failed);

// Share of the announced bytes that, when more of them were not read intact, makes stop warn.
constexpr double kLostDataWarningShare = 0.05;
// More than kLostDataWarningShare of the bytes announced on all CPUs were missed.
bool lostDataWarningDue(const AuxCompleteness& completeness);
// One line with the share read intact and the setting that helps against the larger cause.
void printLostDataWarning(const AuxCompleteness& completeness);

// Figures of the process report.
struct ProcessReport {
  struct Metric {
    uint64_t samples = 0;
    uint64_t addresses = 0;
  };
  uint64_t auxBuffers = 0;  // PERF_RECORD_AUX records seen on all CPUs
  uint64_t processed = 0;   // of which handed on for parsing
  uint64_t records = 0;
  uint64_t issuedRecords = 0;
  Metric tlbWalk, llcMiss, l1dRefill, branchMispredict, svePartial, sveEmpty;
  uint64_t corruptRegions = 0;
  // Bytes read intact and lost on all CPUs.
  AuxCompleteness completeness;

  void addCpu(const PerfRingStats& stats);
  static Metric metric(const SPEAddressCounts& counts);
};
void printProcessReport(const ProcessReport& report);

// Figures of the latency block that follows the process report.
struct LatencyReport {
  struct Class {
    uint64_t samples = 0;      // loads (or stores) sampled
    uint64_t withLatency = 0;  // of them, those with a total latency
    uint64_t latencySum = 0;   // their total latencies, in cycles
  };
  // Loads served from one level, or with one value the core's encoding does not name.
  struct Level {
    std::string name;  // the level's name, or "source 0x..." for a raw value
    uint64_t loads = 0;
  };
  Class loads, stores;
  // Most loads first; equal counts by name.
  std::vector<Level> levels;

  void addLatencies(const SPELatencyCounts& counts, bool ofLoads);
  // Sums the loads of all addresses per level and orders the levels; call it once.
  void addDataSources(const SPEDataSourceCounts& counts);
  // The block is printed only then.
  bool anyLatency() const { return loads.withLatency != 0 || stores.withLatency != 0; }
};
// Nothing when no load or store carried a latency.
void printLatencyReport(const LatencyReport& report);

// The timing report for this much processing in this much profiling time.
void printTimingReport(const timespec& processing, const timespec& runtime);

// What a parse error in a region prints: a truncated region only with debug, anything else
// always. auxRecordsSeen and auxRecordsParsed are the CPU's AUX records so far and those
// handed on for parsing; parsed is the number of records delivered before the error.
void reportRegionParseError(const SPERecordParserException& error, bool debug, int cpu,
                            uint64_t auxRecordsSeen, uint64_t auxRecordsParsed,
                            uint64_t regionLength, unsigned parsed);

}  // namespace vespora

#endif  // VESPORA_SPE_PROFILERREPORTS_H
