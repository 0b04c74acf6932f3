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
#include <map>
#include <memory>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "spe/datasourcelevel.h"
#include "spe/hostpaths.h"
#include "spe/speresults_generated.h"
#include "spesession.h"
#include "tests/pipeline/simulatedspe.h"
#include "tests/simhost/neoverseunit.h"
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

// Per-address latency figures that hold together: ascending addresses, no more records with a
// latency than records, sums within what the maximum allows, and every address one the
// every-instruction metric sampled at least as often. Adds the class's samples to *samples.
bool latencyConsistent(
    const flatbuffers::Vector<flatbuffers::Offset<results::SPEAddressLatency>>* figures,
    const AddressCounts& issued, uint64_t* samples) {
  if (figures == nullptr) return false;
  uint64_t previous = 0;
  for (const results::SPEAddressLatency* a : *figures) {
    if (a != figures->Get(0) && a->address() <= previous) return false;
    previous = a->address();
    const auto sampled = issued.find(a->address());
    if (sampled == issued.end() || a->samples() > sampled->second) return false;
    if (a->samples() == 0 || a->samplesWithLatency() > a->samples()) return false;
    if (a->totalLatencyMax() > 0xffff ||
        a->totalLatencySum() > a->samplesWithLatency() * a->totalLatencyMax()) {
      return false;
    }
    *samples += a->samples();
  }
  return true;
}

// Per address: samples, with a latency, sum and maximum of the total latency, sums of the
// issue and translation latencies.
using Figures = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;
using LatencyMap = std::map<uint64_t, Figures>;
// (address, source) -> (loads, level or "").
using SourceMap = std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, std::string>>;

void addRecord(LatencyMap& map, const vespora::simhost::RecordValues& v) {
  auto& [samples, withLatency, sum, max, issue, translation] = map[v.pc];
  ++samples;
  if (v.hasTotalLatency) {
    ++withLatency;
    sum += v.totalLatency;
    if (v.totalLatency > max) max = v.totalLatency;
  }
  if (v.hasIssueLatency) issue += v.issueLatency;
  if (v.hasTranslationLatency) translation += v.translationLatency;
}

