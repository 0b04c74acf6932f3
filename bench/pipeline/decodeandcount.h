// The least any reader does with a region: walk its records and count the samples of issued
// instructions into the six default metrics. The benchmarks' baseline for a poll.
#pragma once

#include <cstdint>

#include "spe-record-parser/spebuffer.h"
#include "spe/speaddresscounts.h"

namespace vespora::bench {

struct DefaultMetricCounts {
  SPEAddressCounts tlb, llc, mispredict, l1d, svePartial, sveEmpty;

  void count(const SPEBuffer& buffer) {
    for (auto it = buffer.begin(), end = buffer.end(); it != end; ++it) {
      const SPEMinimalRecord& record = *it;
      if (!record.hasIssuedInstruction()) continue;
      const SPEEvents events = record.getEvents();
      const uint64_t address = record.getIssuedInstruction().address;
      if (events.test(SPEEvents::kTlbWalk)) tlb.countSample(address);
      if (events.test(SPEEvents::kLlcMiss)) llc.countSample(address);
      if (events.test(SPEEvents::kMispredict)) mispredict.countSample(address);
      if (events.test(SPEEvents::kL1dRefill)) l1d.countSample(address);
      if (events.test(SPEEvents::kSvePartial)) svePartial.countSample(address);
      if (events.test(SPEEvents::kSveEmpty)) sveEmpty.countSample(address);
    }
  }
};

}  // namespace vespora::bench
