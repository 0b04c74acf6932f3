// The SPE unit of one simulated CPU: it writes realistic SPE records, shaped as the event's
// configuration makes the hardware write them, through the CPU's simulated driver
// (simhost::SpeDriver), and keeps the ground truth of what a correct reader gets: the samples
// per address and event of every record the driver reports as readable.
#ifndef VESPORA_TESTS_PIPELINE_SIMULATEDSPE_H
#define VESPORA_TESTS_PIPELINE_SIMULATEDSPE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tests/simhost/spedriver.h"

namespace vespora::sim {

using AddressCounts = std::map<uint64_t, uint64_t>;

// What well-formed SPE data holds, counted by a plain reference walk of the packet format.
struct GroundTruth {
  uint64_t records = 0;
  uint64_t issuedRecords = 0;
  AddressCounts issued;       // every record with an instruction address
  AddressCounts byEvent[24];  // records with an instruction address and that event bit

  void add(const GroundTruth& other);
};

// Counts the complete records of data (a record ends with an End or a Timestamp packet; one
// cut off by the end of the data is not counted). recordEnds, when given, receives the offset
// just past each complete record. Instruction addresses of non-secure EL1/EL2 samples get their
// top byte filled, as kernel addresses read. Independent of the module's decoder.
GroundTruth referenceCount(const uint8_t* data, size_t length,
                           std::vector<size_t>* recordEnds = nullptr);

// A long stream of realistic records (the benchmarks' generator) with its record boundaries.
class SpeRecordSource {
 public:
  SpeRecordSource(size_t bytes, uint64_t seed);
  // The next records, about `bytes` long (at least one record), as a slice of the stream.
  std::vector<uint8_t> next(size_t bytes);
  // The next single record, without the padding that precedes it in the stream.
  std::vector<uint8_t> nextRecord();
  const std::vector<uint8_t>& stream() const { return stream_; }

 private:
  std::vector<uint8_t> stream_;
  std::vector<size_t> ends_;
  size_t record_ = 0;  // index of the next record
};

class SimulatedSpe {
 public:
  SimulatedSpe(simhost::SpeDriver& driver, uint64_t seed);

  // Writes up to count records; returns how many the hardware wrote (none while the event is
  // not running). With waitWhileStopped each record first waits, up to a generous bound, while
  // the event is stopped (by the reader's disable, or by the kernel after data loss until the
  // reader's poll enables it again); the first record refused after that bound ends the call.
  size_t writeRecords(size_t count, bool waitWhileStopped = false);
  // Writes the first half of a record and loses the rest (TRUNCATED | PARTIAL);
  // waitWhileStopped as for writeRecords.
  bool dataLoss(bool waitWhileStopped = false);
  // A context switch: the sampled thread leaves the CPU and comes back.
  void contextSwitch();
  simhost::SpeDriver& driver() { return driver_; }

  // Samples of the records a correct reader gets: read intact, or intact and still unread.
  GroundTruth truth() const;
  // Samples of the records whose region the reader has consumed intact.
  GroundTruth settledRead() const;
  // Samples of every record the hardware wrote completely.
  GroundTruth written() const;
  simhost::DriverCounts counts() const { return driver_.counts(); }
  // Bytes of the records the hardware wrote, padding not included.
  uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  struct Sample {
    uint64_t address = 0;
    uint32_t events = 0;
    bool complete = false;
  };
  std::vector<uint8_t> shape(std::vector<uint8_t> record);
  static Sample sampleOf(const std::vector<uint8_t>& record);
  template <typename Keep>
  GroundTruth collect(Keep keep) const;

  simhost::SpeDriver& driver_;
  SpeRecordSource source_;
  std::vector<Sample> samples_;  // by tag
  uint64_t shaped_ = 0;
  uint64_t bytesWritten_ = 0;
};

}  // namespace vespora::sim

#endif  // VESPORA_TESTS_PIPELINE_SIMULATEDSPE_H
