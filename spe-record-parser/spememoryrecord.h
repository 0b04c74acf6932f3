// The richer record: beside what the minimal record keeps, a sampled operation's class, its
// total, issue and translation latencies, where a load was served from and its data addresses.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "spe-record-parser/spebufferiterator.h"
#include "spe-record-parser/speminimalrecord.h"

namespace vespora {

// The class of an Operation Type packet (header bits 1:0).
struct SPEOperationType {
  static constexpr uint8_t kOther = 0, kLoadStore = 1, kBranch = 2;
};

namespace spememory {

// Header bytes and masks of the packets the richer record decodes.
constexpr uint8_t kOperationTypeMask = 0xFC, kOperationTypeHeader = 0x48;  // 0x48-0x4B
constexpr uint8_t kCounterMask = 0xF8, kCounterHeader = 0x98;              // 0x98-0x9F
constexpr uint8_t kAddressHeaderMask = 0xF8, kAddressHeader = 0xB0;        // 0xB0-0xB7
constexpr uint8_t kDataSourceMask = 0xCF, kDataSourceHeader = 0x43;        // 0x43, 0x53, 0x63, 0x73
constexpr uint8_t kExtendedMask = 0xFC, kExtendedHeader = 0x20;            // 0x20-0x23: index 4:3

constexpr unsigned kTotalLatencyIndex = 0, kIssueLatencyIndex = 1, kTranslationLatencyIndex = 2;
constexpr unsigned kDataVirtualIndex = 2, kDataPhysicalIndex = 3;

constexpr uint8_t kStoreBit = 0x01;  // load/store class: the operation is a store
constexpr uint64_t kAddressBits = 0x00FFFFFFFFFFFFFFull;

}  // namespace spememory

class SPEMemoryRecord final : public SPEMinimalRecord {
 public:
  SPEMemoryRecord() = default;
  SPEMemoryRecord(const SPEMemoryRecord&) = default;
  SPEMemoryRecord& operator=(const SPEMemoryRecord&) = default;
  ~SPEMemoryRecord() override = default;

  // clear() also marks the record under construction; called directly, as the class is final.
  void beginRecord() override { clear(); }

  void unknownPacket(uint8_t header, const uint8_t* payload, uint8_t size) override {
    using namespace spememory;
    if (payload == nullptr) return;
    if ((header & kCounterMask) == kCounterHeader) {
      counter(header & 0x7, payload);
    } else if ((header & kAddressHeaderMask) == kAddressHeader) {
      address(header & 0x7, payload);
    } else if ((header & kOperationTypeMask) == kOperationTypeHeader) {
      present_ |= kHasOperation;
      operationClass_ = header & 0x3;
      operationSubclass_ = payload[0];
    } else if ((header & kDataSourceMask) == kDataSourceHeader) {
      uint64_t value = 0;
      for (uint8_t i = 0; i < size; ++i) value |= uint64_t(payload[i]) << (8 * i);
      dataSource_ = value;
      present_ |= kHasDataSource;
    }
  }

  void unknownExtendedPacket(uint8_t header, uint8_t extendedHeader, const uint8_t* payload,
                             uint8_t) override {
    using namespace spememory;
    if (payload == nullptr || (header & kExtendedMask) != kExtendedHeader) return;
    const unsigned high = unsigned(header & 0x3) << 3;
    if ((extendedHeader & kCounterMask) == kCounterHeader) {
      counter(high | (extendedHeader & 0x7), payload);
    } else if ((extendedHeader & kAddressHeaderMask) == kAddressHeader) {
      address(high | (extendedHeader & 0x7), payload);
    }
  }

  void clear() override {
    SPEMinimalRecord::clear();
    present_ = 0;
    operationClass_ = 0;
    operationSubclass_ = 0;
    totalLatency_ = issueLatency_ = translationLatency_ = 0;
    dataSource_ = 0;
    dataVirtualAddress_ = 0;
    dataVirtualAddressTag_ = 0;
    dataPhysicalAddress_ = 0;
  }

