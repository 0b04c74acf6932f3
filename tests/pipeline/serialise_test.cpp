// The results buffer, read back through the generated verifier and accessors, and decoded by
// flatc from a file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "spe/speprofiler.h"
#include "spe/speresults_generated.h"
#include "tests/pipeline/memoryregion.h"
#include "tests/pipeline/simprofiler.h"

namespace vespora {
namespace {

using sim::PerfRingWriter;
using sim::Settings;
using sim::SimProfiler;
using namespace sim::packet;
namespace fb = results;

const fb::SPEResults* finishAndVerify(const SPEProfiler& profiler,
                                      flatbuffers::FlatBufferBuilder& builder) {
  profiler.serialiseResults(builder);
  flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
  if (!fb::VerifySPEResultsBuffer(verifier)) return nullptr;
  return fb::GetSPEResults(builder.GetBufferPointer());
}

bool hasField(const void* table, flatbuffers::voffset_t field) {
  return static_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

std::vector<std::string> metricIds(const fb::SPEResults* root) {
  std::vector<std::string> ids;
  for (const fb::SPEMetricData* m : *root->metrics()) ids.push_back(m->id()->str());
  return ids;
}

// Counts in scrambled address order, some addresses several times.
void feedSamples(SimProfiler& sim) {
  std::vector<uint8_t> region;
  const uint64_t addresses[] = {0x9000, 0x1000, 0x5000, 0x1000, 0x7000, 0x9000, 0x1000};
  for (uint64_t address : addresses) {
    const auto record = bytes({pc(address), events({3, 5, 7, 9}), end()});
    region.insert(region.end(), record.begin(), record.end());
  }
  sim.announce(region);
  sim.profiler->poll();
}

TEST(SerialiseTest, SettingsMetricsInKeyOrderSamplesAscending) {
  SimProfiler sim(Settings{{"ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", ""}});
  ASSERT_TRUE(sim.ready()) << sim.error;
  feedSamples(sim);
  flatbuffers::FlatBufferBuilder builder;
  const fb::SPEResults* root = finishAndVerify(*sim.profiler, builder);
  ASSERT_NE(root, nullptr);

  const fb::SPESettings* settings = root->settings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->pageSize(), sim.profiler->getPageSize());
  EXPECT_EQ(settings->perfBufferPages(), sim.profiler->getPerfBufferPages());
  EXPECT_EQ(settings->auxBufferPages(), SimProfiler::kAuxPages);
  EXPECT_EQ(settings->samplingInterval(), 500000u);
  EXPECT_EQ(settings->cpuCount(), int(sim.profiler->getCpuCount()));
  // Defaults are not stored: both exclusion flags are false, and there is no timing.
  EXPECT_FALSE(hasField(settings, fb::SPESettings::VT_EXCLUDEKERNEL));
  EXPECT_FALSE(hasField(settings, fb::SPESettings::VT_EXCLUDEHV));
  EXPECT_FALSE(hasField(settings, fb::SPESettings::VT_PROCESSINGPERCENT));
  EXPECT_EQ(settings->processingPercent(), 0.0f);
  EXPECT_FALSE(hasField(settings, fb::SPESettings::VT_OPERATIONFILTER));
  EXPECT_FALSE(hasField(settings, fb::SPESettings::VT_MINLATENCY));

  EXPECT_EQ(metricIds(root), (std::vector<std::string>{
                                 "com.tovrin.orvex.spe.branch-mispredict",
                                 "com.tovrin.orvex.spe.issued-instuctions",
                                 "com.tovrin.orvex.spe.l1d-refills",
                                 "com.tovrin.orvex.spe.llc-miss",
                                 "com.tovrin.orvex.spe.sve-empty",
                                 "com.tovrin.orvex.spe.sve-partial",
                                 "com.tovrin.orvex.spe.tlb-walk",
                             }));
  const fb::SPEMetricData* tlb = root->metrics()->LookupByKey("com.tovrin.orvex.spe.tlb-walk");
  ASSERT_NE(tlb, nullptr);
  EXPECT_EQ(tlb->name()->str(), "TLB walks");
  EXPECT_EQ(tlb->description()->str(), "Translation lookaside buffer walks");
  EXPECT_EQ(tlb->longDescription()->str(), sim.profiler->getTlbWalkMetric().longDescription);
  std::vector<std::pair<uint64_t, uint64_t>> samples;
  for (const fb::SPEAddressSample* s : *tlb->samples()) samples.emplace_back(s->address(), s->count());
  EXPECT_EQ(samples, (std::vector<std::pair<uint64_t, uint64_t>>{
                         {0x1000, 3}, {0x5000, 1}, {0x7000, 1}, {0x9000, 2}}));
  // A metric with no samples has its strings and an empty vector.
  const fb::SPEMetricData* sve = root->metrics()->LookupByKey("com.tovrin.orvex.spe.sve-empty");
  ASSERT_NE(sve, nullptr);
  ASSERT_NE(sve->samples(), nullptr);
  EXPECT_EQ(sve->samples()->size(), 0u);
  EXPECT_EQ(sve->name()->str(), "SVE empty predicates");
  // Serialising does not reset the counts.
  EXPECT_EQ(sim.profiler->getTlbWalkMetric().addressCounts.size(), 4u);
}

TEST(SerialiseTest, OnlyEnabledMetricsAndTimingShare) {
  SimProfiler sim({{"ORVEX_SAMPLER_SPE_HW_FILTER", "mispredict"}}, false, true);
  ASSERT_TRUE(sim.ready()) << sim.error;
  feedSamples(sim);
  flatbuffers::FlatBufferBuilder builder;
  const fb::SPEResults* root = finishAndVerify(*sim.profiler, builder);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(metricIds(root), std::vector<std::string>{"com.tovrin.orvex.spe.branch-mispredict"});
  EXPECT_EQ(root->metrics()->Get(0)->samples()->size(), 4u);
  EXPECT_EQ(root->settings()->samplingInterval(), 2048u);
  // Timing on: a share of the (still running) runtime is written.
  EXPECT_TRUE(hasField(root->settings(), fb::SPESettings::VT_PROCESSINGPERCENT));
  EXPECT_GT(root->settings()->processingPercent(), 0.0f);
}

// A profiler whose set-up failed has no metric enabled: settings and an empty vector.
TEST(SerialiseTest, NoMetricEnabled) {
  simhost::SimHost host;
  host.removePmu();
  std::string error;
  simhost::FdCapture quiet(2);
  SPEProfiler profiler(true, false, false, "", 0, &error);
  quiet.release();
  ASSERT_FALSE(profiler.isInitialised());
  flatbuffers::FlatBufferBuilder builder;
  const fb::SPEResults* root = finishAndVerify(profiler, builder);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->settings(), nullptr);
  EXPECT_TRUE(root->settings()->excludeKernel());
  ASSERT_NE(root->metrics(), nullptr);
  EXPECT_EQ(root->metrics()->size(), 0u);
  // No CPU, nothing announced: the completeness table with no CPU entry.
  ASSERT_NE(root->completeness(), nullptr);
  EXPECT_EQ(root->completeness()->auxBytesAnnounced(), 0u);
  ASSERT_NE(root->completeness()->cpus(), nullptr);
  EXPECT_EQ(root->completeness()->cpus()->size(), 0u);
  // No load or store: the three tables, empty.
  ASSERT_NE(root->loadLatency(), nullptr);
  EXPECT_EQ(root->loadLatency()->size(), 0u);
  ASSERT_NE(root->storeLatency(), nullptr);
  EXPECT_EQ(root->storeLatency()->size(), 0u);
  ASSERT_NE(root->loadDataSources(), nullptr);
  EXPECT_EQ(root->loadDataSources()->size(), 0u);
}

// The buffer written to a file is what flatc decodes with the schema.
TEST(SerialiseTest, FlatcDecodesTheFile) {
  SimProfiler sim(Settings{{"ORVEX_SAMPLER_SPE_HW_FILTER", "tlb-walk"}});
  ASSERT_TRUE(sim.ready()) << sim.error;
  feedSamples(sim);
  flatbuffers::FlatBufferBuilder builder;
  ASSERT_NE(finishAndVerify(*sim.profiler, builder), nullptr);

  char directory[] = "/tmp/vespora-results-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string dir = directory;
  {
    std::ofstream out(dir + "/results.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  }
  const std::string command = std::string(VESPORA_FLATC) + " --json --strict-json --raw-binary -o " +
                              dir + " " + VESPORA_SOURCE_DIR + "/spe/speresults.fbs -- " + dir +
                              "/results.bin 2>&1";
  const int status = system(command.c_str());
  std::ifstream in(dir + "/results.json");
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)system(("rm -rf " + dir).c_str());
  ASSERT_EQ(status, 0) << command;
  EXPECT_NE(json.find("\"id\": \"com.tovrin.orvex.spe.tlb-walk\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"samplingInterval\": 2048"), std::string::npos) << json;
  // 0x1000 seen three times, first in address order.
  const size_t first = json.find("\"address\": 4096");
  ASSERT_NE(first, std::string::npos) << json;
  EXPECT_NE(json.find("\"count\": 3", first), std::string::npos) << json;
  EXPECT_LT(first, json.find("\"address\": 36864")) << json;
}

// Decodes the finished buffer with flatc under the given schema text; *json gets the JSON
// without blanks and line breaks, or flatc's output when it fails.
bool decodeWithSchema(const char* schemaText, const flatbuffers::FlatBufferBuilder& builder,
                      std::string* json) {
  char directory[] = "/tmp/vespora-published-XXXXXX";
  if (mkdtemp(directory) == nullptr) return false;
  const std::string dir = directory;
  {
    std::ofstream schema(dir + "/published.fbs");
    schema << schemaText;
    std::ofstream out(dir + "/results.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  }
  const std::string command = std::string(VESPORA_FLATC) +
                              " --json --strict-json --defaults-json --raw-binary -o " + dir +
                              " " + dir + "/published.fbs -- " + dir + "/results.bin > " + dir +
                              "/flatc.log 2>&1";
  const int status = system(command.c_str());
  std::ifstream in(dir + (status == 0 ? "/results.json" : "/flatc.log"));
  json->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  (void)system(("rm -rf " + dir).c_str());
  if (status != 0) return false;
  json->erase(std::remove_if(json->begin(), json->end(),
                             [](char c) { return c == ' ' || c == '\n'; }),
              json->end());
  return true;
}

// The operation and latency filters in the settings, read back and as flatc decodes them with
// the installed schema.
TEST(SerialiseTest, FiltersInTheSettings) {
  SimProfiler sim(Settings{{"ORVEX_SAMPLER_SPE_OPERATION_FILTER", "branch,load"},
                           {"ORVEX_SAMPLER_SPE_MIN_LATENCY", "300"}});
  ASSERT_TRUE(sim.ready()) << sim.error;
  flatbuffers::FlatBufferBuilder builder;
  const fb::SPEResults* root = finishAndVerify(*sim.profiler, builder);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->settings(), nullptr);
  EXPECT_EQ(root->settings()->operationFilter(), 5u);
  EXPECT_EQ(root->settings()->minLatency(), 300u);

  std::ifstream schemaFile(std::string(VESPORA_SOURCE_DIR) + "/spe/speresults.fbs");
  const std::string schema((std::istreambuf_iterator<char>(schemaFile)),
                           std::istreambuf_iterator<char>());
  std::string json;
  ASSERT_TRUE(decodeWithSchema(schema.c_str(), builder, &json)) << json;
  EXPECT_NE(json.find("\"operationFilter\":5,\"minLatency\":300"), std::string::npos) << json;
}

// The field table as first published, written here apart from the module's schema: a buffer
// whose field ids or types drifted decodes to other values under it, and a reader built from
// it (one that knows nothing of the completeness figures) still reads today's buffers.
const char kPublishedSchema[] = R"(
namespace published;
struct AddressSample { address: ulong; count: ulong; }
table Settings {
  excludeKernel: bool (id: 0);
  excludeHv: bool (id: 1);
  pageSize: int (id: 2);
  perfBufferPages: int (id: 3);
  auxBufferPages: int (id: 4);
  samplingInterval: ulong (id: 5);
  cpuCount: int (id: 6);
  processingPercent: float (id: 7);
}
table MetricData {
  id: string (key, id: 0);
  name: string (id: 1);
  description: string (id: 2);
  longDescription: string (id: 3);
  samples: [AddressSample] (id: 4);
}
table Results {
  settings: Settings (id: 0);
  metrics: [MetricData] (id: 1);
}
root_type Results;
)";

// Every field holds a value no other field of its type holds (kernel excluded, hypervisor not;
// page size, ring pages, AUX pages and CPU count all different), so a swapped field id reads
// back as a wrong value.
TEST(SerialiseTest, ReadBackWithThePublishedFieldTable) {
  const int cpuCount = get_nprocs();
  const int perfPages = cpuCount == 5 ? 9 : 5;
  const int auxPages = cpuCount == 16 ? 32 : 16;
  simhost::SimHost host;
  simhost::ScopedEnvironment environment;
  environment.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", std::to_string(perfPages));
  environment.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(auxPages));
  environment.set("ORVEX_SAMPLER_SPE_INTERVAL", "123457");
  environment.set("ORVEX_SAMPLER_SPE_HW_FILTER", "tlb-walk");
  host.setRingPages(perfPages);
  std::string error;
  simhost::FdCapture quiet(2);
  SPEProfiler profiler(true, false, false, "", currentThreadId(), &error, true, CLOCK_MONOTONIC);
  quiet.release();
  ASSERT_TRUE(profiler.isInitialised()) << error;
  ASSERT_EQ(profiler.getCpuCount(), cpuCount);
  ASSERT_TRUE(profiler.start(&error)) << error;
  simhost::CpuMemory memory = host.mapEvent(profiler.getCpuProfilers().front().fd());
  ASSERT_TRUE(memory.isMapped());
  std::vector<uint8_t> region;
  // Addresses beyond 32 bits: a narrowed address field cannot hold them.
  for (uint64_t address : {0xaaaad0409000, 0xaaaad0401000, 0xaaaad0401000, 0xaaaad0401000}) {
    const auto record = bytes({pc(address), events({5}), end()});
    region.insert(region.end(), record.begin(), record.end());
  }
  std::memcpy(memory.aux(), region.data(), region.size());
  sim::PerfRingWriter ring(memory.metadata());
  ring.auxRecord(region.size(), region.size(), 0);
  ring.publish();
  profiler.poll();
  profiler.stop();
  flatbuffers::FlatBufferBuilder builder;
  profiler.serialiseResults(builder);

  // The buffer now ends with the completeness table, which this reader does not know.
  ASSERT_NE(fb::GetSPEResults(builder.GetBufferPointer())->completeness(), nullptr);
  std::string json;
  ASSERT_TRUE(decodeWithSchema(kPublishedSchema, builder, &json)) << json;
  EXPECT_EQ(json.find("completeness"), std::string::npos) << json;

  const std::string page = std::to_string(profiler.getPageSize());
  const std::string cpus = std::to_string(profiler.getCpuCount());
  for (const std::string& field :
       {std::string("\"excludeKernel\":true,"), std::string("\"excludeHv\":false,"),
        "\"pageSize\":" + page + ",", "\"perfBufferPages\":" + std::to_string(perfPages) + ",",
        "\"auxBufferPages\":" + std::to_string(auxPages) + ",",
        std::string("\"samplingInterval\":123457,"),
        "\"cpuCount\":" + cpus + ",",
        std::string("\"metrics\":[{\"id\":\"com.tovrin.orvex.spe.tlb-walk\",\"name\":\"TLBwalks\","
                    "\"description\":\"Translationlookasidebufferwalks\",\"longDescription\":"),
        std::string("\"samples\":[{\"address\":187650615021568,\"count\":3},{\"address\":187650615054336,"
                    "\"count\":1}]")}) {
    EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
  }
  // Timing was on: a share of the runtime, as a float between 0 and 100.
  const size_t share = json.find("\"processingPercent\":");
  ASSERT_NE(share, std::string::npos) << json;
  const double percent = std::strtod(json.c_str() + share + 20, nullptr);
  EXPECT_GT(percent, 0.0) << json;
  EXPECT_LE(percent, 100.0) << json;
}

// ---------------------------------------------------------------- completeness

// The completeness tables as published, appended to the first table: ids are fixed.
static_assert(fb::SPEResults::VT_COMPLETENESS == 4 + 2 * 2, "completeness is field 2");
static_assert(fb::SPECompleteness::VT_AUXBYTESANNOUNCED == 4 + 2 * 0 &&
                  fb::SPECompleteness::VT_AUXBYTESFLAGGED == 4 + 2 * 1 &&
                  fb::SPECompleteness::VT_AUXBYTESOVERWRITTEN == 4 + 2 * 2 &&
                  fb::SPECompleteness::VT_AUXBYTESMISSEDRINGFULL == 4 + 2 * 3 &&
                  fb::SPECompleteness::VT_AUXREGIONSATTEMPTED == 4 + 2 * 4 &&
                  fb::SPECompleteness::VT_AUXREGIONSFAILED == 4 + 2 * 5 &&
                  fb::SPECompleteness::VT_CPUS == 4 + 2 * 6,
              "SPECompleteness ids");
static_assert(fb::SPECpuCompleteness::VT_CPU == 4 + 2 * 0 &&
                  fb::SPECpuCompleteness::VT_AUXRECORDSFLAGGED == 4 + 2 * 1 &&
                  fb::SPECpuCompleteness::VT_AUXBYTESFLAGGED == 4 + 2 * 2 &&
                  fb::SPECpuCompleteness::VT_AUXRECORDSMISSED == 4 + 2 * 3 &&
                  fb::SPECpuCompleteness::VT_AUXBYTESMISSED == 4 + 2 * 4 &&
                  fb::SPECpuCompleteness::VT_AUXRECORDSOVERWRITTEN == 4 + 2 * 5 &&
                  fb::SPECpuCompleteness::VT_AUXBYTESOVERWRITTEN == 4 + 2 * 6 &&
                  fb::SPECpuCompleteness::VT_AUXRECORDSMISSEDRINGFULL == 4 + 2 * 7 &&
                  fb::SPECpuCompleteness::VT_AUXBYTESMISSEDRINGFULL == 4 + 2 * 8 &&
                  fb::SPECpuCompleteness::VT_AUXRECORDSFAILED == 4 + 2 * 9 &&
                  fb::SPECpuCompleteness::VT_AUXTRUNCATEDRECORDS == 4 + 2 * 10 &&
                  fb::SPECpuCompleteness::VT_AUXCOLLISIONRECORDS == 4 + 2 * 11 &&
                  fb::SPECpuCompleteness::VT_LOSTRECORDS == 4 + 2 * 12,
              "SPECpuCompleteness ids");

// Three drains on the first CPU, written as the kernel would, each region a different length:
//  1. A [16 KiB, 64 KiB) then B [0, 20 KiB): 20 KiB written after A's end come round onto it.
//  2. C [20 KiB, +2 KiB) with TRUNCATED, PERF_RECORD_LOST, D (+1 KiB) with COLLISION: C lies
//     before the hole the dropped records left.
//  3. E, F, G of 512, 256 and 128 bytes: all intact.
// Read intact: B, D, E, F, G (22400 bytes); overwritten: A (49152); ring full: C (2048).
void lossySession(SimProfiler& sim) {
  PerfRingWriter ring(sim.memory.metadata());
  const uint32_t cpu = uint32_t(sim.cpu());
  auto drain = [&] {
    ring.publish();
    sim.profiler->poll();
  };
  ring.auxRecord(65536, 49152, PERF_AUX_FLAG_OVERWRITE, cpu);
  ring.auxRecord(20480, 20480, PERF_AUX_FLAG_OVERWRITE, cpu);
  drain();
  ring.auxRecord(22528, 2048, PERF_AUX_FLAG_OVERWRITE | PERF_AUX_FLAG_TRUNCATED, cpu);
  ring.record(PERF_RECORD_LOST, 40);
  ring.auxRecord(23552, 1024, PERF_AUX_FLAG_OVERWRITE | PERF_AUX_FLAG_COLLISION, cpu);
  drain();
  ring.auxRecord(24064, 512, PERF_AUX_FLAG_OVERWRITE, cpu);
  ring.auxRecord(24320, 256, PERF_AUX_FLAG_OVERWRITE, cpu);
  ring.auxRecord(24448, 128, PERF_AUX_FLAG_OVERWRITE, cpu);
  drain();
}

// The figures of every CPU and the totals, read back through the generated accessors: the
// first CPU's as the drains above lost them, the other CPUs' all zero.
TEST(SerialiseTest, CompletenessFiguresRoundTrip) {
  SimProfiler sim;
  ASSERT_TRUE(sim.ready()) << sim.error;
  ASSERT_EQ(sim.memory.auxBytes(), 65536u);
  lossySession(sim);
  const PerfRingStats stats = sim.profiler->getCpuProfilers().front().statistics();
  ASSERT_EQ(stats.auxBytesFlagged, 22400u);
  ASSERT_EQ(stats.auxBytesOverwritten, 49152u);
  ASSERT_EQ(stats.auxBytesMissedRingFull, 2048u);

  flatbuffers::FlatBufferBuilder builder;
  const fb::SPEResults* root = finishAndVerify(*sim.profiler, builder);
  ASSERT_NE(root, nullptr);
  const fb::SPECompleteness* completeness = root->completeness();
  ASSERT_NE(completeness, nullptr);
  EXPECT_EQ(completeness->auxBytesAnnounced(), 22400u + 49152u + 2048u);
  EXPECT_EQ(completeness->auxBytesFlagged(), 22400u);
  EXPECT_EQ(completeness->auxBytesOverwritten(), 49152u);
  EXPECT_EQ(completeness->auxBytesMissedRingFull(), 2048u);
  // Regions of zero bytes are not parsed; none failed.
  EXPECT_EQ(completeness->auxRegionsAttempted(), sim.profiler->getAuxRegionsAttempted());
  EXPECT_EQ(completeness->auxRegionsFailed(), 0u);
  ASSERT_NE(completeness->cpus(), nullptr);
  ASSERT_EQ(completeness->cpus()->size(), sim.profiler->getCpuCount());
  const fb::SPECpuCompleteness* first = completeness->cpus()->Get(0);
  EXPECT_EQ(first->cpu(), sim.cpu());
  const std::vector<uint64_t> figures = {
      first->auxRecordsFlagged(),     first->auxBytesFlagged(),
      first->auxRecordsMissed(),      first->auxBytesMissed(),
      first->auxRecordsOverwritten(), first->auxBytesOverwritten(),
      first->auxRecordsMissedRingFull(), first->auxBytesMissedRingFull(),
      first->auxRecordsFailed(),      first->auxTruncatedRecords(),
      first->auxCollisionRecords(),   first->lostRecords()};
  EXPECT_EQ(figures, (std::vector<uint64_t>{5, 22400, 2, 49152 + 2048, 1, 49152, 1, 2048, 0, 1,
                                            1, 1}));
  for (size_t i = 1; i < completeness->cpus()->size(); ++i) {
    const fb::SPECpuCompleteness* other = completeness->cpus()->Get(i);
    EXPECT_EQ(other->cpu(), sim.profiler->getCpuProfilers()[i].cpu());
    EXPECT_EQ(other->auxBytesFlagged() + other->auxBytesMissed(), 0u) << "cpu " << other->cpu();
  }
}

// Today's schema as published, written apart from the module's: the figures decode by name.
const char kPublishedCompletenessSchema[] = R"(
namespace published;
table Settings {}
table MetricData { id: string (key, id: 0); }
table CpuCompleteness {
  cpu: int (id: 0);
  auxRecordsFlagged: ulong (id: 1);
  auxBytesFlagged: ulong (id: 2);
  auxRecordsMissed: ulong (id: 3);
  auxBytesMissed: ulong (id: 4);
  auxRecordsOverwritten: ulong (id: 5);
  auxBytesOverwritten: ulong (id: 6);
  auxRecordsMissedRingFull: ulong (id: 7);
  auxBytesMissedRingFull: ulong (id: 8);
  auxRecordsFailed: ulong (id: 9);
  auxTruncatedRecords: ulong (id: 10);
  auxCollisionRecords: ulong (id: 11);
  lostRecords: ulong (id: 12);
}
table Completeness {
  auxBytesAnnounced: ulong (id: 0);
  auxBytesFlagged: ulong (id: 1);
  auxBytesOverwritten: ulong (id: 2);
  auxBytesMissedRingFull: ulong (id: 3);
  auxRegionsAttempted: ulong (id: 4);
  auxRegionsFailed: ulong (id: 5);
  cpus: [CpuCompleteness] (id: 6);
}
table Results {
  settings: Settings (id: 0);
  metrics: [MetricData] (id: 1);
  completeness: Completeness (id: 2);
}
root_type Results;
)";

