#include "spe/hoststring.h"

#include <cstdint>

namespace vespora {

namespace {

// The length of the valid UTF-8 sequence at text[at] and its code point; 0 when none starts
// there (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or a
// sequence cut short).
std::size_t utf8Sequence(const std::string& text, std::size_t at, uint32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  uint32_t value = 0;
  uint32_t smallest = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1f;
    smallest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0f;
    smallest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *codePoint = value;
  return length;
}

// Characters a terminal acts on or that reorder or break the text around them.
bool isControl(uint32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x200e || c == 0x200f ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void appendEscaped(std::string* out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  *out += "\\x";
  *out += kDigits[byte >> 4];
  *out += kDigits[byte & 0xf];
}

}  // namespace

std::string printableHostString(const std::string& value, std::size_t limit) {
  std::string shown;
  std::string piece;
  for (std::size_t at = 0; at < value.size();) {
    uint32_t codePoint = 0;
    std::size_t length = utf8Sequence(value, at, &codePoint);
    piece.clear();
    if (length == 0) {
      length = 1;
      appendEscaped(&piece, static_cast<unsigned char>(value[at]));
    } else if (codePoint == '\\') {
      piece = "\\\\";
    } else if (isControl(codePoint)) {
      for (std::size_t i = 0; i < length; ++i) {
        appendEscaped(&piece, static_cast<unsigned char>(value[at + i]));
      }
    } else {
      piece.assign(value, at, length);
    }
    if (shown.size() + piece.size() > limit) {
      return shown + "...[cut, " + std::to_string(value.size()) + " bytes]";
    }
    shown += piece;
    at += length;
  }
  return shown;
}

}  // namespace vespora
