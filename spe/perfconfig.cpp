#include "spe/perfconfig.h"

namespace vespora {

namespace {

// Spreads value over the set bits of mask from the lowest; returns what is left of value.
uint64_t deposit(uint64_t mask, uint64_t value, uint64_t* word) {
  for (; mask != 0 && value != 0; mask &= mask - 1, value >>= 1) {
    if ((value & 1) != 0) *word |= mask & (~mask + 1);
  }
  return value;
}

int bits(uint64_t mask) { return __builtin_popcountll(mask); }

}  // namespace

int fieldWidth(const PerfConfig& field) {
  return bits(field.config) + bits(field.config1) + bits(field.config2);
}

uint64_t fieldMaximum(const PerfConfig& field) {
  const int width = fieldWidth(field);
  return width >= 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
}

PerfConfig placeInField(const PerfConfig& field, uint64_t value) {
  PerfConfig words;
  value = deposit(field.config, value, &words.config);
  value = deposit(field.config1, value, &words.config1);
  (void)deposit(field.config2, value, &words.config2);
  return words;
}

std::ostream& operator<<(std::ostream& out, const PerfConfig& value) {
  out << std::hex << "0x" << value.config << ",0x" << value.config1 << ",0x" << value.config2;
  return out << std::dec;
}

}  // namespace vespora
