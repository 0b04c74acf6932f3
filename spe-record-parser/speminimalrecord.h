// The record object the profiler decodes SPE data into: of each record it keeps only the
// timestamp, the sampled instruction's address and event bits 0 to 23.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "spe-record-parser/sperecordhandler.h"

namespace vespora {

// Event bits 0 to 23 of a record, least significant byte first.
struct SPEEvents {
  // Bit numbers of the SPE Events packet.
  static constexpr unsigned kException = 0;
  static constexpr unsigned kRetired = 1;
  static constexpr unsigned kL1dAccess = 2;
  static constexpr unsigned kL1dRefill = 3;
  static constexpr unsigned kTlbAccess = 4;
  static constexpr unsigned kTlbWalk = 5;
  static constexpr unsigned kNotTaken = 6;
  static constexpr unsigned kMispredict = 7;
  static constexpr unsigned kLlcAccess = 8;
  static constexpr unsigned kLlcMiss = 9;
  static constexpr unsigned kRemoteAccess = 10;
  static constexpr unsigned kAlignLatency = 11;
  static constexpr unsigned kSvePartial = 17;
  static constexpr unsigned kSveEmpty = 18;

  uint8_t bytes[3] = {0, 0, 0};

  // Bits 0 to 23 as an integer.
  constexpr uint32_t value() const {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16;
  }
  constexpr bool test(unsigned bit) const { return bit < 24 && (bytes[bit / 8] >> (bit % 8)) & 1; }
};

// Names of the set bits that have one, ascending, separated by one space.
std::ostream& operator<<(std::ostream& out, const SPEEvents& events);

class SPEMinimalRecord : public SPERecordHandler {
 public:
  SPEMinimalRecord() = default;
  SPEMinimalRecord(const SPEMinimalRecord&) = default;
  SPEMinimalRecord& operator=(const SPEMinimalRecord&) = default;
  ~SPEMinimalRecord() override = default;

  void timestamp(uint64_t value) override { timestamp_ = value; }
  void instructionAddress(const SPEAddress& address) override { issuedInstruction_ = address; }
  void events(const uint8_t* payload, uint8_t size) override {
    // Only bits 0 to 23 carry events the profiler uses; the rest are dropped.
    if (payload == nullptr) size = 0;
    events_.bytes[0] = size > 0 ? payload[0] : 0;
    events_.bytes[1] = size > 1 ? payload[1] : 0;
    events_.bytes[2] = size > 2 ? payload[2] : 0;
  }
  void beginRecord() override {
    clear();
    underConstruction_ = true;
  }
  void endRecord() override { underConstruction_ = false; }
  void unknownPacket(uint8_t, const uint8_t*, uint8_t) override {}
  void unknownExtendedPacket(uint8_t, uint8_t, const uint8_t*, uint8_t) override {}

  virtual void clear() {
    underConstruction_ = true;
    timestamp_ = 0;
    issuedInstruction_ = SPEAddress();
    events_ = SPEEvents();
  }

  bool isUnderConstruction() const { return underConstruction_; }
  bool hasTimestamp() const { return timestamp_ != 0; }
  // A record counts as a sample of an issued instruction exactly when its address is non-zero.
  bool hasIssuedInstruction() const { return issuedInstruction_.address != 0; }
  uint64_t getTimestamp() const { return timestamp_; }
  SPEAddress getIssuedInstruction() const { return issuedInstruction_; }
  SPEEvents getEvents() const { return events_; }

 private:
  bool underConstruction_ = true;
  uint64_t timestamp_ = 0;
  SPEAddress issuedInstruction_;
  SPEEvents events_;
};

// A six-line dump for diagnostics, without a newline after the closing brace.
std::ostream& operator<<(std::ostream& out, const SPEMinimalRecord& record);

}  // namespace vespora
