#include "spedatagenerator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vespora::bench {
namespace {

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void byte(uint8_t b) { out_.push_back(b); }
  void packet(uint8_t header, uint64_t payload) { appendPacket(out_, header, payload); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace

void appendPacket(std::vector<uint8_t>& out, uint8_t header, uint64_t payload) {
  out.push_back(header);
  const size_t size = size_t(1) << ((header >> 4) & 3);
  for (size_t i = 0; i < size; ++i) out.push_back(uint8_t(payload >> (8 * i)));
}

SkewedPicker::SkewedPicker(size_t count, double exponent) : cumulative_(count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    sum += 1.0 / std::pow(double(i + 1), exponent);
    cumulative_[i] = sum;
  }
  for (double& c : cumulative_) c /= sum;
}

size_t SkewedPicker::pick(std::mt19937_64& random) const {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
  return std::min(size_t(it - cumulative_.begin()), cumulative_.size() - 1);
}

std::vector<uint8_t> generateSpeStream(size_t targetBytes, uint64_t seed) {
  constexpr size_t kDistinctPcs = 4000;
  std::mt19937_64 random(seed);
  const SkewedPicker pcs(kDistinctPcs, 1.0);
  // Scatter the hot PCs over the text segment rather than keeping them adjacent.
  std::vector<uint64_t> pcAddress(kDistinctPcs);
  for (size_t i = 0; i < kDistinctPcs; ++i) pcAddress[i] = kTextBase + 4 * (random() % 0x40000);

  std::vector<uint8_t> out;
  out.reserve(targetBytes + 128);
  std::vector<uint8_t> record;
  record.reserve(128);
  uint64_t timestamp = 0x12345678900ull;
  while (true) {
    record.clear();
    Writer w(record);
    const size_t pc = pcs.pick(random);
    const unsigned kind = unsigned(random() % 10);  // 6 load/store, 2 branch, 2 other
    w.packet(kPcAddress, pcAddress[pc] | kEl0NonSecure);
    w.packet(kContext, 0x1234);
    uint16_t events = 0x0002;  // retired
    if (kind < 6) {
      w.packet(kOpLoadStore, random() % 2);  // load or store
      events |= 0x0004 | 0x0010;             // l1d-access, tlb-access
      const unsigned r = unsigned(random() % 100);
      if (r < 12) events |= 0x0008;               // l1d-refill
      if (r < 4) events |= 0x0100;                // llc-access
      if (r < 2) events |= 0x0200;                // llc-miss
      if (random() % 100 < 3) events |= 0x0020;   // tlb-walk
      w.packet(kEvents2, events);
      w.packet(kIssueLatency, 2 + random() % 8);
      w.packet(kTranslationLatency, 1 + random() % 4);
      w.packet(kTotalLatency, 4 + random() % (events & 0x0008 ? 200 : 20));
      w.packet(kDataSource, events & 0x0200 ? 0x0D : 0x00);
      const uint64_t data = kHeapBase + 8 * (random() % 0x100000);
      w.packet(kDataVirtualAddress, data);
      w.packet(kDataPhysicalAddress, kPhysicalBase + (data & 0xFFFFFFF));
    } else if (kind < 8) {
      w.packet(kOpBranch, 0x01);
      if (random() % 2) events |= 0x0040;        // not taken
      if (random() % 100 < 5) events |= 0x0080;  // mispredict
      w.packet(kEvents2, events);
      w.packet(kIssueLatency, 1 + random() % 4);
      w.packet(kTotalLatency, 2 + random() % 10);
      w.packet(kBranchTarget, (pcAddress[pcs.pick(random)]) | kEl0NonSecure);
    } else {
      w.packet(kOpOther, 0x00);
      w.packet(kEvents2, events);
      w.packet(kIssueLatency, 1 + random() % 4);
      w.packet(kTotalLatency, 2 + random() % 10);
    }
    timestamp += 100 + random() % 1000;
    w.packet(kTimestamp, timestamp);
    // Now and then the hardware pads to an alignment boundary.
    if (random() % 8 == 0) {
      while ((out.size() + record.size()) % 64 != 0) w.byte(kPad);
    }
    if (out.size() + record.size() > targetBytes) break;
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

std::vector<uint64_t> skewedAddresses(size_t samples, size_t distinct, uint64_t seed) {
  std::mt19937_64 random(seed);
  const SkewedPicker picker(distinct, 1.0);
  std::vector<uint64_t> pcs(distinct);
  for (uint64_t& pc : pcs) pc = kTextBase + 4 * (random() % 0x100000);
  std::vector<uint64_t> out(samples);
  for (uint64_t& a : out) a = pcs[picker.pick(random)];
  return out;
}

std::vector<uint64_t> uniformAddresses(size_t samples, size_t distinct, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> out(samples);
  for (uint64_t& a : out) a = kTextBase + 4 * (random() % distinct);
  return out;
}

}  // namespace vespora::bench
