/*
 * Sums the loss counters of perf rings into one total and prints that total as report lines.
 * Adding and printing are separate steps, and printing only reads the sums. A small bounded writer
 * carries the write position from line to line, so a short buffer cuts the text and later lines
 * are dropped.
 */
#include "spe/auxcompleteness.h"

#include <cstdarg>
#include <cstdio>

namespace vespora {

// Plain sums, so adding the same running totals twice counts them twice. The missed counters must
// already include the overwritten and ring-full ones: regionsBeforeUnreadable() subtracts both
// from them, and unsigned arithmetic would wrap otherwise.
void AuxCompleteness::add(const PerfRingStats& s) {
  regionsRead += s.auxRecordsFlagged;
  bytesRead += s.auxBytesFlagged;
  regionsMissed += s.auxRecordsMissed;
  bytesMissed += s.auxBytesMissed;
  regionsOverwritten += s.auxRecordsOverwritten;
  bytesOverwritten += s.auxBytesOverwritten;
  regionsRingFull += s.auxRecordsMissedRingFull;
  bytesRingFull += s.auxBytesMissedRingFull;
  truncated += s.auxTruncatedRecords;
  collisions += s.auxCollisionRecords;
}

double AuxCompleteness::readPercent() const {
  const uint64_t announced = bytesAnnounced();
  if (announced == 0) return 100.0;
  return static_cast<double>(bytesRead) * 100.0 / static_cast<double>(announced);
}

namespace {

struct LineWriter {
  char* out;
  size_t size;
  size_t used = 0;

  void append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // One byte is kept for the NUL, so a full buffer has used == size - 1.
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out + used, size - used, format, args);
    va_end(args);
    // vsnprintf returns the length of the uncut text, so it is limited to what fitted. With size
    // 10, used 4 and n 9, only 5 characters fit and used becomes 9.
    if (n > 0) used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
  }
};

}  // namespace

size_t formatCompletenessLines(const AuxCompleteness& c, char* out, size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  if (!c.anyLost()) return 0;
  LineWriter lines{out, size};
  auto ul = [](uint64_t v) { return static_cast<unsigned long>(v); };
  // Rounding can show 100.00 % despite a loss, as with 1 byte of 1,000,000; the cause lines still
  // reveal it.
  lines.append("=  SPE data read intact                    : %.2f %% of %lu bytes announced "
               "(%lu of %lu regions)\n",
               c.readPercent(), ul(c.bytesAnnounced()), ul(c.regionsRead),
               ul(c.regionsRead + c.regionsMissed));
  // Each cause names the setting that makes it rarer: more room for what the hardware writes
  // between two polls, or polls closer together.
  if (c.regionsOverwritten != 0) {
    lines.append("=    * overwritten before the read         : %lu bytes in %lu regions "
                 "(raise ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE or lower "
                 "ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL)\n",
                 ul(c.bytesOverwritten), ul(c.regionsOverwritten));
  }
  if (c.regionsRingFull != 0) {
    lines.append("=    * given up as the perf ring filled    : %lu bytes in %lu regions "
                 "(raise ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE or lower "
                 "ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL)\n",
                 ul(c.bytesRingFull), ul(c.regionsRingFull));
  }
  // What remains of the missed regions once both causes above are taken out.
  if (c.regionsBeforeUnreadable() != 0) {
    lines.append("=    * given up before an unreadable record: %lu bytes in %lu regions\n",
                 ul(c.bytesBeforeUnreadable()), ul(c.regionsBeforeUnreadable()));
  }
  // The kernel keeps a TRUNCATED event stopped until the next poll enables it again.
  if (c.truncated != 0) {
    lines.append("=    * TRUNCATED, sampling stopped         : %lu times until the next poll "
                 "(lower ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL)\n",
                 ul(c.truncated));
  }
  if (c.collisions != 0) {
    lines.append("=    * COLLISION, samples dropped          : %lu times "
                 "(raise ORVEX_SAMPLER_SPE_INTERVAL)\n",
                 ul(c.collisions));
  }
  return lines.used;
}

}  // namespace vespora
