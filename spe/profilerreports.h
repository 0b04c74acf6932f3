// Helpers of the profiler's stop and reports.
#ifndef VESPORA_SPE_PROFILERREPORTS_H
#define VESPORA_SPE_PROFILERREPORTS_H

#include <cstdint>

#include "spe/speaddresscounts.h"

namespace vespora {

constexpr double kDefaultCorruptBufferWarningThreshold = 0.1;

// The sum of the counts of all addresses (the number of samples of one metric).
uint64_t totalSamples(const SPEAddressCounts& counts);

// The corrupt-buffer warning threshold from the environment: a fraction in [0.0, 1.0), 0.1
// when unset; any other value prints an "Ignoring" line and gives 0.1.
double corruptBufferWarningThreshold();

}  // namespace vespora

#endif  // VESPORA_SPE_PROFILERREPORTS_H
