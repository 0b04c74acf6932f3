// The least any reader does with a region to find what a poll finds: walk its records, count
// them and the samples of issued instructions, and count those into the six default metrics
// and every load's and store's latencies and every load's data source per address. The
// benchmarks' baseline for a poll: the same figures, by the same decoder, without the ring,
// the event's stop and start, or the bookkeeping of regions.
#pragma once

#include <cstdint>

#include "spe-record-parser/spebuffer.h"
#include "spe-record-parser/spememoryrecord.h"
#include "spe-record-parser/sperecordhandler.h"
#include "spe/speaddresscounts.h"
#include "spe/spelatencycounts.h"

namespace vespora::bench {

struct DefaultMetricCounts {
  SPEAddressCounts tlb, llc, mispredict, l1d, svePartial, sveEmpty;
  SPELatencyCounts loads, stores;
  SPEDataSourceCounts loadSources;
  uint64_t records = 0;
  uint64_t issued = 0;

  // Flattened as the poll's decoding is, so that neither side gains from the compiler's
  // inlining choices.
  [[gnu::flatten]] void count(const SPEBuffer& buffer) {
    for (auto it = buffer.begin<SPEMemoryRecord>(), end = buffer.end<SPEMemoryRecord>(); it != end;
         ++it) {
      const SPEMemoryRecord& record = *it;
      ++records;
      if (!record.hasIssuedInstruction()) continue;
      ++issued;
      const SPEEvents events = record.getEvents();
      const uint64_t address = instructionVirtualAddress(record.getIssuedInstruction());
      if (events.test(SPEEvents::kTlbWalk)) tlb.countSample(address);
      if (events.test(SPEEvents::kLlcMiss)) llc.countSample(address);
      if (events.test(SPEEvents::kMispredict)) mispredict.countSample(address);
      if (events.test(SPEEvents::kL1dRefill)) l1d.countSample(address);
      if (events.test(SPEEvents::kSvePartial)) svePartial.countSample(address);
      if (events.test(SPEEvents::kSveEmpty)) sveEmpty.countSample(address);
      if (record.isLoad()) {
        loads.countSample(address, record);
        if (record.hasDataSource()) {
          loadSources.countSample(address, record.getDataSource(),
                                  SPEDataSourceEncoding::NeoverseCommon);
        }
      } else if (record.isStore()) {
        stores.countSample(address, record);
      }
    }
  }
};

}  // namespace vespora::bench
