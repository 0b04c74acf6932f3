// The example's whole session on the package's simulated SPE host (VesporaSpe::testing): the
// simulated hardware of every CPU writes SPE records through the host's model of the SPE
// driver while the poll driver polls, and the results file, read back through the generated
// header, must hold exactly the driver's ground truth.
// Needs no SPE hardware and no test framework; prints one summary line and exits 0 or 1.
// Usage: spe-session-test [FILE]  (keeps the results file as FILE; by default it is removed)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spe/speresults_generated.h"
#include "spesession.h"
#include "tests/pipeline/simulatedspe.h"
#include "tests/simhost/simhost.h"

namespace {

namespace results = vespora::results;
using vespora::sim::AddressCounts;

int checks = 0;
int failures = 0;

void check(bool passed, const std::string& what) {
  ++checks;
  if (!passed) {
    ++failures;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  }
}

// Waits on a condition with a generous bound; passing never depends on timing.
template <typename Condition>
bool waitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

AddressCounts toMap(const results::SPEMetricData* metric) {
  AddressCounts map;
  if (metric == nullptr || metric->samples() == nullptr) return map;
  for (const results::SPEAddressSample* sample : *metric->samples()) {
    map[sample->address()] += sample->count();
  }
  return map;
}

bool isAscending(const results::SPEMetricData* metric) {
  if (metric == nullptr || metric->samples() == nullptr) return true;
  uint64_t previous = 0;
  bool first = true;
  for (const results::SPEAddressSample* sample : *metric->samples()) {
    if (!first && sample->address() <= previous) return false;
    previous = sample->address();
    first = false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  constexpr int kRingPages = 2;  // one data page, so that the ring wraps often
  constexpr int kBatches = 60;

  vespora::simhost::SimHost host(kRingPages);
  vespora::simhost::ScopedEnvironment environment;  // no sampler settings but these
  environment.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", std::to_string(kRingPages));
  environment.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "16");
  environment.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "1");
  environment.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
  const int timersBefore = vespora::simhost::countProcessTimers();
  const int fdsBefore = vespora::simhost::countOpenFds();

  // What the SPE unit of each CPU writes; it outlives the session so that the ground truth
  // can be read after the session's final drain.
  std::vector<std::unique_ptr<vespora::sim::SimulatedSpe>> hardware;
  const auto simulatedHardware = [&](const vespora::SPEProfiler& profiler) {
    for (const vespora::SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
      vespora::simhost::SpeDriver* driver = host.driverForFd(cpu.fd());
      if (driver == nullptr) return 1;
      hardware.push_back(
          std::make_unique<vespora::sim::SimulatedSpe>(*driver, 7000 + uint64_t(cpu.cpu())));
    }
    for (int batch = 0; batch < kBatches; ++batch) {
      for (auto& spe : hardware) {
        // The hardware waits while the reader has the event stopped around its copy.
        if (spe->writeRecords(30 + batch % 11, true) == 0) return 1;
        if (batch % 4 == 0) spe->contextSwitch();
        if (batch % 13 == 6) {
          spe->writeRecords(1, true);
          if (!spe->dataLoss(true)) return 1;
          // The kernel stops the event after lost data and wakes the poll driver, whose poll
          // enables it again; the next batch's waiting write waits for that.
        }
      }
    }
    return 0;
  };

  spesession::Options options;
  flatbuffers::FlatBufferBuilder builder;
  const spesession::Outcome outcome = spesession::runSession(options, simulatedHardware, builder);
  check(outcome.profiled, "session profiled: " + outcome.verdict);
  check(outcome.workloadStatus == 0, "the simulated hardware wrote every batch and saw it read");
  check(outcome.polls > 0, "the driver polled");
  vespora::sim::GroundTruth truth;
  uint64_t truncated = 0, bytesAnnounced = 0, bytesRead = 0;
  for (const auto& spe : hardware) {
    truth.add(spe->truth());
    const vespora::simhost::DriverCounts counts = spe->counts();
    truncated += counts.truncatedRecords;
    bytesAnnounced += counts.bytesAnnounced;
    bytesRead += counts.bytesRead;
  }
  const size_t cpus = hardware.size();
  check(cpus > 0, "the profiler opened the simulated CPUs");
  check(truncated > 0, "some regions were truncated");

