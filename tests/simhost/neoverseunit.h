// The SPE unit of a simulated Neoverse N1 core: it samples operations in the mix the stand-in
// unit of the arm64 machine writes (tests/spe-standin/spe_standin_mix.h), writes their records
// through its CPU's simulated driver, and keeps the values of every record written, so that a
// test can sum what a correct reader must find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/simhost/neoverserecord.h"
#include "tests/simhost/spedriver.h"

namespace vespora::simhost {

// Sample number `sample` of the mix: its instruction address is unique to it. With physical
// (pa_enable) its loads and stores carry the physical address.
RecordValues neoverseN1Sample(uint64_t sample, bool physical);

struct WrittenRecord {
  RecordValues values;
  RecordFate fate = RecordFate::Unread;
};

class NeoverseN1Unit {
 public:
  // Samples are numbered from firstSample on.
  explicit NeoverseN1Unit(SpeDriver& driver, uint64_t firstSample = 0);

  // Takes count samples; returns the records written. The event's type and latency filters
  // discard some, as the hardware's do (the driver counts them in recordsFiltered), and
  // nothing is written while the event is not running. The records carry the physical
  // address when the event sets pa_enable, and end with a timestamp when it sets ts_enable.
  size_t writeRecords(size_t count, bool waitWhileStopped = false);
  // Every record written, in order, with its fate as the driver judges it now.
  std::vector<WrittenRecord> records() const;
  uint64_t nextSample() const { return next_; }

 private:
  SpeDriver& driver_;
  uint64_t next_;
  std::vector<RecordValues> values_;  // by tag
};

}  // namespace vespora::simhost
