// The three configuration words of a perf event (config, config1, config2). The same record
// also carries the per-word masks of one SPE format field.
#pragma once

#include <cstdint>
#include <ostream>

namespace vespora {

struct PerfConfig {
  uint64_t config = 0, config1 = 0, config2 = 0;

  // Word-wise OR.
  PerfConfig& operator|=(const PerfConfig& other) {
    config |= other.config;
    config1 |= other.config1;
    config2 |= other.config2;
    return *this;
  }
};

inline bool operator==(const PerfConfig& a, const PerfConfig& b) {
  return a.config == b.config && a.config1 == b.config1 && a.config2 == b.config2;
}
inline bool operator!=(const PerfConfig& a, const PerfConfig& b) { return !(a == b); }

// A format field of several bits (such as a range config2:0-11) as masks: its width, the
// largest value it holds, and the words that carry a value placed in it. The value's bits go
// into the field's bits from the lowest up (config before config1 before config2), so a
// field given as a list of runs is filled as the kernel reads it; bits beyond the width are
// dropped.
int fieldWidth(const PerfConfig& field);
uint64_t fieldMaximum(const PerfConfig& field);
PerfConfig placeInField(const PerfConfig& field, uint64_t value);

// Writes "0x<config>,0x<config1>,0x<config2>" in lower-case hexadecimal without leading
// zeros, and leaves the stream in decimal.
std::ostream& operator<<(std::ostream& out, const PerfConfig& value);

}  // namespace vespora
