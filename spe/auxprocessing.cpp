// The periodic work: stop each CPU's event for a moment, drain its ring and copy every intact
// AUX region, let the event run again, then decode the regions and count the samples of
// issued instructions into the enabled metrics, and their loads' and stores' latencies and
// data sources.
#include <time.h>

#include <cstddef>
#include <vector>

#include "spe-record-parser/spebuffer.h"
#include "spe-record-parser/spememoryrecord.h"
#include "spe-record-parser/sperecordparserexception.h"
#include "spe/profilerreports.h"
#include "spe/speprofiler.h"
#include "spe/timespecmath.h"

namespace vespora {

namespace {

// Copies each intact region of a drain into the parse buffer while the CPU's event is
// stopped, so nothing the hardware writes afterwards can mix into the copy.
class RegionGatherer final : public AuxRegionSink {
 public:
  RegionGatherer(SPEBuffer& buffer, std::vector<SPEProfiler::GatheredRegion>& regions)
      : buffer_(buffer), regions_(regions) {}

  void region(const AuxRegion& region) override {
    if (region.regionLength == 0 || region.auxBase == nullptr) return;
    // Both bounds hold by construction: the intact regions of one drain fit in one AUX area
    // (the buffer's capacity), and a ring cannot announce more regions than were reserved.
    // Checked all the same, as growing here would allocate in the polling path.
    if (regions_.size() == regions_.capacity()) return;
    if (region.regionLength > static_cast<uint64_t>(buffer_.capacity()) - buffer_.size()) return;
    const std::size_t offset = buffer_.append(region.auxBase + region.regionOffset,
                                              static_cast<std::size_t>(region.regionLength));
    regions_.push_back(SPEProfiler::GatheredRegion{offset, static_cast<std::size_t>(region.regionLength)});
  }

 private:
  SPEBuffer& buffer_;
  std::vector<SPEProfiler::GatheredRegion>& regions_;
};

}  // namespace

void SPEProfiler::processCpu(SPECpuProfiler& cpuProfiler) {
  if (!speBuffer) return;
  // The AUX area is written in overwrite mode: while the event runs the hardware may wrap onto
  // the bytes being copied. Stopping it first also makes the driver announce the bytes written
  // since its last PERF_RECORD_AUX, so the drain sees everything up to now. A refused disable
  // leaves no better choice than reading anyway.
  const bool running = cpuProfiler.isRunning();
  if (running) (void)cpuProfiler.pause();
  speBuffer->clear();
  gatheredRegions.clear();
  RegionGatherer gatherer(*speBuffer, gatheredRegions);
  (void)cpuProfiler.drain(&gatherer);
  // Enabling again also restarts an event that the kernel stopped after losing data.
  if (running) (void)cpuProfiler.resume();

  for (const GatheredRegion& region : gatheredRegions) {
    decodeRegion(cpuProfiler, speBuffer->data() + region.offset, region.length);
  }
}

// Flattened: the iterator's packet walk and the map lookups are the poll's time, and left to
// itself the compiler keeps some of them out of line in a loop this large.
[[gnu::flatten]] void SPEProfiler::decodeRegion(const SPECpuProfiler& cpuProfiler,
                                                const uint8_t* data, std::size_t length) {
  ++auxRegionsAttempted;
  // The enabled metrics as one mask of event bits: most records carry none of them, and one
  // test then passes over all six.
  constexpr auto bit = [](unsigned n) { return uint32_t{1} << n; };
  const uint32_t wanted = (countTlbWalk ? bit(SPEEvents::kTlbWalk) : 0) |
                          (countLlcMiss ? bit(SPEEvents::kLlcMiss) : 0) |
                          (countBranchMispredict ? bit(SPEEvents::kMispredict) : 0) |
                          (countL1dRefill ? bit(SPEEvents::kL1dRefill) : 0) |
                          (countSvePartial ? bit(SPEEvents::kSvePartial) : 0) |
                          (countSveEmpty ? bit(SPEEvents::kSveEmpty) : 0);
  const bool allIssued = countAllIssued;
  // One CPU, one core: its data-source values are read by one encoding.
  const SPEDataSourceEncoding encoding = dataSourceEncoding(cpuProfiler.cpu());
  unsigned parsed = 0;
  uint64_t issued = 0;
  try {
    const SPEBufferIterator<SPEMemoryRecord> end;
    for (SPEBufferIterator<SPEMemoryRecord> it(data, data + length); it != end; ++it) {
      // The regions were copied a moment ago, but into a buffer larger than the first-level
      // cache, and each packet's header depends on the one before: fetch ahead of the parser.
      __builtin_prefetch(it.position() + 256);
      const SPEMemoryRecord& record = *it;
      ++parsed;
      if (!record.hasIssuedInstruction()) continue;
      ++issued;
      const uint64_t address = instructionVirtualAddress(record.getIssuedInstruction());
      // Independent tests: one record can be a sample of several metrics.
      const uint32_t hits = record.getEvents().value() & wanted;
      if (hits != 0) {
        if (hits & bit(SPEEvents::kTlbWalk)) tlbWalkMetric.addressCounts.countSample(address);
        if (hits & bit(SPEEvents::kLlcMiss)) llcMissMetric.addressCounts.countSample(address);
        if (hits & bit(SPEEvents::kMispredict)) {
          branchMispredictMetric.addressCounts.countSample(address);
        }
        if (hits & bit(SPEEvents::kL1dRefill)) l1dRefillMetric.addressCounts.countSample(address);
        if (hits & bit(SPEEvents::kSvePartial)) {
          svePartialMetric.addressCounts.countSample(address);
        }
        if (hits & bit(SPEEvents::kSveEmpty)) sveEmptyMetric.addressCounts.countSample(address);
      }
      if (allIssued) issuedMetric.addressCounts.countSample(address);
      // Every load and store, whatever the settings: the figures cost one lookup each.
      if (record.isLoad()) {
        loadLatency.countSample(address, record);
        if (record.hasDataSource()) {
          loadDataSources.countSample(address, record.getDataSource(), encoding);
        }
      } else if (record.isStore()) {
        storeLatency.countSample(address, record);
      }
    }
  } catch (const SPERecordParserException& e) {
    regionParseFailed(cpuProfiler, e, length, parsed);
  }
  // A region that failed keeps the records parsed before the failure.
  recordCount += parsed;
  issuedRecordCount += issued;
}

// Out of line and cold, so that the decoding loop, flattened, does not take in the reports.
[[gnu::noinline, gnu::cold]] void SPEProfiler::regionParseFailed(
    const SPECpuProfiler& cpuProfiler, const SPERecordParserException& e, std::size_t length,
    unsigned parsed) {
  const PerfRingStats s = cpuProfiler.statistics();
  reportRegionParseError(e, debug, cpuProfiler.cpu(),
                         s.auxRecordsFlagged + s.auxRecordsMissed + s.auxRecordsFailed,
                         s.auxRecordsFlagged, length, parsed);
  if (e.code() == UnexpectedEndOfBuffer) ++auxRegionsFailed;
}

void SPEProfiler::poll() {
  timespec begin{0, 0};
  if (timingEnabled) (void)clock_gettime(timingClock, &begin);
  for (SPECpuProfiler& cpuProfiler : cpuProfilers) processCpu(cpuProfiler);
  if (timingEnabled) {
    timespec end{0, 0};
    (void)clock_gettime(timingClock, &end);
    processingTime = timespecAdd(processingTime, timespecDifference(end, begin));
  }
}

timer_t* SPEProfiler::timerHandle() { return &timer; }

timespec SPEProfiler::processingInterval() const { return processingInterval_; }

}  // namespace vespora
