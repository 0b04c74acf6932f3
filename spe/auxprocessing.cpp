// The periodic work: drain each CPU's ring, decode the AUX region it announced and count the
// samples of issued instructions into the enabled metrics.
#include <time.h>

#include "spe-record-parser/spebuffer.h"
#include "spe-record-parser/speminimalrecord.h"
#include "spe-record-parser/sperecordparserexception.h"
#include "spe/profilerreports.h"
#include "spe/speprofiler.h"
#include "spe/timespecmath.h"

namespace vespora {

void SPEProfiler::processCpu(SPECpuProfiler& cpuProfiler) {
  const AuxRegion region = cpuProfiler.drain();
  if (region.regionLength == 0 || region.auxBase == nullptr || !speBuffer) return;

  // The drain bounds the region by the CPU's AUX size, which is the buffer's capacity.
  speBuffer->assign(region.auxBase + region.regionOffset, region.regionLength);
  ++auxRegionsAttempted;

  unsigned parsed = 0;
  try {
    const auto end = speBuffer->end<SPEMinimalRecord>();
    for (auto it = speBuffer->begin<SPEMinimalRecord>(); it != end; ++it) {
      const SPEMinimalRecord& record = *it;
      ++recordCount;
      ++parsed;
      if (!record.hasIssuedInstruction()) continue;
      ++issuedRecordCount;
      const SPEEvents events = record.getEvents();
      const uint64_t address = record.getIssuedInstruction().address;
      // Independent tests: one record can be a sample of several metrics.
      if (countTlbWalk && events.test(SPEEvents::kTlbWalk)) {
        tlbWalkMetric.addressCounts.countSample(address);
      }
      if (countLlcMiss && events.test(SPEEvents::kLlcMiss)) {
        llcMissMetric.addressCounts.countSample(address);
      }
      if (countBranchMispredict && events.test(SPEEvents::kMispredict)) {
        branchMispredictMetric.addressCounts.countSample(address);
      }
      if (countL1dRefill && events.test(SPEEvents::kL1dRefill)) {
        l1dRefillMetric.addressCounts.countSample(address);
      }
      if (countAllIssued) issuedMetric.addressCounts.countSample(address);
      if (countSvePartial && events.test(SPEEvents::kSvePartial)) {
        svePartialMetric.addressCounts.countSample(address);
      }
      if (countSveEmpty && events.test(SPEEvents::kSveEmpty)) {
        sveEmptyMetric.addressCounts.countSample(address);
      }
    }
  } catch (const SPERecordParserException& e) {
    const PerfRingStats s = cpuProfiler.statistics();
    reportRegionParseError(e, debug, cpuProfiler.cpu(),
                           s.auxRecordsFlagged + s.auxRecordsMissed + s.auxRecordsFailed,
                           s.auxRecordsFlagged, region.regionLength, parsed);
    if (e.code() == UnexpectedEndOfBuffer) ++auxRegionsFailed;
  }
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
