// The SPE sampler: settings from the environment, one SPE event per CPU with its ring and AUX
// mappings, a parse buffer, the seven event metrics, statistics, and a POSIX timer that paces
// the polling of the buffers by sending SIGPROF to a chosen thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "spe-record-parser/spebuffer.h"
#include "spe/specpuprofiler.h"
#include "spe/spelatencycounts.h"
#include "spe/spemetric.h"

namespace vespora {

class SPEPmu;
class SPERecordParserException;

class SPEProfiler {
 public:
  // Set-up: reads the settings, discovers every SPE unit, opens and maps one event per CPU on
  // the unit that serves it and creates (without arming) the polling timer. *error is emptied
  // first and is non-empty on return exactly when set-up failed; the object is then not
  // initialised and holds only the metric definitions. hwFilter is the caller's hardware
  // filter (the environment overrides it); the timer signals the kernel thread signalThreadId.
  SPEProfiler(bool excludeKernel, bool excludeHv, bool debug, const std::string& hwFilter,
              int signalThreadId, std::string* error, bool timingEnabled = false,
              int timingClock = CLOCK_MONOTONIC);
  SPEProfiler(const SPEProfiler&) = delete;
  SPEProfiler& operator=(const SPEProfiler&) = delete;
  // Teardown: deletes the timer (which also disarms it), releases the metrics, the parse
  // buffer and every CPU's mappings and event descriptor.
  ~SPEProfiler();

  bool isInitialised() const { return initialised; }

  // Arms the timer and resets and enables every CPU's event, in CPU order; stops at the first
  // CPU that fails. Requires an initialised profiler.
  bool start(std::string* error);

  // Processes every intact AUX region the CPU announced since its last drain: a running event
  // is disabled while its regions are copied, then enabled again; then decode and count.
  void processCpu(SPECpuProfiler& cpuProfiler);
  // processCpu for every CPU, timed when timing is enabled.
  void poll();
  // The timer field, whose address is also the value carried by the timer's signal.
  timer_t* timerHandle();
  // The polling period.
  timespec processingInterval() const;

  // Disarms the timer, disables every CPU's event and processes what it wrote up to then,
  // takes the stop instant and warns about corrupt regions if due. Call it after polling has
  // stopped.
  void stop();
  // Time from start to stop (or to now while running); {0, 0} without timing.
  timespec profilingRuntime() const;
  void printTimings() const;
  // The process report and one report per CPU, on standard error.
  void printReport() const;
  // Finishes builder with an SPEResults buffer of the settings and the enabled metrics.
  void serialiseResults(flatbuffers::FlatBufferBuilder& builder) const;

  // Read access to the settings, the statistics and the metrics.
  bool getExcludeKernel() const { return excludeKernel; }
  bool getExcludeHv() const { return excludeHv; }
  bool isDebug() const { return debug; }
  int32_t getPageSize() const { return pageSize; }
  int32_t getPerfBufferPages() const { return perfBufferPages; }
  int32_t getAuxBufferPages() const { return auxBufferPages; }
  uint64_t getSamplingInterval() const { return samplingInterval; }
  // The operation types the units sample (kOperationFilterLoad, ...Store, ...Branch bits of
  // samplersettings.h); 0 samples every type.
  uint32_t getOperationFilter() const { return operationFilter; }
  // The least total latency, in cycles, of an operation the units sample; 0 for none.
  uint64_t getMinLatency() const { return minLatency; }
  const std::vector<SPECpuProfiler>& getCpuProfilers() const { return cpuProfilers; }
  std::size_t getCpuCount() const { return cpuProfilers.size(); }
  const SPEBuffer* getSpeBuffer() const { return speBuffer.get(); }
  bool isTimingEnabled() const { return timingEnabled; }
  int getTimingClock() const { return timingClock; }
  timespec getProcessingTime() const { return processingTime; }
  timespec getStartTime() const { return startTime; }
  timespec getStopTime() const { return stopTime; }
  uint64_t getRecordCount() const { return recordCount; }
  uint64_t getIssuedRecordCount() const { return issuedRecordCount; }
  uint64_t getAuxRegionsAttempted() const { return auxRegionsAttempted; }
  uint64_t getAuxRegionsFailed() const { return auxRegionsFailed; }
  bool getCountLlcMiss() const { return countLlcMiss; }
  bool getCountL1dRefill() const { return countL1dRefill; }
  bool getCountBranchMispredict() const { return countBranchMispredict; }
  bool getCountTlbWalk() const { return countTlbWalk; }
  bool getCountAllIssued() const { return countAllIssued; }
  bool getCountSvePartial() const { return countSvePartial; }
  bool getCountSveEmpty() const { return countSveEmpty; }
  const SPEMetric& getLlcMissMetric() const { return llcMissMetric; }
  const SPEMetric& getL1dRefillMetric() const { return l1dRefillMetric; }
  const SPEMetric& getBranchMispredictMetric() const { return branchMispredictMetric; }
  const SPEMetric& getTlbWalkMetric() const { return tlbWalkMetric; }
  const SPEMetric& getIssuedMetric() const { return issuedMetric; }
  const SPEMetric& getSvePartialMetric() const { return svePartialMetric; }
  const SPEMetric& getSveEmptyMetric() const { return sveEmptyMetric; }
  // Per instruction address, the latency figures of every load and every store sampled, and
  // the loads per data-source value with the encoding of the CPU that took them.
  const SPELatencyCounts& getLoadLatencyCounts() const { return loadLatency; }
  const SPELatencyCounts& getStoreLatencyCounts() const { return storeLatency; }
  const SPEDataSourceCounts& getLoadDataSourceCounts() const { return loadDataSources; }
  // The data-source encoding of a CPU, from its MIDR at set-up; Unknown for a CPU without
  // an event or whose MIDR is not known.
  SPEDataSourceEncoding dataSourceEncoding(int cpu) const;

