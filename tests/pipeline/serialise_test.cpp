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
#include "tests/pipeline/simprofiler.h"

namespace vespora {
namespace {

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

// The published field table, written here apart from the module's schema: a buffer whose
// field ids or types drifted decodes to other values under it.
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

  char directory[] = "/tmp/vespora-published-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string dir = directory;
  {
    std::ofstream schema(dir + "/published.fbs");
    schema << kPublishedSchema;
    std::ofstream out(dir + "/results.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  }
  const std::string command = std::string(VESPORA_FLATC) +
                              " --json --strict-json --defaults-json --raw-binary -o " + dir +
                              " " + dir + "/published.fbs -- " + dir + "/results.bin 2>&1";
  const int status = system(command.c_str());
  std::ifstream in(dir + "/results.json");
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)system(("rm -rf " + dir).c_str());
  ASSERT_EQ(status, 0) << command;
  json.erase(std::remove_if(json.begin(), json.end(), [](char c) { return c == ' ' || c == '\n'; }),
             json.end());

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

}  // namespace
}  // namespace vespora