TEST(SerialiseTest, CompletenessReadBackWithThePublishedFieldTable) {
  SimProfiler sim;
  ASSERT_TRUE(sim.ready()) << sim.error;
  lossySession(sim);
  flatbuffers::FlatBufferBuilder builder;
  ASSERT_NE(finishAndVerify(*sim.profiler, builder), nullptr);
  std::string json;
  ASSERT_TRUE(decodeWithSchema(kPublishedCompletenessSchema, builder, &json)) << json;
  EXPECT_NE(json.find("\"completeness\":{\"auxBytesAnnounced\":73600,\"auxBytesFlagged\":22400,"
                      "\"auxBytesOverwritten\":49152,\"auxBytesMissedRingFull\":2048,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"cpus\":[{\"cpu\":" + std::to_string(sim.cpu()) +
                      ",\"auxRecordsFlagged\":5,\"auxBytesFlagged\":22400,\"auxRecordsMissed\":2,"
                      "\"auxBytesMissed\":51200,\"auxRecordsOverwritten\":1,"
                      "\"auxBytesOverwritten\":49152,\"auxRecordsMissedRingFull\":1,"
                      "\"auxBytesMissedRingFull\":2048,\"auxRecordsFailed\":0,"
                      "\"auxTruncatedRecords\":1,\"auxCollisionRecords\":1,\"lostRecords\":1}"),
            std::string::npos)
      << json;
}

