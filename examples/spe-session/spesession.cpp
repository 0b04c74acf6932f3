#include "spesession.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "spe/spepolldriver.h"

namespace spesession {

Outcome runSession(const Options& options, const Workload& workload,
                   flatbuffers::FlatBufferBuilder& builder) {
  Outcome outcome;
  // The driver comes first: set-up names its thread as the one the timer signals, and it must
  // outlive the profiler, whose teardown deletes the timer.
  vespora::SPEPollDriver driver(options.debug);
  std::string error;
  vespora::SPEProfiler profiler(/*excludeKernel=*/true, /*excludeHv=*/true, options.debug,
                                options.hwFilter, driver.threadId(), &error, options.timing,
                                CLOCK_MONOTONIC);
  if (!error.empty() || !profiler.isInitialised()) {
    outcome.verdict = "SPE profiling could not be initialized: " + error;
    return outcome;
  }
  if (!profiler.start(&error)) {
    // A failed start can leave the timer armed and earlier CPUs enabled.
    profiler.stop();
    outcome.verdict = "SPE profiling could not be started: " + error;
    return outcome;
  }
  // Only after start: start resets the state that poll updates.
  driver.startPolling(profiler);
  outcome.workloadStatus = workload(profiler);
  // The last poll: stopPolling, then stop, which reads what the hardware wrote since the
  // driver's last poll. No poll of one's own is needed.
  driver.stopPolling();
  outcome.polls = driver.pollCount();
  profiler.stop();

  profiler.printReport();
  profiler.printTimings();
  profiler.serialiseResults(builder);
  outcome.profiled = true;
  return outcome;
}

bool writeResults(const flatbuffers::FlatBufferBuilder& builder, const std::string& path,
                  std::string* error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) {
    file.write(reinterpret_cast<const char*>(builder.GetBufferPointer()),
               std::streamsize(builder.GetSize()));
    file.close();
  }
  if (!file) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace spesession
