#include "tests/simhost/neoverserecord.h"

#include <cstring>

namespace vespora::simhost {

namespace {

constexpr uint64_t kEl0NonSecure = uint64_t{0x80} << 56;
constexpr uint64_t kPhysicalNonSecure = uint64_t{1} << 63;
constexpr uint64_t kAddressBits = (uint64_t{1} << 56) - 1;

void put(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

void putCounter(std::vector<uint8_t>& out, unsigned index, uint16_t value, bool extended) {
  if (extended) out.push_back(uint8_t(0x20 | ((index >> 3) & 3)));
  out.push_back(uint8_t(0x98 | (index & 7)));
  put(out, value, 2);
}

}  // namespace

bool RecordValues::isLoad() const {
  return hasOperation && operationClass == OperationClass::LoadStore && (operationSubclass & 1) == 0;
}

bool RecordValues::isStore() const {
  return hasOperation && operationClass == OperationClass::LoadStore && (operationSubclass & 1) != 0;
}

bool RecordValues::isBranch() const {
  return hasOperation && operationClass == OperationClass::Branch;
}

std::vector<uint8_t> encodeRecord(const RecordValues& v, bool timestamp, uint64_t timestampValue) {
  std::vector<uint8_t> out;
  out.reserve(64);
  out.push_back(0xB0);
  put(out, (v.pc & kAddressBits) | kEl0NonSecure, 8);
  if (v.hasOperation) {
    out.push_back(uint8_t(0x48 | uint8_t(v.operationClass)));
    out.push_back(v.operationSubclass);
  }
  out.push_back(0x62);
  put(out, v.events, 4);
  if (v.hasIssueLatency) putCounter(out, 1, v.issueLatency, (v.extendedCounters & 2) != 0);
  if (v.hasTotalLatency) putCounter(out, 0, v.totalLatency, (v.extendedCounters & 1) != 0);
  if (v.hasDataVirtualAddress) {
    out.push_back(0xB2);
    put(out, v.dataVirtualAddress, 8);
  }
  if (v.hasTranslationLatency) {
    putCounter(out, 2, v.translationLatency, (v.extendedCounters & 4) != 0);
  }
  if (v.hasDataPhysicalAddress) {
    out.push_back(0xB3);
    put(out, (v.dataPhysicalAddress & kAddressBits) | kPhysicalNonSecure, 8);
  }
  if (v.hasDataSource) {
    out.push_back(0x43);
    out.push_back(v.dataSource);
  }
  if (timestamp) {
    out.push_back(0x71);
    put(out, timestampValue, 8);
  } else {
    out.push_back(0x01);
  }
  return out;
}

RecordValues decodeRecord(const uint8_t* bytes, size_t length) {
  RecordValues v;
  size_t at = 0;
  while (at < length) {
    uint8_t header = bytes[at++];
    if (header == 0x01) break;         // End
    if (header < 0x20) continue;       // padding and the reserved short headers
    unsigned extension = 0;
    bool extended = false;
    if (header < 0x40) {               // an extended header: its index bits, then the header
      if (at >= length) break;
      extension = header & 3;
      extended = true;
      header = bytes[at++];
    }
    const size_t size = size_t(1) << ((header >> 4) & 3);
    if (length - at < size) break;
    uint64_t value = 0;
    std::memcpy(&value, bytes + at, size);
    at += size;
    if ((header & 0xF8) == 0xB0) {     // Address: index in bits 2:0
      const unsigned index = extension << 3 | (header & 7);
      if (index == 0) v.pc = value & kAddressBits;
      if (index == 2) {
        v.hasDataVirtualAddress = true;
        v.dataVirtualAddress = value;
      }
      if (index == 3) {
        v.hasDataPhysicalAddress = true;
        v.dataPhysicalAddress = value & kAddressBits;
      }
    } else if ((header & 0xF8) == 0x98) {  // Counter
      const unsigned index = extension << 3 | (header & 7);
      const auto cycles = uint16_t(value);
      if (index == 0) {
        v.hasTotalLatency = true;
        v.totalLatency = cycles;
      } else if (index == 1) {
        v.hasIssueLatency = true;
        v.issueLatency = cycles;
      } else if (index == 2) {
        v.hasTranslationLatency = true;
        v.translationLatency = cycles;
      }
      if (index < 3 && extended) v.extendedCounters = uint8_t(v.extendedCounters | 1u << index);
    } else if ((header & 0xFC) == 0x48) {  // Operation Type
      v.hasOperation = true;
      v.operationClass = OperationClass(header & 3);
      v.operationSubclass = uint8_t(value);
    } else if ((header & 0xCF) == 0x42) {  // Events
      v.events = uint32_t(value);
    } else if ((header & 0xCF) == 0x43) {  // Data Source
      v.hasDataSource = true;
      v.dataSource = uint8_t(value);
    } else if (header == 0x71) {           // Timestamp: the record ends
      break;
    }
  }
  return v;
}

}  // namespace vespora::simhost
