// Every PerfRingStats counter by name, for tests that compare or combine whole sets and want a
// failure to name the counters that differ.
#pragma once

#include <string>

#include "spe/perfringstats.h"

// The counters of one record type each, and recordsRead.
#define VESPORA_RECORD_FIELDS(X)                                                              \
  X(recordsRead) X(mmapRecords) X(mmap2Records) X(lostRecords) X(commRecords) X(exitRecords) \
  X(throttleRecords) X(unthrottleRecords) X(forkRecords) X(readEventRecords)                \
  X(sampleRecords) X(itraceStartRecords) X(lostSamplesRecords) X(switchRecords)             \
  X(switchCpuWideRecords) X(otherRecords)

#define VESPORA_ALL_FIELDS(X)                                                               \
  VESPORA_RECORD_FIELDS(X)                                                                  \
  X(emptyDrains) X(wrappedDrains) X(normalDrains) X(headerReadFailures) X(auxRecordsMissed) \
  X(auxRecordsFailed) X(auxRecordsFlagged) X(currentEmptyStreak) X(longestEmptyStreak)      \
  X(maxAuxLength) X(totalAuxLength) X(auxCollisionRecords) X(auxTruncatedRecords)           \
  X(auxRecordsMissedRingFull) X(auxBytesFlagged) X(auxBytesMissed) X(auxRecordsOverwritten)  \
  X(auxBytesOverwritten) X(auxBytesMissedRingFull)

namespace vespora::ringstats {

// Lists every counter that differs, so a failure names them; empty when all agree.
inline std::string statsDiff(const PerfRingStats& actual, const PerfRingStats& expected) {
  std::string diff;
#define VESPORA_DIFF(field)                                                            \
  if (actual.field != expected.field) {                                                \
    diff += std::string(#field) + "=" + std::to_string(actual.field) + " (expected " + \
            std::to_string(expected.field) + ") ";                                     \
  }
  VESPORA_ALL_FIELDS(VESPORA_DIFF)
#undef VESPORA_DIFF
  return diff;
}

}  // namespace vespora::ringstats
