// Arbitrary bytes as one AUX region: every record is walked, with the minimal record, with the
// memory record (which must agree with the minimal one record by record) and with a handler
// that reads every payload byte it is given. The parser's own exceptions are the only
// acceptable failure; anything else escapes and is reported as a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "spe-record-parser/spebuffer.h"
#include "spe-record-parser/spememoryrecord.h"

namespace {

using namespace vespora;

// Touches each payload byte, so that a pointer or size reaching past the data is caught.
class TouchingHandler : public SPERecordHandler {
 public:
  void timestamp(uint64_t value) override { sum_ += value; }
  void instructionAddress(const SPEAddress& address) override {
    if (address.address >> 56 != 0) std::abort();  // the upper byte belongs to attributes
    sum_ += address.address + address.attributes;
  }
  void events(const uint8_t* payload, uint8_t size) override { touch(payload, size); }
  void beginRecord() override { complete_ = false; }
  void endRecord() override { complete_ = true; }
  void unknownPacket(uint8_t header, const uint8_t* payload, uint8_t size) override {
    if ((header < 0x40) != (payload == nullptr)) std::abort();
    touch(payload, size);
  }
  void unknownExtendedPacket(uint8_t, uint8_t, const uint8_t* payload, uint8_t size) override {
    if (payload == nullptr) std::abort();
    touch(payload, size);
  }
  bool complete() const { return complete_; }

 private:
  void touch(const uint8_t* payload, uint8_t size) {
    for (uint8_t i = 0; i < size; ++i) sum_ += payload[i];
  }
  uint64_t sum_ = 0;
  bool complete_ = false;
};

template <typename Record, typename Check>
void walk(const uint8_t* begin, const uint8_t* end, Check check) {
  try {
    for (SPEBufferIterator<Record> it(begin, end), last; it != last; ++it) {
      const Record record = *it;
      check(record);
    }
  } catch (const SPERecordParserException& e) {
    // The iterator never runs past the data, so it never reports that there is none left.
    if (e.code() == EndOfBuffer) std::abort();
  }
}

// What the memory record holds must be consistent: absent fields read 0, addresses keep the
// top byte only for a kernel data address.
void checkMemoryRecord(const SPEMemoryRecord& record) {
  if (record.isUnderConstruction()) std::abort();
  if (!record.hasOperation() &&
      (record.getOperationClass() != 0 || record.getOperationSubclass() != 0)) {
    std::abort();
  }
  if (int(record.isLoad()) + int(record.isStore()) + int(record.isBranch()) > 1) std::abort();
  if (!record.hasTotalLatency() && record.getTotalLatency() != 0) std::abort();
  if (!record.hasIssueLatency() && record.getIssueLatency() != 0) std::abort();
  if (!record.hasTranslationLatency() && record.getTranslationLatency() != 0) std::abort();
  if (!record.hasDataSource() && record.getDataSource() != 0) std::abort();
  const uint64_t va = record.getDataVirtualAddress();
  if (!record.hasDataVirtualAddress() && (va != 0 || record.getDataVirtualAddressTag() != 0)) {
    std::abort();
  }
  if (va >> 56 != 0 && (va >> 48) != 0xFFFF) std::abort();
  if (!record.hasDataPhysicalAddress() && record.getDataPhysicalAddress() != 0) std::abort();
  if (record.getDataPhysicalAddress() >> 56 != 0) std::abort();
}

// Both records take the same packets: the same records, with the same minimal fields, and the
// same exception at the same place.
void walkBoth(const uint8_t* begin, const uint8_t* end) {
  int minimalError = -1, memoryError = -1;
  std::vector<SPEMinimalRecord> minimal;
  try {
    for (SPEBufferIterator<SPEMinimalRecord> it(begin, end), last; it != last; ++it) {
      minimal.push_back(*it);
    }
  } catch (const SPERecordParserException& e) {
    minimalError = e.code();
  }
  size_t index = 0;
  try {
    for (SPEBufferIterator<SPEMemoryRecord> it(begin, end), last; it != last; ++it) {
      const SPEMemoryRecord record = *it;
      checkMemoryRecord(record);
      if (index >= minimal.size()) std::abort();
      const SPEMinimalRecord& other = minimal[index++];
      if (record.getTimestamp() != other.getTimestamp() ||
          record.getIssuedInstruction().address != other.getIssuedInstruction().address ||
          record.getIssuedInstruction().attributes != other.getIssuedInstruction().attributes ||
          record.getEvents().value() != other.getEvents().value()) {
        std::abort();
      }
    }
  } catch (const SPERecordParserException& e) {
    memoryError = e.code();
  }
  if (index != minimal.size() || memoryError != minimalError || memoryError == EndOfBuffer) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: the sanitizer flags any read past its end.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);

  SPEBuffer buffer(static_cast<int32_t>(size));
  buffer.assign(copy.get(), size);
  try {
    for (const SPEMinimalRecord& record : buffer) {
      // Only complete records are delivered.
      if (record.isUnderConstruction()) std::abort();
    }
  } catch (const SPERecordParserException& e) {
    if (e.code() == EndOfBuffer) std::abort();
  }

  walkBoth(copy.get(), copy.get() + size);
  walk<TouchingHandler>(copy.get(), copy.get() + size, [](const TouchingHandler& record) {
    if (!record.complete()) std::abort();
  });
  return 0;
}