 // Where one region gathered by a drain lies in the parse buffer.
  struct GatheredRegion {
    std::size_t offset = 0;
    std::size_t length = 0;
  };

 private:
  void decodeRegion(const SPECpuProfiler& cpuProfiler, const uint8_t* data, std::size_t length);
  // Reports a region whose decoding stopped at a parse error after `parsed` records.
  void regionParseFailed(const SPECpuProfiler& cpuProfiler, const SPERecordParserException& e,
                         std::size_t length, unsigned parsed);
  // The steps of set-up that read the settings from the environment.
  std::string settleHardwareFilter(const char* hwFilterSetting, const std::string& hwFilter);
  bool applyHardwareFilter(const std::string& filter, std::vector<SPEPmu>& units,
                           std::string* error);
  // The operation and minimum-latency filters, checked against and set on every usable unit.
  bool applyOperationFilter(const char* setting, std::vector<SPEPmu>& units, std::string* error);
  bool applyMinLatency(const char* setting, std::vector<SPEPmu>& units, std::string* error);
  // The ring's (isRing) or the AUX area's size setting in pages; 0 when it is not defined.
  // False, with *error, when it is not a valid size.
  bool readBufferSetting(bool isRing, const char* setting, int32_t* pages,
                         std::string* error) const;
  // Both sizes: each given one as set, the others chosen from the kernel's allowance.
  bool settleBufferPages(const char* perfSetting, const char* auxSetting, int onlineCpus,
                         std::string* error);
  void settleSamplingInterval(const char* setting, const std::string& filter);
  bool openCpuEvents(const std::vector<SPEPmu>& units, int configuredCpus, int onlineCpus,
                     const std::string& hwFilter, std::string* error);
  bool createTimer(int signalThreadId, std::string* error);
  // Each opened CPU's data-source encoding, from its MIDR.
  void readDataSourceEncodings();

  bool debug;
  bool excludeKernel;
  bool excludeHv;
  int32_t pageSize;
  int32_t perfBufferPages = 0;
  int32_t auxBufferPages = 0;
  // The AUX size was chosen, not set: set-up may halve it when the kernel refuses the memory.
  bool auxBufferChosen = false;
  uint64_t samplingInterval = 0;
  uint32_t operationFilter = 0;
  uint64_t minLatency = 0;
  std::vector<SPECpuProfiler> cpuProfilers;
  bool initialised = false;
  timer_t timer{};
  // Named with an underscore because processingInterval() reads it.
  timespec processingInterval_{0, 0};
  std::unique_ptr<SPEBuffer> speBuffer;
  // The regions of the drain being processed; reserved at set-up for the most PERF_RECORD_AUX
  // records a ring can hold, so processing never allocates for it.
  std::vector<GatheredRegion> gatheredRegions;
  SPEMetric llcMissMetric;
  SPEMetric l1dRefillMetric;
  SPEMetric branchMispredictMetric;
  SPEMetric tlbWalkMetric;
  SPEMetric issuedMetric;
  SPEMetric svePartialMetric;
  SPEMetric sveEmptyMetric;
  SPELatencyCounts loadLatency;
  SPELatencyCounts storeLatency;
  SPEDataSourceCounts loadDataSources;
  // By CPU number, sized at set-up for the CPUs opened: a host may mix cores, and each CPU's
  // data sources are named by its own encoding.
  std::vector<SPEDataSourceEncoding> cpuDataSourceEncodings;
  uint64_t recordCount = 0;
  uint64_t issuedRecordCount = 0;
  uint64_t auxRegionsAttempted = 0;
  uint64_t auxRegionsFailed = 0;
  bool timingEnabled;
  int32_t timingClock;
  timespec processingTime{0, 0};
  timespec startTime{0, 0};
  timespec stopTime{0, 0};
  bool countLlcMiss = false;
  bool countL1dRefill = false;
  bool countBranchMispredict = false;
  bool countTlbWalk = false;
  bool countAllIssued = false;
  bool countSvePartial = false;
  bool countSveEmpty = false;
  // Whether timer holds a created timer that teardown must delete.
  bool timerCreated = false;
};

}  // namespace vespora