// ---------------------------------------------------------------- latency and data sources

static_assert(fb::SPEResults::VT_LOADLATENCY == 4 + 2 * 3 &&
                  fb::SPEResults::VT_STORELATENCY == 4 + 2 * 4 &&
                  fb::SPEResults::VT_LOADDATASOURCES == 4 + 2 * 5,
              "the latency and data-source tables are fields 3 to 5");
static_assert(fb::SPEAddressLatency::VT_ADDRESS == 4 + 2 * 0 &&
                  fb::SPEAddressLatency::VT_SAMPLES == 4 + 2 * 1 &&
                  fb::SPEAddressLatency::VT_SAMPLESWITHLATENCY == 4 + 2 * 2 &&
                  fb::SPEAddressLatency::VT_TOTALLATENCYSUM == 4 + 2 * 3 &&
                  fb::SPEAddressLatency::VT_TOTALLATENCYMAX == 4 + 2 * 4 &&
                  fb::SPEAddressLatency::VT_ISSUELATENCYSUM == 4 + 2 * 5 &&
                  fb::SPEAddressLatency::VT_TRANSLATIONLATENCYSUM == 4 + 2 * 6,
              "SPEAddressLatency ids");
static_assert(fb::SPEDataSourceSample::VT_SOURCE == 4 + 2 * 0 &&
                  fb::SPEDataSourceSample::VT_ENCODING == 4 + 2 * 1 &&
                  fb::SPEDataSourceSample::VT_LEVEL == 4 + 2 * 2 &&
                  fb::SPEDataSourceSample::VT_COUNT == 4 + 2 * 3 &&
                  fb::SPEAddressDataSources::VT_ADDRESS == 4 + 2 * 0 &&
                  fb::SPEAddressDataSources::VT_SOURCES == 4 + 2 * 1,
              "data-source ids");

