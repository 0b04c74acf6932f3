// Samples per instruction address for one SPE event. Every node and bucket array comes from
// the signal-safe pool, so counting never touches the general heap and never takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "spe/support/pool.h"

namespace vespora {

using SPEAddressCountsMap =
    std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                       PoolAllocator<std::pair<const uint64_t, uint64_t>>>;

// The standard hash map (identity hash, prime bucket counts, maximum load factor 1.0) with
// one operation of its own.
class SPEAddressCounts : public SPEAddressCountsMap {
 public:
  using SPEAddressCountsMap::SPEAddressCountsMap;

  // Finds or inserts the address with count 0, adds one and returns the count.
  uint64_t& countSample(uint64_t address) { return ++(*this)[address]; }
};

}  // namespace vespora
