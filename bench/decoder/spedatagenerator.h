// Synthetic SPE data shaped like what the hardware writes: one record per sampled operation,
// with the packets a Neoverse-class core emits, a skewed choice among a few thousand PCs and
// occasional Padding up to the next 64-byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vespora::bench {

// Ranks 0..count-1 with Zipf-like weights 1/(rank+1): a few hot addresses, a long tail.
class SkewedPicker {
 public:
  SkewedPicker(size_t count, double exponent);
  size_t pick(std::mt19937_64& random) const;

 private:
  std::vector<double> cumulative_;
};

// A stream of whole records, at most targetBytes long (it ends on a record boundary).
std::vector<uint8_t> generateSpeStream(size_t targetBytes, uint64_t seed);

// Addresses for counting: samples drawn over distinct instruction addresses, either skewed or
// uniform.
std::vector<uint64_t> skewedAddresses(size_t samples, size_t distinct, uint64_t seed);
std::vector<uint64_t> uniformAddresses(size_t samples, size_t distinct, uint64_t seed);

}  // namespace vespora::bench