sim::LatencyMap latencyOf(const flatbuffers::Vector<flatbuffers::Offset<fb::SPEAddressLatency>>* v,
                          bool* ascending) {
  sim::LatencyMap map;
  uint64_t previous = 0;
  for (const fb::SPEAddressLatency* a : *v) {
    *ascending = *ascending && (map.empty() || a->address() > previous);
    previous = a->address();
    map[a->address()] = sim::Figures{a->samples(),         a->samplesWithLatency(),
                                     a->totalLatencySum(), a->totalLatencyMax(),
                                     a->issueLatencySum(), a->translationLatencySum()};
  }
  return map;
}

struct SourceRow {
  uint64_t address, source;
  fb::SPEDataSourceEncoding encoding;
  std::string level;  // "-": absent
  uint64_t count;
  bool operator==(const SourceRow& o) const {
    return address == o.address && source == o.source && encoding == o.encoding &&
           level == o.level && count == o.count;
  }
};
void PrintTo(const SourceRow& r, std::ostream* os) {
  *os << std::hex << r.address << "/" << r.source << std::dec << "/" << int(r.encoding) << "/"
      << r.level << "/" << r.count;
}

struct TablesCase {
  const char* name;
  const char* midr;
  fb::SPEDataSourceEncoding encoding;
  const char* levels[4];  // of the four sources in address and value order; "-": none
};
void PrintTo(const TablesCase& c, std::ostream* os) { *os << c.name; }

