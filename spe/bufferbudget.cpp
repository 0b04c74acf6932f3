/*
 * Divides one CPU's share of lockable memory between its perf ring and its AUX area. The kernel's
 * limit is turned into pages per CPU, capped to a share, and then split: the ring's need is set
 * aside first, the AUX area takes the largest fit, and the ring grows into the rest. Everything is
 * arithmetic on the arguments, with no state kept between calls.
 */
#include "spe/bufferbudget.h"

#include <algorithm>
#include <limits>

#include "spe/samplersettings.h"

namespace vespora {

namespace {

constexpr int64_t kSchedulesPerSecond = 2000;
constexpr uint64_t kItraceStartBytes = 32;
constexpr uint64_t kAuxRecordBytes = 48;
constexpr int64_t kMinRingDataPages = 2;
constexpr int64_t kAuxCapBytes = int64_t{4} << 20;
constexpr int64_t kRingCapBytes = int64_t{256} << 10;

int64_t ceilPowerOfTwo(int64_t value) {
  int64_t result = 1;
  while (result < value) result *= 2;
  return result;
}

}  // namespace

PerfLockedMemory perfLockedMemory(int32_t limitKiB, int32_t pageSize, int32_t onlineCpus,
                                  bool unbounded) {
  PerfLockedMemory memory;
  memory.unbounded = unbounded;
  const int64_t cpus = std::max(onlineCpus, 1);
  if (limitKiB < 0) {
    // The 32-bit maximum leaves headroom for the multiplication by the CPU count below.
    memory.perCpuPages = std::numeric_limits<int32_t>::max();
  } else {
    // Widened before multiplying, as large limits would overflow 32 bits. Rounds down: 516 KiB
    // gives 129 pages of 4 KiB.
    memory.perCpuPages = int64_t{limitKiB} * 1024 / pageSize;
  }
  memory.allowancePages = memory.perCpuPages * cpus;
  return memory;
}

int64_t defaultBufferCapPages(int32_t pageSize) {
  // With 4 KiB pages this is 1024 + 64 + 1 = 1089, the last being the ring's metadata page.
  return kAuxCapBytes / pageSize + kRingCapBytes / pageSize + 1;
}

int64_t bufferSharePages(const PerfLockedMemory& memory, int32_t pageSize) {
  const int64_t cap = defaultBufferCapPages(pageSize);
  return memory.unbounded ? cap : std::min(memory.perCpuPages, cap);
}

uint64_t ringBytesForContextSwitches(timespec processingInterval) {
  const int64_t periodNs = int64_t{processingInterval.tv_sec} * 1000000000 + processingInterval.tv_nsec;
  // Rounded up to whole schedule-ins. A 100 ms period gives 200, hence 2 * 200 * 80 = 32000 bytes.
  const uint64_t perPeriod =
      static_cast<uint64_t>((kSchedulesPerSecond * periodNs + 999999999) / 1000000000);
  return 2 * perPeriod * (kItraceStartBytes + kAuxRecordBytes);
}

int32_t minDefaultAuxPages(int32_t pageSize) {
  return std::max(65536 / pageSize, kMinAuxBufferPages);
}

BufferPages chooseBufferPages(int64_t sharePages, int32_t pageSize, timespec processingInterval,
                              int32_t givenRingPages, int32_t givenAuxPages) {
  // Never more ring than the cap gives it, also where a given AUX size leaves much more.
  const int64_t maxRingData = std::min<int64_t>(maxPerfBufferPages(pageSize) - 1,
                                                std::max(kRingCapBytes / pageSize, kMinRingDataPages));
  const int64_t maxAux = maxAuxBufferPages(pageSize);
  const int64_t minAux = minDefaultAuxPages(pageSize);
  // Pages left of the share after `used`; below 1 when nothing is.
  const auto left = [sharePages](int64_t used) { return sharePages - used; };

  // Given ring sizes include the metadata page; it is taken off here and added back on return.
  int64_t ringData = givenRingPages > 0 ? givenRingPages - 1 : 0;
  int64_t aux = givenAuxPages;
  // Example with 129 pages of 4 KiB and 100 ms: 32000 bytes need 8 data pages, the AUX area gets
  // 64 of the 120 left, and the ring then grows to 64, filling the share exactly.
  if (givenRingPages <= 0 && givenAuxPages <= 0) {
    const int64_t needed = ceilPowerOfTwo(static_cast<int64_t>(
        (ringBytesForContextSwitches(processingInterval) + pageSize - 1) / pageSize));
    const int64_t half = sharePages / 2 - 1;
    ringData = std::min(needed, half >= 1 ? floorPowerOfTwo(half) : 1);
    ringData = std::clamp(ringData, kMinRingDataPages, maxRingData);
  }
  if (givenAuxPages <= 0) {
    const int64_t room = left(1 + ringData);
    // The minimum wins over the share, so a very small share can be exceeded.
    aux = std::clamp(room >= 1 ? floorPowerOfTwo(room) : minAux, minAux, maxAux);
  }
  if (givenRingPages <= 0) {
    // The ring takes what the AUX area left, never less than it has.
    const int64_t room = left(aux + 1);
    if (room >= 1) ringData = std::max(ringData, floorPowerOfTwo(room));
    ringData = std::clamp(ringData, kMinRingDataPages, maxRingData);
  }
  return BufferPages{static_cast<int32_t>(1 + ringData), static_cast<int32_t>(aux)};
}

}  // namespace vespora
