// The callback interface through which decoded SPE packets reach a record object.
#pragma once

#include <cstdint>

namespace vespora {

// The value of an instruction (PC) virtual address packet.
struct SPEAddress {
  uint64_t address = 0;    // payload bits 55:0; the upper byte is always zero
  uint8_t attributes = 0;  // payload bits 63:56, undecoded (non-secure flag, exception level)
};

// The virtual address the sampled instruction ran at. The packet keeps address bits 55:0 and
// puts the non-secure flag (bit 7) and exception level (bits 6:5) where the top byte would
// be. A non-secure EL1 or EL2 address is a kernel (or hypervisor) one, whose top byte copies
// bit 55; without it the address would match no kernel symbol. Others are returned as packed.
inline uint64_t instructionVirtualAddress(const SPEAddress& address) {
  const bool nonSecure = (address.attributes & 0x80) != 0;
  const unsigned exceptionLevel = (address.attributes >> 5) & 0x3;
  if (nonSecure && (exceptionLevel == 1 || exceptionLevel == 2) &&
      (address.address & (uint64_t{1} << 55)) != 0) {
    return address.address | (uint64_t{0xff} << 56);
  }
  return address.address;
}

// Payload pointers point into the parse buffer and are valid only during the call.
class SPERecordHandler {
 public:
  virtual ~SPERecordHandler() = default;

  // Timestamp packet payload; the record is completed by endRecord right after.
  virtual void timestamp(uint64_t value) = 0;
  virtual void instructionAddress(const SPEAddress& address) = 0;
  // Events packet: size (1, 2, 4 or 8) bytes of event mask, least significant byte first.
  virtual void events(const uint8_t* payload, uint8_t size) = 0;
  // A new record starts (called by the iterator only).
  virtual void beginRecord() = 0;
  virtual void endRecord() = 0;
  // Any other packet with a one-byte header; for headers 0x02 to 0x1F payload is null, size 0.
  virtual void unknownPacket(uint8_t header, const uint8_t* payload, uint8_t size) = 0;
  // Any extended packet other than the instruction address.
  virtual void unknownExtendedPacket(uint8_t header, uint8_t extendedHeader,
                                     const uint8_t* payload, uint8_t size) = 0;
};

}  // namespace vespora
