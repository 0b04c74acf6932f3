// The results buffer: the sampler settings, for each enabled metric its samples per
// instruction address, sorted so that readers can search both levels, the share of the
// SPE data read intact with what was lost on each CPU, and per address the latencies of the
// loads and stores and the data sources of the loads.
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

#include "spe/auxcompleteness.h"
#include "spe/datasourcelevel.h"
#include "spe/speprofiler.h"
#include "spe/speresults_generated.h"
#include "spe/support/pool.h"
#include "spe/timespecmath.h"

namespace vespora {

namespace {

// Per CPU what its drains read intact and lost, and the session's totals.
flatbuffers::Offset<results::SPECompleteness> serialiseCompleteness(
    const SPEProfiler& profiler, flatbuffers::FlatBufferBuilder& builder) {
  namespace fb = results;
  const std::vector<SPECpuProfiler>& cpuProfilers = profiler.getCpuProfilers();
  auto* cpus = static_cast<flatbuffers::Offset<fb::SPECpuCompleteness>*>(
      pooldetail::poolMallocArray(cpuProfilers.size(),
                                  sizeof(flatbuffers::Offset<fb::SPECpuCompleteness>)));
  AuxCompleteness total;
  size_t n = 0;
  for (const SPECpuProfiler& cpuProfiler : cpuProfilers) {
    const PerfRingStats s = cpuProfiler.statistics();
    total.add(s);
    cpus[n++] = fb::CreateSPECpuCompleteness(
        builder, cpuProfiler.cpu(), s.auxRecordsFlagged, s.auxBytesFlagged, s.auxRecordsMissed,
        s.auxBytesMissed, s.auxRecordsOverwritten, s.auxBytesOverwritten,
        s.auxRecordsMissedRingFull, s.auxBytesMissedRingFull, s.auxRecordsFailed,
        s.auxTruncatedRecords, s.auxCollisionRecords, s.lostRecords);
  }
  const auto cpuVector = builder.CreateVector(cpus, n);
  poolFree(cpus);
  return fb::CreateSPECompleteness(builder, total.bytesAnnounced(), total.bytesRead,
                                   total.bytesOverwritten, total.bytesRingFull,
                                   profiler.getAuxRegionsAttempted(),
                                   profiler.getAuxRegionsFailed(), cpuVector);
}

// One class's figures per address, ascending by address.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<results::SPEAddressLatency>>>
serialiseLatency(const SPELatencyCounts& counts, flatbuffers::FlatBufferBuilder& builder) {
  namespace fb = results;
  using Entry = SPELatencyCounts::value_type;
  auto* entries =
      static_cast<const Entry**>(pooldetail::poolMallocArray(counts.size(), sizeof(const Entry*)));
  size_t n = 0;
  for (const Entry& entry : counts) entries[n++] = &entry;
  std::sort(entries, entries + n,
            [](const Entry* a, const Entry* b) { return a->first < b->first; });
  auto* tables = static_cast<flatbuffers::Offset<fb::SPEAddressLatency>*>(
      pooldetail::poolMallocArray(n, sizeof(flatbuffers::Offset<fb::SPEAddressLatency>)));
  for (size_t i = 0; i < n; ++i) {
    const SPELatencyFigures& f = entries[i]->second;
    tables[i] = fb::CreateSPEAddressLatency(builder, entries[i]->first, f.samples,
                                            f.samplesWithLatency, f.totalLatencySum,
                                            f.totalLatencyMax, f.issueLatencySum,
                                            f.translationLatencySum);
  }
  poolFree(entries);
  const auto vector = builder.CreateVector(tables, n);
  poolFree(tables);
  return vector;
}

// Per address, ascending, its loads per data-source value with the level the value names.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<results::SPEAddressDataSources>>>
serialiseDataSources(const SPEDataSourceCounts& counts, flatbuffers::FlatBufferBuilder& builder) {
  namespace fb = results;
  using Entry = SPEDataSourceCounts::value_type;
  auto* entries =
      static_cast<const Entry**>(pooldetail::poolMallocArray(counts.size(), sizeof(const Entry*)));
  size_t n = 0;
  for (const Entry& entry : counts) entries[n++] = &entry;
  std::sort(entries, entries + n, [](const Entry* a, const Entry* b) {
    if (a->first.address != b->first.address) return a->first.address < b->first.address;
    if (a->first.encoding != b->first.encoding) return a->first.encoding < b->first.encoding;
    return a->first.source < b->first.source;
  });
  auto* samples = static_cast<flatbuffers::Offset<fb::SPEDataSourceSample>*>(
      pooldetail::poolMallocArray(n, sizeof(flatbuffers::Offset<fb::SPEDataSourceSample>)));
  auto* addresses = static_cast<flatbuffers::Offset<fb::SPEAddressDataSources>*>(
      pooldetail::poolMallocArray(n, sizeof(flatbuffers::Offset<fb::SPEAddressDataSources>)));
  size_t addressCount = 0;
  for (size_t begin = 0; begin < n;) {
    const uint64_t address = entries[begin]->first.address;
    size_t end = begin;
    for (; end < n && entries[end]->first.address == address; ++end) {
      const SPEDataSourceKey& key = entries[end]->first;
      const char* level = dataSourceLevelName(key.encoding, key.source);
      // Level names repeat at every address: stored once.
      const auto levelText =
          level != nullptr ? builder.CreateSharedString(level) : flatbuffers::Offset<flatbuffers::String>();
      samples[end - begin] = fb::CreateSPEDataSourceSample(
          builder, key.source, static_cast<fb::SPEDataSourceEncoding>(key.encoding), levelText,
          entries[end]->second);
    }
    const auto sources = builder.CreateVector(samples, end - begin);
    addresses[addressCount++] = fb::CreateSPEAddressDataSources(builder, address, sources);
    begin = end;
  }
  poolFree(entries);
  poolFree(samples);
  const auto vector = builder.CreateVector(addresses, addressCount);
  poolFree(addresses);
  return vector;
}

}  // namespace

void SPEProfiler::serialiseResults(flatbuffers::FlatBufferBuilder& builder) const {
  namespace fb = results;

  float processingPercent = 0;
  if (timingEnabled) {
    timespec end = stopTime;
    if (timespecEqual(stopTime, startTime)) (void)clock_gettime(timingClock, &end);
    const timespec runtime = timespecDifference(end, startTime);
    processingPercent = static_cast<float>(timespecNanoseconds(processingTime) * 100 /
                                           timespecNanoseconds(runtime));
  }

  fb::SPESettingsBuilder settingsBuilder(builder);
  settingsBuilder.add_excludeKernel(excludeKernel);
  settingsBuilder.add_excludeHv(excludeHv);
  settingsBuilder.add_pageSize(pageSize);
  settingsBuilder.add_perfBufferPages(perfBufferPages);
  settingsBuilder.add_auxBufferPages(auxBufferPages);
  settingsBuilder.add_samplingInterval(samplingInterval);
  settingsBuilder.add_cpuCount(static_cast<int32_t>(cpuProfilers.size()));
  // Written only with timing, and never as 0 even when the caller forces defaults.
  if (processingPercent != 0) settingsBuilder.add_processingPercent(processingPercent);
  settingsBuilder.add_operationFilter(operationFilter);
  settingsBuilder.add_minLatency(minLatency);
  const flatbuffers::Offset<fb::SPESettings> settings = settingsBuilder.Finish();

  const struct {
    bool enabled;
    const SPEMetric* metric;
  } metrics[] = {
      {countLlcMiss, &llcMissMetric},     {countBranchMispredict, &branchMispredictMetric},
      {countTlbWalk, &tlbWalkMetric},     {countL1dRefill, &l1dRefillMetric},
      {countAllIssued, &issuedMetric},    {countSvePartial, &svePartialMetric},
      {countSveEmpty, &sveEmptyMetric},
  };
  constexpr size_t kMetrics = sizeof metrics / sizeof metrics[0];

  // Temporary arrays come from the pool, like every other allocation of the sampler.
  auto* tables = static_cast<flatbuffers::Offset<fb::SPEMetricData>*>(
      pooldetail::poolMallocArray(kMetrics, sizeof(flatbuffers::Offset<fb::SPEMetricData>)));
  size_t tableCount = 0;
  for (const auto& entry : metrics) {
    if (!entry.enabled) continue;
    const SPEMetric& metric = *entry.metric;
    const size_t sampleCount = metric.addressCounts.size();
    auto* samples = static_cast<fb::SPEAddressSample*>(
        pooldetail::poolMallocArray(sampleCount, sizeof(fb::SPEAddressSample)));
    size_t n = 0;
    for (const auto& count : metric.addressCounts) {
      new (&samples[n++]) fb::SPEAddressSample(count.first, count.second);
    }
    const auto id = builder.CreateString(metric.id);
    const auto name = builder.CreateString(metric.name);
    const auto description = builder.CreateString(metric.description);
    const auto longDescription = builder.CreateString(metric.longDescription);
    std::sort(samples, samples + n,
              [](const fb::SPEAddressSample& a, const fb::SPEAddressSample& b) {
                return a.address() < b.address();
              });
    const auto sampleVector = builder.CreateVectorOfStructs(samples, n);
    tables[tableCount++] =
        fb::CreateSPEMetricData(builder, id, name, description, longDescription, sampleVector);
    poolFree(samples);
  }

  // Sorted by the id key (bytewise), so readers can look a metric up by id.
  const auto metricVector = builder.CreateVectorOfSortedTables(tables, tableCount);
  poolFree(tables);

  const auto completeness = serialiseCompleteness(*this, builder);
  const auto loads = serialiseLatency(loadLatency, builder);
  const auto stores = serialiseLatency(storeLatency, builder);
  const auto dataSources = serialiseDataSources(loadDataSources, builder);
  builder.Finish(fb::CreateSPEResults(builder, settings, metricVector, completeness, loads, stores,
                                      dataSources));
}

}  // namespace vespora
