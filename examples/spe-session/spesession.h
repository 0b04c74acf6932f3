// One SPE profiling session driven through the installed VesporaSpe package: set-up, start,
// polling on the driver's thread while a workload runs, stop, reports and the results buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "flatbuffers/flatbuffers.h"
#include "spe/speprofiler.h"

namespace spesession {

struct Options {
  // The module's diagnostic lines on standard error during set-up and start.
  bool debug = false;
  // A hardware filter name ("llc-miss", "tlb-walk", ...) or empty for none; an
  // ORVEX_SAMPLER_SPE_HW_FILTER setting in the environment overrides it.
  std::string hwFilter;
  // Measure the time spent polling: the timing report and the results' processingPercent.
  bool timing = true;
};

// What runs while the profiler samples. It gets the started profiler, of which it may read only
// what set-up fixed (the CPUs, their descriptors, the settings): the driver's thread polls
// meanwhile and updates the counters and metrics. Returns a status for the caller.
using Workload = std::function<int(const vespora::SPEProfiler&)>;

struct Outcome {
  // Set-up and start succeeded, the reports were printed and the results buffer is finished.
  bool profiled = false;
  // When not profiled: the line that says why.
  std::string verdict;
  int workloadStatus = 0;
  // Polls the driver made while the workload ran.
  uint64_t polls = 0;
};

// Runs one session. The results buffer is finished in builder only when the session profiled.
Outcome runSession(const Options& options, const Workload& workload,
                   flatbuffers::FlatBufferBuilder& builder);

// Writes the finished buffer to path; false with *error on failure.
bool writeResults(const flatbuffers::FlatBufferBuilder& builder, const std::string& path,
                  std::string* error);

}  // namespace spesession
