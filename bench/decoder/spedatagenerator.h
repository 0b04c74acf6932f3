// Synthetic SPE data shaped like what the hardware writes: one record per sampled operation,
// with the packets a Neoverse-class core emits, a skewed choice among a few thousand PCs and
// occasional Padding up to the next 64-byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vespora::bench {

// Packet headers as the hardware writes them.
constexpr uint8_t kPad = 0x00;
constexpr uint8_t kPcAddress = 0xB0;            // address index 0, 8 bytes
constexpr uint8_t kBranchTarget = 0xB1;         // address index 1
constexpr uint8_t kDataVirtualAddress = 0xB2;   // address index 2
constexpr uint8_t kDataPhysicalAddress = 0xB3;  // address index 3
constexpr uint8_t kContext = 0x65;              // CONTEXTIDR_EL1, 4 bytes
constexpr uint8_t kOpOther = 0x48;
constexpr uint8_t kOpLoadStore = 0x49;
constexpr uint8_t kOpBranch = 0x4A;
constexpr uint8_t kEvents2 = 0x52;
constexpr uint8_t kEvents4 = 0x62;  // the SVE events lie above bit 15
constexpr uint8_t kDataSource = 0x43;
constexpr uint8_t kTotalLatency = 0x98;        // counter index 0, 2 bytes
constexpr uint8_t kIssueLatency = 0x99;        // counter index 1
constexpr uint8_t kTranslationLatency = 0x9A;  // counter index 2
constexpr uint8_t kTimestamp = 0x71;

constexpr uint64_t kTextBase = 0x0000aaaad0400000ull;
constexpr uint64_t kHeapBase = 0x0000ffff80000000ull;
constexpr uint64_t kPhysicalBase = 0x0000000880000000ull;
constexpr uint64_t kEl0NonSecure = uint64_t{0x80} << 56;  // attribute byte of a user-space PC

// Appends one packet: the header, then the payload's low bytes, little-endian, as many as the
// header's size field gives.
void appendPacket(std::vector<uint8_t>& out, uint8_t header, uint64_t payload);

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
