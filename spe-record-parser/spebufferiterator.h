// Input iterator over the complete SPE records of a byte range, and the packet decoder it is
// built on. Packets are decoded in place; the record object is held by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "spe-record-parser/sperecordhandler.h"
#include "spe-record-parser/sperecordparserexception.h"

namespace vespora {

namespace spepacket {

// Header bytes of the packets that are interpreted; everything else is measured and skipped.
constexpr uint8_t kPaddingHeader = 0x00;
constexpr uint8_t kEndHeader = 0x01;
constexpr uint8_t kFirstExtendedHeader = 0x20;  // 0x20-0x3F: a second header byte follows
constexpr uint8_t kFirstPayloadHeader = 0x40;   // headers below carry no payload
constexpr uint8_t kExtendedPrefix = 0x20;       // prefix of the extended instruction address
constexpr uint8_t kEvents1Header = 0x42;
constexpr uint8_t kEvents2Header = 0x52;
constexpr uint8_t kEvents4Header = 0x62;
constexpr uint8_t kEvents8Header = 0x72;
constexpr uint8_t kTimestampHeader = 0x71;
constexpr uint8_t kInstructionAddressHeader = 0xB0;  // address packet, index 0
constexpr uint64_t kAddressMask = 0x00FFFFFFFFFFFFFFull;
constexpr unsigned kAttributesShift = 56;

// Bits 5:4 of the header that carries the packet type give 1, 2, 4 or 8 payload bytes.
constexpr std::size_t payloadSize(uint8_t header) { return std::size_t(1) << ((header >> 4) & 3); }

// What a header byte from 0x40 on means to the decoder; most are only skipped.
enum PacketKind : uint8_t { kSkipped = 0, kEvents, kInstructionAddress, kTimestamp };

struct PacketKinds {
  PacketKind kind[256] = {};
  constexpr PacketKinds() {
    kind[kEvents1Header] = kind[kEvents2Header] = kind[kEvents4Header] = kind[kEvents8Header] =
        kEvents;
    kind[kInstructionAddressHeader] = kInstructionAddress;
    kind[kTimestampHeader] = kTimestamp;
  }
};
inline constexpr PacketKinds kPacketKinds{};

inline uint16_t readLittleEndian16(const uint8_t* p) {
  uint16_t value;
  std::memcpy(&value, p, sizeof value);  // payloads are not aligned
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap16(value);
#endif
  return value;
}

inline uint64_t readLittleEndian64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);  // payloads are not aligned
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  return value;
}

inline SPEAddress decodeAddress(const uint8_t* payload) {
  const uint64_t value = readLittleEndian64(payload);
  return SPEAddress{value & kAddressMask, uint8_t(value >> kAttributesShift)};
}

// Out of line so that the decoding loop stays small; they run only on bad data.
[[noreturn]] void throwParseError(SPEParseError code);
[[noreturn]] void throwIllegalPacket(uint8_t header, uint8_t extendedHeader, int32_t payloadSize,
                                     int32_t line);

}  // namespace spepacket

// Record is the handler type (an SPERecordHandler implementation); it must be default
// constructible and copyable. Its operations are called non-virtually, as its exact type is known.
template <typename Record>
class SPEBufferIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Record;
  using difference_type = std::ptrdiff_t;
  using pointer = const Record*;
  using reference = const Record&;

  // The end iterator.
  SPEBufferIterator() = default;

  // Positioned on the first complete record of [begin, end), or the end iterator.
  SPEBufferIterator(const uint8_t* begin, const uint8_t* end) : position_(begin), limit_(end) {
    if (position_ != nullptr && position_ < limit_) {
      advance();
    } else {
      position_ = nullptr;
      handler_ = Record();
    }
  }

  const Record& operator*() const { return handler_; }
  const Record* operator->() const { return &handler_; }

  SPEBufferIterator& operator++() {
    advance();
    return *this;
  }
  SPEBufferIterator operator++(int) {
    SPEBufferIterator previous = *this;
    advance();
    return previous;
  }

  bool operator==(const SPEBufferIterator& other) const { return position_ == other.position_; }
  bool operator!=(const SPEBufferIterator& other) const { return position_ != other.position_; }

  const uint8_t* position() const { return position_; }
  const uint8_t* limit() const { return limit_; }

  // Decodes one packet (after any Padding), makes its handler calls and returns true when the
  // packet completed a record. Never reads at or beyond the limit.
  bool parsePacket();

 private:
  void advance();
  // One packet (or one Padding byte) at p, which is below end; p moves past it. True when the
  // packet completed a record.
  bool decode(const uint8_t*& p, const uint8_t* end);
  [[noreturn]] void truncated();

  const uint8_t* position_ = nullptr;
  const uint8_t* limit_ = nullptr;
  Record handler_;
};

