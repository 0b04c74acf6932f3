/*
 * Maps a parse error code to its fixed message. The texts are string literals, so what() allocates
 * nothing and its pointer outlives the exception.
 */
#include "spe-record-parser/sperecordparserexception.h"

namespace vespora {

const char* SPERecordParserException::what() const noexcept {
  switch (code_) {
    case EndOfBuffer:
      return "End of the SPE buffer has been reached, no further data to parse";
    case UnexpectedEndOfBuffer:
      return "End of the SPE buffer has been unexpectedly reached; data corrupt or truncated";
    case BadExceptionLevel:
      return "Parse error: value expected to be an exception level did not have a recognised "
             "value";
    case BufferTooSmall:
      return "Preallocated buffer too small to hold requested SPE buffer data";
    case IllegalPacket:
      return "Illegal SPE packet or internal parser error";
    // The code is a plain int32_t, so values outside SPEParseError can arrive here.
    default:
      return "Unknown SPE parsing exception";
  }
}

}  // namespace vespora
