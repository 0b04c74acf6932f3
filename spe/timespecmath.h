// Arithmetic on time values kept as seconds plus nanoseconds in 0 to 999 999 999.
#ifndef VESPORA_SPE_TIMESPECMATH_H
#define VESPORA_SPE_TIMESPECMATH_H

#include <time.h>

namespace vespora {

constexpr long kNanosecondsPerSecond = 1000000000L;

// later - earlier, borrowing a second when the nanoseconds would be negative.
inline timespec timespecDifference(const timespec& later, const timespec& earlier) {
  timespec result{later.tv_sec - earlier.tv_sec, later.tv_nsec - earlier.tv_nsec};
  if (result.tv_nsec < 0) {
    --result.tv_sec;
    result.tv_nsec += kNanosecondsPerSecond;
  }
  return result;
}

// a + b for normalised values, carrying one second when the nanoseconds overflow.
inline timespec timespecAdd(const timespec& a, const timespec& b) {
  timespec result{a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
  if (result.tv_nsec > kNanosecondsPerSecond - 1) {
    ++result.tv_sec;
    result.tv_nsec -= kNanosecondsPerSecond;
  }
  return result;
}

inline double timespecNanoseconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

inline bool timespecEqual(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace vespora

#endif  // VESPORA_SPE_TIMESPECMATH_H
