// Latency figures per instruction address for one operation class, and load samples per
// data-source value. Every node and bucket array comes from the signal-safe pool, as for the
// address counts, so counting never touches the general heap and never takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "spe-record-parser/spememoryrecord.h"
#include "spe/support/pool.h"

namespace vespora {

struct SPELatencyFigures {
  uint64_t samples = 0;             // records of this class at the address
  uint64_t samplesWithLatency = 0;  // of them, those with a total latency
  uint64_t totalLatencySum = 0;
  uint64_t totalLatencyMax = 0;
  uint64_t issueLatencySum = 0;        // over the records that carry it
  uint64_t translationLatencySum = 0;  // over the records that carry it
};

inline bool operator==(const SPELatencyFigures& a, const SPELatencyFigures& b) {
  return a.samples == b.samples && a.samplesWithLatency == b.samplesWithLatency &&
         a.totalLatencySum == b.totalLatencySum && a.totalLatencyMax == b.totalLatencyMax &&
         a.issueLatencySum == b.issueLatencySum &&
         a.translationLatencySum == b.translationLatencySum;
}
inline bool operator!=(const SPELatencyFigures& a, const SPELatencyFigures& b) {
  return !(a == b);
}

using SPELatencyCountsMap =
    std::unordered_map<uint64_t, SPELatencyFigures, std::hash<uint64_t>, std::equal_to<uint64_t>,
                       PoolAllocator<std::pair<const uint64_t, SPELatencyFigures>>>;

class SPELatencyCounts : public SPELatencyCountsMap {
 public:
  using SPELatencyCountsMap::SPELatencyCountsMap;

  // Finds or inserts the address and adds the record's latencies to its figures.
  void countSample(uint64_t address, const SPEMemoryRecord& record) {
    SPELatencyFigures& figures = (*this)[address];
    ++figures.samples;
    if (record.hasTotalLatency()) {
      const uint64_t total = record.getTotalLatency();
      ++figures.samplesWithLatency;
      figures.totalLatencySum += total;
      if (total > figures.totalLatencyMax) figures.totalLatencyMax = total;
    }
    if (record.hasIssueLatency()) figures.issueLatencySum += record.getIssueLatency();
    if (record.hasTranslationLatency()) {
      figures.translationLatencySum += record.getTranslationLatency();
    }
  }
};

// The data-source encoding a core uses; decided per CPU from its MIDR.
enum class SPEDataSourceEncoding : uint8_t { Unknown = 0, NeoverseCommon = 1, AmpereOne = 2 };

struct SPEDataSourceKey {
  uint64_t address;
  uint64_t source;
  SPEDataSourceEncoding encoding;
};

inline bool operator==(const SPEDataSourceKey& a, const SPEDataSourceKey& b) {
  return a.address == b.address && a.source == b.source && a.encoding == b.encoding;
}
inline bool operator!=(const SPEDataSourceKey& a, const SPEDataSourceKey& b) {
  return !(a == b);
}

struct SPEDataSourceKeyHash {
  size_t operator()(const SPEDataSourceKey& key) const {
    // Instruction addresses differ in their low bits, sources are small: mix both so that one
    // address's sources spread over buckets.
    uint64_t h =
        key.address ^ (key.source * 0x9E3779B97F4A7C15ull) ^ (uint64_t(key.encoding) << 59);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return size_t(h);
  }
};

using SPEDataSourceCountsMap =
    std::unordered_map<SPEDataSourceKey, uint64_t, SPEDataSourceKeyHash, std::equal_to<SPEDataSourceKey>,
                       PoolAllocator<std::pair<const SPEDataSourceKey, uint64_t>>>;

class SPEDataSourceCounts : public SPEDataSourceCountsMap {
 public:
  using SPEDataSourceCountsMap::SPEDataSourceCountsMap;

  // Finds or inserts (address, source, encoding) with count 0, adds one and returns the count.
  uint64_t& countSample(uint64_t address, uint64_t source, SPEDataSourceEncoding encoding) {
    return ++(*this)[SPEDataSourceKey{address, source, encoding}];
  }
};

}  // namespace vespora
