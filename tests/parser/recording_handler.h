// A record object that writes every handler call it receives into one shared log, so a test
// can see the exact call sequence that the iterator and the decoder produce.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "spe-record-parser/sperecordhandler.h"

class RecordingHandler : public vespora::SPERecordHandler {
 public:
  static std::vector<std::string>& log() {
    static std::vector<std::string> calls;
    return calls;
  }

  void timestamp(uint64_t value) override { add("timestamp " + hex(value)); }
  void instructionAddress(const vespora::SPEAddress& address) override {
    add("address " + hex(address.address) + " " + hex(address.attributes));
  }
  void events(const uint8_t* payload, uint8_t size) override { add("events " + bytes(payload, size)); }
  void beginRecord() override { add("begin"); }
  void endRecord() override { add("end"); }
  void unknownPacket(uint8_t header, const uint8_t* payload, uint8_t size) override {
    add("unknown " + hex(header) + " " + bytes(payload, size));
  }
  void unknownExtendedPacket(uint8_t header, uint8_t extendedHeader, const uint8_t* payload,
                             uint8_t size) override {
    add("unknown-extended " + hex(header) + " " + hex(extendedHeader) + " " + bytes(payload, size));
  }

 private:
  static void add(std::string call) { log().push_back(std::move(call)); }
  static std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
  }
  // Payload bytes in stream order; "null" for a null pointer.
  static std::string bytes(const uint8_t* payload, uint8_t size) {
    if (payload == nullptr) return size == 0 ? "null" : "null+" + std::to_string(size);
    std::string text;
    for (uint8_t i = 0; i < size; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02x", payload[i]);
      text += byte;
    }
    return text;
  }
};
