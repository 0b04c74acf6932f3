// How complete the SPE data of one CPU, or of the whole process, is: the bytes announced by
// PERF_RECORD_AUX that were read intact, and what was lost and why, with the report lines
// that show it and name the setting that helps.
#ifndef VESPORA_SPE_AUXCOMPLETENESS_H
#define VESPORA_SPE_AUXCOMPLETENESS_H

#include <cstddef>
#include <cstdint>

#include "spe/perfringstats.h"

namespace vespora {

struct AuxCompleteness {
  uint64_t regionsRead = 0, bytesRead = 0;  // handed on for parsing
  uint64_t regionsMissed = 0, bytesMissed = 0;
  uint64_t regionsOverwritten = 0, bytesOverwritten = 0;
  uint64_t regionsRingFull = 0, bytesRingFull = 0;
  uint64_t truncated = 0;   // regions after which the kernel stopped the event
  uint64_t collisions = 0;  // regions whose unit dropped samples

  void add(const PerfRingStats& stats);
  uint64_t bytesAnnounced() const { return bytesRead + bytesMissed; }
  // Missed regions neither overwritten nor given up for the ring: those before a
  // PERF_RECORD_AUX or a header that could not be read.
  uint64_t regionsBeforeUnreadable() const {
    return regionsMissed - regionsOverwritten - regionsRingFull;
  }
  uint64_t bytesBeforeUnreadable() const { return bytesMissed - bytesOverwritten - bytesRingFull; }
  // Anything missed, and any stop or drop of samples the driver flagged.
  bool anyLost() const { return regionsMissed != 0 || truncated != 0 || collisions != 0; }
  // Share of the announced bytes read intact, in percent; 100 when nothing was announced.
  double readPercent() const;
};

// Writes the completeness lines of a report ("=  SPE data read intact ..." and one line per
// cause with its count) into out, NUL-terminated and cut to size; returns the length written.
// Nothing when nothing was lost.
size_t formatCompletenessLines(const AuxCompleteness& completeness, char* out, size_t size);

}  // namespace vespora

#endif  // VESPORA_SPE_AUXCOMPLETENESS_H
