// Whole profiling sessions on the simulated SPE host, one after another in one process, as a
// long-running program that links the SPE module runs them: set-up, start, polls while the
// simulated hardware writes, stop, reports, serialisation, teardown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/simhost/simhost.h"

namespace vespora::soak {

// Realistic SPE records (PC, context, operation type, events, latency counters, data source,
// data addresses or branch target, timestamp; now and then padding to 64 bytes) that visit
// each of `distinct` instruction addresses `laps` times, in a shuffled order. Every record
// carries the events of all six event metrics, so that each metric counts every address once
// per lap and a short session already has the full spread.
struct SessionRecords {
  SessionRecords(size_t distinct, int laps, uint64_t seed);
  std::vector<uint8_t> bytes;
  std::vector<size_t> recordEnds;  // offset just past each record
  size_t distinct;
};

// The simulated host and the environment of the sessions: the AUX area of auxPages pages per
// CPU, every-instruction counting on, SIGPROF (the started profiler's timer) ignored.
class SoakHost {
 public:
  explicit SoakHost(int auxPages = 16);
  simhost::SimHost& host() { return host_; }
  int auxPages() const { return auxPages_; }

 private:
  simhost::SimHost host_;
  simhost::ScopedEnvironment env_;
  simhost::ScopedSignalIgnore ignoreTimer_;
  int auxPages_;
};

struct SessionResult {
  std::string error;           // empty when the session ran through
  size_t cpus = 0;             // CPUs whose event the profiler opened
  uint64_t records = 0;        // records the profiler decoded
  size_t issuedAddresses = 0;  // distinct addresses of the every-instruction metric
  size_t resultBytes = 0;      // size of the serialised results
};

// One session: the records go out region by region (whole records, at most the AUX size),
// round robin over the CPUs, each region followed by a poll. The reports are captured and
// dropped; the results buffer is built and dropped. The host forgets the session's events at
// the end.
SessionResult runSession(SoakHost& soakHost, const SessionRecords& records);

// Resident memory of this process in bytes (from /proc/self/statm); 0 when unknown.
uint64_t residentBytes();

}  // namespace vespora::soak