LatencyMap toMap(const flatbuffers::Vector<flatbuffers::Offset<results::SPEAddressLatency>>* v) {
  LatencyMap map;
  if (v == nullptr) return map;
  for (const results::SPEAddressLatency* a : *v) {
    map[a->address()] = Figures{a->samples(),         a->samplesWithLatency(),
                                a->totalLatencySum(), a->totalLatencyMax(),
                                a->issueLatencySum(), a->translationLatencySum()};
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
    // Loads and stores: the simulated hardware writes the packets of a Neoverse core, latency
    // counters and data sources among them. Each table is present and agrees with the
    // every-instruction samples; the loads at one address have at most as many data sources.
    uint64_t loads = 0, stores = 0, issuedSamples = 0;
    for (const auto& entry : truth.issued) issuedSamples += entry.second;
    check(latencyConsistent(root->loadLatency(), truth.issued, &loads) && loads > 0,
          "loadLatency present, ascending and within the issued samples");
    check(latencyConsistent(root->storeLatency(), truth.issued, &stores) && stores > 0,
          "storeLatency present, ascending and within the issued samples");
    check(loads + stores <= issuedSamples, "loads and stores are issued samples");
    bool sourcesConsistent = root->loadDataSources() != nullptr &&
                             root->loadDataSources()->size() > 0 && root->loadLatency() != nullptr;
    uint64_t sourced = 0;
    if (sourcesConsistent) {
      for (const results::SPEAddressDataSources* a : *root->loadDataSources()) {
        const results::SPEAddressLatency* load = root->loadLatency()->LookupByKey(a->address());
        uint64_t count = 0;
        for (const results::SPEDataSourceSample* source : *a->sources()) count += source->count();
        sourced += count;
        sourcesConsistent = sourcesConsistent && load != nullptr && count <= load->samples();
      }
    }
    check(sourcesConsistent && sourced > 0 && sourced <= loads,
          "loadDataSources present, each address's sources within its loads");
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

  // A second session on Neoverse N1 cores (the host publishes their MIDRs), whose units write
  // records of known values: each latency and data-source table holds exactly their sums, and
  // the data sources carry the levels of the cores' encoding.
  host.publishMidrs(vespora::configuredCpuCount());
  std::vector<std::unique_ptr<vespora::simhost::NeoverseN1Unit>> units;
  const auto neoverseCores = [&](const vespora::SPEProfiler& profiler) {
    uint64_t firstSample = 0;
    for (const vespora::SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
      vespora::simhost::SpeDriver* driver = host.driverForFd(cpu.fd());
      if (driver == nullptr) return 1;
      units.push_back(std::make_unique<vespora::simhost::NeoverseN1Unit>(*driver, firstSample));
      firstSample += 1000000;
    }
    for (int batch = 0; batch < 20; ++batch) {
      for (auto& unit : units) {
        if (unit->writeRecords(25, true) == 0) return 1;
      }
    }
    return 0;
  };
  flatbuffers::FlatBufferBuilder neoverseBuilder;
  const spesession::Outcome neoverse =
      spesession::runSession(options, neoverseCores, neoverseBuilder);
  check(neoverse.profiled && neoverse.workloadStatus == 0, "Neoverse session: " + neoverse.verdict);
  LatencyMap loads, stores;
  SourceMap sources;
  for (const auto& unit : units) {
    for (const vespora::simhost::WrittenRecord& record : unit->records()) {
      if (!vespora::simhost::isReadable(record.fate)) continue;
      const vespora::simhost::RecordValues& v = record.values;
      if (v.isLoad()) {
        addRecord(loads, v);
        if (v.hasDataSource) {
          const char* level = vespora::dataSourceLevelName(
              vespora::SPEDataSourceEncoding::NeoverseCommon, v.dataSource);
          auto& entry = sources[{v.pc, v.dataSource}];
          ++entry.first;
          entry.second = level != nullptr ? level : "";
        }
      } else if (v.isStore()) {
        addRecord(stores, v);
      }
    }
  }
  check(!loads.empty() && !stores.empty() && !sources.empty(),
        "the Neoverse units wrote loads and stores");
  if (neoverse.profiled) {
    flatbuffers::Verifier neoverseVerifier(neoverseBuilder.GetBufferPointer(),
                                           neoverseBuilder.GetSize());
    const bool neoverseValid = results::VerifySPEResultsBuffer(neoverseVerifier);
    check(neoverseValid, "the Neoverse session's buffer is valid");
    if (neoverseValid) {
      const results::SPEResults* root = results::GetSPEResults(neoverseBuilder.GetBufferPointer());
      check(toMap(root->loadLatency()) == loads, "loadLatency equals the loads written");
      check(toMap(root->storeLatency()) == stores, "storeLatency equals the stores written");
      SourceMap inFile;
      bool neoverseEncoding = root->loadDataSources() != nullptr;
      if (neoverseEncoding) {
        for (const results::SPEAddressDataSources* a : *root->loadDataSources()) {
          for (const results::SPEDataSourceSample* source : *a->sources()) {
            neoverseEncoding = neoverseEncoding &&
                               source->encoding() == results::SPEDataSourceEncoding::NeoverseCommon;
            inFile[{a->address(), source->source()}] = {
                source->count(), source->level() != nullptr ? source->level()->str() : ""};
          }
        }
      }
      check(neoverseEncoding && inFile == sources,
            "loadDataSources equals the loads' data sources, with their levels");
    }
  }

  // Nothing left behind: the profiler's teardown deleted its timer and closed its events.
  check(vespora::simhost::countProcessTimers() == timersBefore, "no timer left");
  check(vespora::simhost::countOpenFds() == fdsBefore, "no descriptor left");
  check(vespora::simhost::countMappings(vespora::simhost::kEventMemfdName) == 0,
        "no event mapping left");

  std::printf("spe-session test: %d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