template <typename Record>
void SPEBufferIterator<Record>::advance() {
  if (position_ == nullptr) return;  // the end stays the end
  // A record delivered by the previous step may have ended exactly at the limit: the iterator
  // becomes the end only now, so the last record of a region is not lost.
  if (!(position_ < limit_)) {
    position_ = nullptr;
    return;
  }
  handler_.Record::beginRecord();
  // Local cursors: the handler's byte stores could otherwise alias the members and force a
  // reload of both after every packet.
  const uint8_t* p = position_;
  const uint8_t* const end = limit_;
  do {
    if (decode(p, end)) {
      position_ = p;
      return;
    }
  } while (p < end);
  // The data ended between packets before the record was complete: drop it quietly.
  position_ = nullptr;
}

template <typename Record>
bool SPEBufferIterator<Record>::parsePacket() {
  using namespace spepacket;
  if (position_ == nullptr || !(position_ < limit_)) {
    handler_ = Record();
    throwParseError(EndOfBuffer);
  }
  // A run of Padding belongs to the packet after it; data that ends in Padding reports nothing.
  const uint8_t* p = position_;
  while (*p == kPaddingHeader) {
    if (++p == limit_) {
      position_ = p;
      return false;
    }
  }
  const bool completed = decode(p, limit_);
  position_ = p;
  return completed;
}

// Padding decodes as a packet of its own that reports nothing: the iterator's loop, which
// stops at the limit, then skips a run of it exactly as parsePacket does.
template <typename Record>
inline __attribute__((always_inline)) bool SPEBufferIterator<Record>::decode(const uint8_t*& p,
                                                                             const uint8_t* end) {
  using namespace spepacket;
  const uint8_t header = *p++;

  // The common case first: a one-byte header with a payload.
  if (header >= kFirstPayloadHeader) {
    const std::size_t size = payloadSize(header);
    // Compare lengths rather than form a pointer beyond the data.
    if (std::size_t(end - p) < size) truncated();
    const uint8_t* payload = p;
    p += size;
    switch (kPacketKinds.kind[header]) {
      case kSkipped:
        handler_.Record::unknownPacket(header, payload, uint8_t(size));
        return false;
      case kEvents:
        if (size != 1 && size != 2 && size != 4 && size != 8) {
          throwIllegalPacket(header, 0, int32_t(size), __LINE__);
        }
        handler_.Record::events(payload, uint8_t(size));
        return false;
      case kInstructionAddress:
        if (size != sizeof(uint64_t)) throwIllegalPacket(header, 0, int32_t(size), __LINE__);
        handler_.Record::instructionAddress(decodeAddress(payload));
        return false;
      case kTimestamp:
        if (size != sizeof(uint64_t)) throwIllegalPacket(header, 0, int32_t(size), __LINE__);
        handler_.Record::timestamp(readLittleEndian64(payload));
        handler_.Record::endRecord();
        return true;
    }
    return false;
  }

  if (header >= kFirstExtendedHeader) {
    if (p == end) truncated();
    const uint8_t extendedHeader = *p++;
    const std::size_t size = payloadSize(extendedHeader);
    if (std::size_t(end - p) < size) truncated();
    const uint8_t* payload = p;
    p += size;
    if (header == kExtendedPrefix && extendedHeader == kInstructionAddressHeader) {
      if (size != sizeof(uint64_t)) throwIllegalPacket(header, extendedHeader, int32_t(size), __LINE__);
      handler_.Record::instructionAddress(decodeAddress(payload));
    } else {
      handler_.Record::unknownExtendedPacket(header, extendedHeader, payload, uint8_t(size));
    }
    return false;
  }

  if (header == kEndHeader) {
    handler_.Record::endRecord();
    return true;
  }
  if (header != kPaddingHeader) handler_.Record::unknownPacket(header, nullptr, 0);
  return false;
}

template <typename Record>
void SPEBufferIterator<Record>::truncated() {
  position_ = limit_;  // everything up to the limit has been consumed
  spepacket::throwParseError(UnexpectedEndOfBuffer);
}

}  // namespace vespora
