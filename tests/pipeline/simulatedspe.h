// Simulated SPE hardware for one CPU of the simulated host: it writes realistic SPE records
// into the CPU's AUX area in overwrite mode and, as the kernel does, appends PERF_RECORD_AUX
// records (with their sample-identity trailer) and other records to the perf ring and
// publishes data_head. It keeps the ground truth of what a reader can get: the samples per
// address and event of every region that the drain keeps.
#ifndef VESPORA_TESTS_PIPELINE_SIMULATEDSPE_H
#define VESPORA_TESTS_PIPELINE_SIMULATEDSPE_H

#include <linux/perf_event.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tests/pipeline/perfring.h"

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
// just past each complete record. Independent of the module's decoder.
GroundTruth referenceCount(const uint8_t* data, size_t length,
                           std::vector<size_t>* recordEnds = nullptr);

// A long stream of realistic records (the benchmarks' generator) with its record boundaries;
// regions are cut from it at record boundaries.
class SpeRecordSource {
 public:
  SpeRecordSource(size_t bytes, uint64_t seed);
  // The next records, about `bytes` long (at least one record), as a slice of the stream.
  std::vector<uint8_t> next(size_t bytes);
  const std::vector<uint8_t>& stream() const { return stream_; }

 private:
  std::vector<uint8_t> stream_;
  std::vector<size_t> ends_;
  size_t record_ = 0;  // index of the next record
};

class SimulatedSpe {
 public:
  SimulatedSpe(perf_event_mmap_page* metadata, uint8_t* aux, uint64_t auxBytes, uint32_t cpu,
               uint64_t seed);

  // Writes about `bytes` of whole records at the AUX write position (going back to the start
  // of the area when they do not fit before its end) and announces them with a
  // PERF_RECORD_AUX. With truncate the announced region ends inside its last packet. Not
  // visible to the reader before publish(). False when the ring had no room.
  bool writeRegion(size_t bytes, bool truncate = false);
  // A record of another type with the sample-identity trailer.
  bool writeOtherRecord(uint32_t type, uint16_t payloadBytes = 8);
  // Publishes everything written since the last publish as one batch: the reader sees all of
  // it in one drain, so only the batch's last region is parsed and the others are missed.
  void publish();
  // The reader has consumed everything published.
  bool consumed() const;

  // Ground truth of the regions the drain keeps (the last of each batch), cut where a region
  // was truncated.
  const GroundTruth& kept() const { return kept_; }
  uint64_t regionsWritten() const { return regionsWritten_; }
  uint64_t regionsKept() const { return regionsKept_; }
  uint64_t regionsMissed() const { return regionsWritten_ - regionsKept_; }
  uint64_t regionsTruncated() const { return regionsTruncated_; }
  uint64_t otherRecords(uint32_t type) const;
  PerfRingWriter& ring() { return ring_; }

 private:
  perf_event_mmap_page* metadata_;
  uint8_t* aux_;
  uint64_t auxBytes_;
  uint32_t cpu_;
  PerfRingWriter ring_;
  SpeRecordSource source_;
  uint64_t auxPosition_ = 0;
  // The batch being written: truth of its last region so far.
  bool batchHasRegion_ = false;
  bool batchLastTruncated_ = false;
  GroundTruth batchLast_;
  GroundTruth kept_;
  uint64_t regionsWritten_ = 0;
  uint64_t regionsKept_ = 0;
  uint64_t regionsTruncated_ = 0;
  std::map<uint32_t, uint64_t> otherRecords_;
};

}  // namespace vespora::sim

#endif  // VESPORA_TESTS_PIPELINE_SIMULATEDSPE_H
