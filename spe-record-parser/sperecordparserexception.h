// Exceptions of the SPE packet decoder. Decoding throws only for corrupt or truncated data;
// the caller catches SPERecordParserException per AUX region.
#pragma once

#include <cstdint>
#include <exception>

namespace vespora {

enum SPEParseError : int32_t {
  EndOfBuffer = 0,
  UnexpectedEndOfBuffer = 1,
  BadExceptionLevel = 2,
  BufferTooSmall = 3,
  IllegalPacket = 4,
};

class SPERecordParserException : public std::exception {
 public:
  explicit SPERecordParserException(int32_t code) noexcept : code_(code) {}

  int32_t code() const noexcept { return code_; }
  // The text depends on the code alone.
  const char* what() const noexcept override;

 private:
  int32_t code_;
};

// A recognised packet whose header gives a payload size that its kind cannot have.
class SPEIllegalPacketException : public SPERecordParserException {
 public:
  SPEIllegalPacketException(uint8_t header, uint8_t extendedHeader, int32_t payloadSize,
                            const char* file, int32_t line) noexcept
      : SPERecordParserException(IllegalPacket),
        header_(header),
        extendedHeader_(extendedHeader),
        payloadSize_(payloadSize),
        file_(file),
        line_(line) {}

  uint8_t header() const noexcept { return header_; }
  // The second header byte of an extended packet, 0 for a packet without one.
  uint8_t extendedHeader() const noexcept { return extendedHeader_; }
  int32_t payloadSize() const noexcept { return payloadSize_; }
  const char* file() const noexcept { return file_; }
  int32_t line() const noexcept { return line_; }

 private:
  uint8_t header_;
  uint8_t extendedHeader_;
  int32_t payloadSize_;
  const char* file_;
  int32_t line_;
};

}  // namespace vespora