  // Through the file, as a reader of the results would get them.
  const bool keep = argc > 1;
  const std::string path =
      keep ? argv[1] : "spe-session-test-" + std::to_string(getpid()) + ".bin";
  std::string error;
  check(outcome.profiled && spesession::writeResults(builder, path, &error), "write: " + error);
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                   std::istreambuf_iterator<char>()};
  file.close();
  if (!keep) std::remove(path.c_str());

  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  const bool valid = !bytes.empty() && results::VerifySPEResultsBuffer(verifier);
  check(valid, "the results file is a valid SPEResults buffer");
  if (valid) {
    const results::SPEResults* root = results::GetSPEResults(bytes.data());
    check(root->settings() != nullptr && root->settings()->cpuCount() == int(cpus),
          "settings carry the CPU count");
    check(root->settings() != nullptr && root->settings()->processingPercent() > 0.0f,
          "settings carry the processing share (timing on)");
    check(root->settings() != nullptr && root->settings()->auxBufferPages() == 16,
          "settings carry the AUX pages");
    // Without a filter six metrics count, and the all-issued setting adds the seventh.
    check(root->metrics() != nullptr && root->metrics()->size() == 7, "seven metrics");
    struct Expected {
      const char* id;
      const AddressCounts& counts;
    };
    const Expected expected[] = {
        {"com.tovrin.orvex.spe.issued-instuctions", truth.issued},
        {"com.tovrin.orvex.spe.tlb-walk", truth.byEvent[5]},
        {"com.tovrin.orvex.spe.l1d-refills", truth.byEvent[3]},
        {"com.tovrin.orvex.spe.branch-mispredict", truth.byEvent[7]},
        {"com.tovrin.orvex.spe.llc-miss", truth.byEvent[9]},
        {"com.tovrin.orvex.spe.sve-partial", truth.byEvent[17]},
        {"com.tovrin.orvex.spe.sve-empty", truth.byEvent[18]},
    };
    for (const Expected& metric : expected) {
      const results::SPEMetricData* data =
          root->metrics() != nullptr ? root->metrics()->LookupByKey(metric.id) : nullptr;
      check(data != nullptr, std::string(metric.id) + " present");
      check(toMap(data) == metric.counts, std::string(metric.id) + " equals the ground truth");
      check(isAscending(data), std::string(metric.id) + " samples ascending by address");
    }
    check(!truth.issued.empty() && !truth.byEvent[3].empty() && !truth.byEvent[7].empty(),
          "the hardware produced samples to compare");
    // How complete the data is: the bytes announced and those read intact, as the driver
    // settled them, and one entry per CPU with its TRUNCATED regions.
    const results::SPECompleteness* completeness = root->completeness();
    check(completeness != nullptr && completeness->auxBytesAnnounced() == bytesAnnounced &&
              completeness->auxBytesFlagged() == bytesRead && bytesRead > 0,
          "completeness carries the bytes announced and read intact");
    uint64_t truncatedInFile = 0;
    if (completeness != nullptr && completeness->cpus() != nullptr) {
      for (const results::SPECpuCompleteness* cpu : *completeness->cpus()) {
        truncatedInFile += cpu->auxTruncatedRecords();
      }
    }
    check(completeness != nullptr && completeness->cpus() != nullptr &&
              completeness->cpus()->size() == cpus && truncatedInFile == truncated,
          "completeness carries every CPU's TRUNCATED regions");
  }

  // Nothing left behind: the profiler's teardown deleted its timer and closed its events.
  check(vespora::simhost::countProcessTimers() == timersBefore, "no timer left");
  check(vespora::simhost::countOpenFds() == fdsBefore, "no descriptor left");
  check(vespora::simhost::countMappings(vespora::simhost::kEventMemfdName) == 0,
        "no event mapping left");

  std::printf("spe-session test: %d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