class LatencyTablesTest : public ::testing::TestWithParam<TablesCase> {};

// Each table holds exactly the profiler's figures, ascending by address, searchable by key;
// each data source with its value as written, its CPU's encoding and the level it names.
TEST_P(LatencyTablesTest, ExactAndAscending) {
  const TablesCase& c = GetParam();
  SimProfiler sim(Settings{}, false, false, c.midr);
  ASSERT_TRUE(sim.ready()) << sim.error;
  sim.announce(sim::memoryRegion());
  sim.profiler->poll();
  flatbuffers::FlatBufferBuilder builder;
  const fb::SPEResults* root = finishAndVerify(*sim.profiler, builder);
  ASSERT_NE(root, nullptr);

  ASSERT_NE(root->loadLatency(), nullptr);
  ASSERT_NE(root->storeLatency(), nullptr);
  bool ascending = true;
  EXPECT_EQ(latencyOf(root->loadLatency(), &ascending), sim::expectedLoadLatency());
  EXPECT_EQ(latencyOf(root->storeLatency(), &ascending), sim::expectedStoreLatency());
  EXPECT_TRUE(ascending);
  const fb::SPEAddressLatency* storeB = root->storeLatency()->LookupByKey(sim::kLoadStoreB);
  ASSERT_NE(storeB, nullptr);
  EXPECT_EQ(storeB->totalLatencyMax(), 65535u);

  ASSERT_NE(root->loadDataSources(), nullptr);
  std::vector<SourceRow> rows;
  uint64_t previous = 0;
  for (const fb::SPEAddressDataSources* a : *root->loadDataSources()) {
    EXPECT_TRUE(rows.empty() || a->address() > previous) << "ascending by address";
    previous = a->address();
    ASSERT_NE(a->sources(), nullptr);
    for (const fb::SPEDataSourceSample* s : *a->sources()) {
      rows.push_back(SourceRow{a->address(), s->source(), s->encoding(),
                               s->level() != nullptr ? s->level()->str() : "-", s->count()});
    }
  }
  const uint64_t A = sim::kLoadStoreA, B = sim::kLoadStoreB;
  EXPECT_EQ(rows, (std::vector<SourceRow>{{A, 0x8, c.encoding, c.levels[0], 1},
                                          {A, 0xe, c.encoding, c.levels[1], 1},
                                          {B, 0x0, c.encoding, c.levels[2], 1},
                                          {B, 0x3, c.encoding, c.levels[3], 1}}));
  EXPECT_NE(root->loadDataSources()->LookupByKey(B), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cores, LatencyTablesTest,
    ::testing::Values(TablesCase{"NeoverseN1", sim::kNeoverseN1Midr,
                                 fb::SPEDataSourceEncoding::NeoverseCommon,
                                 {"L2", "DRAM", "L1", "-"}},
                      TablesCase{"AmpereOne", sim::kAmpereOneMidr,
                                 fb::SPEDataSourceEncoding::AmpereOne,
                                 {"L1", "-", "local chip cache or device", "system cache"}},
                      TablesCase{"UnknownCore", sim::kCortexA72Midr,
                                 fb::SPEDataSourceEncoding::Unknown, {"-", "-", "-", "-"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Stock flatc decodes the new tables by name with the schema the package installs.
TEST(SerialiseTest, FlatcDecodesTheLatencyTablesWithTheInstalledSchema) {
  SimProfiler sim(Settings{}, false, false, sim::kNeoverseN1Midr);
  ASSERT_TRUE(sim.ready()) << sim.error;
  sim.announce(sim::memoryRegion());
  sim.profiler->poll();
  flatbuffers::FlatBufferBuilder builder;
  ASSERT_NE(finishAndVerify(*sim.profiler, builder), nullptr);
  std::ifstream schemaFile(std::string(VESPORA_SOURCE_DIR) + "/spe/speresults.fbs");
  const std::string schema((std::istreambuf_iterator<char>(schemaFile)),
                           std::istreambuf_iterator<char>());
  ASSERT_FALSE(schema.empty());
  std::string json;
  ASSERT_TRUE(decodeWithSchema(schema.c_str(), builder, &json)) << json;
  const std::string a = std::to_string(sim::kLoadStoreA);
  const std::string b = std::to_string(sim::kLoadStoreB);
  for (const std::string& part :
       {"\"loadLatency\":[{\"address\":" + a +
            ",\"samples\":2,\"samplesWithLatency\":2,\"totalLatencySum\":4135,"
            "\"totalLatencyMax\":4095,\"issueLatencySum\":13,\"translationLatencySum\":3}",
        "\"storeLatency\":[{\"address\":" + a +
            ",\"samples\":1,\"samplesWithLatency\":1,\"totalLatencySum\":20,"
            "\"totalLatencyMax\":20,\"issueLatencySum\":2,\"translationLatencySum\":1}",
        "\"loadDataSources\":[{\"address\":" + a +
            ",\"sources\":[{\"source\":8,\"encoding\":\"NeoverseCommon\",\"level\":\"L2\","
            "\"count\":1},{\"source\":14,\"encoding\":\"NeoverseCommon\",\"level\":\"DRAM\","
            "\"count\":1}]},{\"address\":" + b +
            ",\"sources\":[{\"source\":0,\"encoding\":\"NeoverseCommon\",\"level\":\"L1\","
            "\"count\":1},{\"source\":3,\"encoding\":\"NeoverseCommon\",\"count\":1}]}]"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
}

}  // namespace
}  // namespace vespora
