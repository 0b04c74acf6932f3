#include "spe-record-parser/spebufferiterator.h"

namespace vespora {
namespace spepacket {

void throwParseError(SPEParseError code) { throw SPERecordParserException(code); }

void throwIllegalPacket(uint8_t header, uint8_t extendedHeader, int32_t payloadSize,
                        int32_t line) {
  // The size checks live in the decoder's header; its name is the stable location.
  throw SPEIllegalPacketException(header, extendedHeader, payloadSize,
                                  "spe-record-parser/spebufferiterator.h", line);
}

}  // namespace spepacket
}  // namespace vespora