  bool hasOperation() const { return (present_ & kHasOperation) != 0; }
  uint8_t getOperationClass() const { return operationClass_; }
  // The Operation Type payload byte as written.
  uint8_t getOperationSubclass() const { return operationSubclass_; }
  bool isLoad() const {
    return hasOperation() && operationClass_ == SPEOperationType::kLoadStore &&
           (operationSubclass_ & spememory::kStoreBit) == 0;
  }
  bool isStore() const {
    return hasOperation() && operationClass_ == SPEOperationType::kLoadStore &&
           (operationSubclass_ & spememory::kStoreBit) != 0;
  }
  bool isBranch() const { return hasOperation() && operationClass_ == SPEOperationType::kBranch; }

  // Cycles as the counter wrote them; a saturated counter (0xfff or 0xffff) is kept.
  bool hasTotalLatency() const { return (present_ & kHasTotalLatency) != 0; }
  bool hasIssueLatency() const { return (present_ & kHasIssueLatency) != 0; }
  bool hasTranslationLatency() const { return (present_ & kHasTranslationLatency) != 0; }
  uint16_t getTotalLatency() const { return totalLatency_; }
  uint16_t getIssueLatency() const { return issueLatency_; }
  uint16_t getTranslationLatency() const { return translationLatency_; }

  // IMPLEMENTATION DEFINED per core; kept as written.
  bool hasDataSource() const { return (present_ & kHasDataSource) != 0; }
  uint64_t getDataSource() const { return dataSource_; }

  bool hasDataVirtualAddress() const { return (present_ & kHasDataVirtualAddress) != 0; }
  uint64_t getDataVirtualAddress() const { return dataVirtualAddress_; }
  uint8_t getDataVirtualAddressTag() const { return dataVirtualAddressTag_; }
  bool hasDataPhysicalAddress() const { return (present_ & kHasDataPhysicalAddress) != 0; }
  uint64_t getDataPhysicalAddress() const { return dataPhysicalAddress_; }

 private:
  enum : uint8_t {
    kHasOperation = 1 << 0,
    kHasTotalLatency = 1 << 1,
    kHasIssueLatency = 1 << 2,
    kHasTranslationLatency = 1 << 3,
    kHasDataSource = 1 << 4,
    kHasDataVirtualAddress = 1 << 5,
    kHasDataPhysicalAddress = 1 << 6,
  };

  void counter(unsigned index, const uint8_t* payload) {
    using namespace spememory;
    switch (index) {
      case kTotalLatencyIndex:
        totalLatency_ = spepacket::readLittleEndian16(payload);
        present_ |= kHasTotalLatency;
        break;
      case kIssueLatencyIndex:
        issueLatency_ = spepacket::readLittleEndian16(payload);
        present_ |= kHasIssueLatency;
        break;
      case kTranslationLatencyIndex:
        translationLatency_ = spepacket::readLittleEndian16(payload);
        present_ |= kHasTranslationLatency;
        break;
      default:
        break;
    }
  }

  void address(unsigned index, const uint8_t* payload) {
    using namespace spememory;
    if (index == kDataVirtualIndex) {
      const uint64_t value = spepacket::readLittleEndian64(payload);
      uint64_t address = value & kAddressBits;
      // A kernel address (bits 55:52 all ones, which holds for 48- and 52-bit address spaces):
      // the top byte the tag displaced is all ones too.
      if ((address >> 52) == 0xF) address |= uint64_t{0xFF} << 56;
      dataVirtualAddress_ = address;
      dataVirtualAddressTag_ = uint8_t(value >> 56);
      present_ |= kHasDataVirtualAddress;
    } else if (index == kDataPhysicalIndex) {
      dataPhysicalAddress_ = spepacket::readLittleEndian64(payload) & kAddressBits;
      present_ |= kHasDataPhysicalAddress;
    }
  }

  uint8_t present_ = 0;
  uint8_t operationClass_ = 0;
  uint8_t operationSubclass_ = 0;
  uint8_t dataVirtualAddressTag_ = 0;
  uint16_t totalLatency_ = 0;
  uint16_t issueLatency_ = 0;
  uint16_t translationLatency_ = 0;
  uint64_t dataSource_ = 0;
  uint64_t dataVirtualAddress_ = 0;
  uint64_t dataPhysicalAddress_ = 0;
};

// The minimal record's dump with one more line per field of the richer record.
std::ostream& operator<<(std::ostream& out, const SPEMemoryRecord& record);

}  // namespace vespora
