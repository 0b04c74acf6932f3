// A hand-built region of loads, stores and other operations with the full packet set of a
// Neoverse core, and the latency and data-source figures a correct reader finds in it.
#ifndef VESPORA_TESTS_PIPELINE_MEMORYREGION_H
#define VESPORA_TESTS_PIPELINE_MEMORYREGION_H

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "spe/spelatencycounts.h"
#include "tests/pipeline/simprofiler.h"

namespace vespora::sim {

constexpr uint64_t kLoadStoreA = 0xaaaad0411000;
constexpr uint64_t kLoadStoreB = 0xaaaad0412000;
constexpr uint64_t kOtherC = 0xaaaad0413000;

// MIDR values as sysfs shows them.
constexpr char kNeoverseN1Midr[] = "0x00000000413fd0c1";
constexpr char kAmpereOneMidr[] = "0x00000000c00fac41";
constexpr char kCortexA72Midr[] = "0x00000000410fd083";

// The figures of one address, in the order of SPELatencyFigures.
using Figures = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;
using LatencyMap = std::map<uint64_t, Figures>;
// (address, source) -> loads.
using SourceMap = std::map<std::pair<uint64_t, uint64_t>, uint64_t>;

inline Figures figures(const SPELatencyFigures& f) {
  return Figures{f.samples,         f.samplesWithLatency, f.totalLatencySum,
                 f.totalLatencyMax, f.issueLatencySum,    f.translationLatencySum};
}
inline LatencyMap toMap(const SPELatencyCounts& counts) {
  LatencyMap map;
  for (const auto& entry : counts) map[entry.first] = figures(entry.second);
  return map;
}
// Only the entries of one encoding.
inline SourceMap toMap(const SPEDataSourceCounts& counts, SPEDataSourceEncoding encoding) {
  SourceMap map;
  for (const auto& entry : counts) {
    if (entry.first.encoding == encoding) map[{entry.first.address, entry.first.source}] += entry.second;
  }
  return map;
}

// Nine records, then a Padding byte:
//  1. load at A: total 40, issue 6, translation 3, L2 (0x8), data VA and PA, events 3 and 9
//  2. load at A: total 4095 (a saturated 12-bit counter), issue 7 through the extended header,
//     DRAM (0xe, two-byte packet)
//  3. store at A: total 20, issue 2, translation 1, data VA
//  4. store at B: total 65535 (a saturated 16-bit counter), no other latency
//  5. load at B: no latency at all, L1 (0x0)
//  6. branch at C with a total latency: neither class
//  7. load without an instruction address: not a sample
//  8. other operation at C with a total latency: neither class
//  9. load at B: total 10, a value the Neoverse encoding does not name (0x3)
inline std::vector<uint8_t> memoryRegion() {
  using namespace packet;
  return bytes({
      pc(kLoadStoreA), load(), events({1, 3, 9}), issueLatency(6), translationLatency(3),
      totalLatency(40), dataSource(0x8), dataVirtual(0xffff80001000), dataPhysical(0x880001000),
      end(),
      pc(kLoadStoreA), load(), events({1}), counter(1, 7, true), totalLatency(4095),
      dataSource(0xe, true), end(),
      pc(kLoadStoreA), store(), events({1}), issueLatency(2), translationLatency(1),
      totalLatency(20), dataVirtual(0xffff80002000), end(),
      pc(kLoadStoreB), store(), events({1}), totalLatency(65535), end(),
      pc(kLoadStoreB), load(), events({1}), dataSource(0x0), end(),
      pc(kOtherC), operation(2, 0x01), events({1, 7}), totalLatency(5), end(),
      load(), events({1}), totalLatency(30), dataSource(0xd), end(),
      pc(kOtherC), operation(0, 0x00), events({1}), totalLatency(9), end(),
      pc(kLoadStoreB), load(), events({1}), totalLatency(10), dataSource(0x3), timestamp(77),
      {0x00},
  });
}

inline const LatencyMap& expectedLoadLatency() {
  static const LatencyMap map{
      {kLoadStoreA, Figures{2, 2, 40 + 4095, 4095, 6 + 7, 3}},
      {kLoadStoreB, Figures{2, 1, 10, 10, 0, 0}},
  };
  return map;
}
inline const LatencyMap& expectedStoreLatency() {
  static const LatencyMap map{
      {kLoadStoreA, Figures{1, 1, 20, 20, 2, 1}},
      {kLoadStoreB, Figures{1, 1, 65535, 65535, 0, 0}},
  };
  return map;
}
inline const SourceMap& expectedLoadSources() {
  static const SourceMap map{
      {{kLoadStoreA, 0x8}, 1},
      {{kLoadStoreA, 0xe}, 1},
      {{kLoadStoreB, 0x0}, 1},
      {{kLoadStoreB, 0x3}, 1},
  };
  return map;
}
constexpr uint64_t kMemoryRegionRecords = 9;
constexpr uint64_t kMemoryRegionIssued = 8;

}  // namespace vespora::sim

#endif  // VESPORA_TESTS_PIPELINE_MEMORYREGION_H
