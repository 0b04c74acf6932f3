// A reader built from the results schema as first published (its generated header, nothing of
// today's schema) reads the buffers the module writes now, with the completeness, latency and
// data-source tables appended.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "spe/speprofiler.h"
#include "tests/pipeline/memoryregion.h"
#include "tests/pipeline/simprofiler.h"
#include "tests/pipeline/speresults_first_generated.h"

namespace vespora {
namespace {

namespace first = firstresults;
using sim::Settings;
using sim::SimProfiler;
using Counts = std::map<uint64_t, uint64_t>;

Counts samplesOf(const first::SPEMetricData* metric) {
  Counts counts;
  for (const first::SPEAddressSample* s : *metric->samples()) counts[s->address()] = s->count();
  return counts;
}

TEST(SerialiseFirstReaderTest, ReadsTodaysBuffer) {
  SimProfiler sim(Settings{{"ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", ""},
                           {"ORVEX_SAMPLER_SPE_INTERVAL", "123457"}},
                  false, false, sim::kNeoverseN1Midr);
  ASSERT_TRUE(sim.ready()) << sim.error;
  sim.announce(sim::memoryRegion());
  sim.profiler->poll();
  ASSERT_FALSE(sim.profiler->getLoadLatencyCounts().empty());
  flatbuffers::FlatBufferBuilder builder;
  sim.profiler->serialiseResults(builder);

  flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
  ASSERT_TRUE(first::VerifySPEResultsBuffer(verifier));
  const first::SPEResults* root = first::GetSPEResults(builder.GetBufferPointer());
  const first::SPESettings* settings = root->settings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->pageSize(), sim.profiler->getPageSize());
  EXPECT_EQ(settings->perfBufferPages(), sim.profiler->getPerfBufferPages());
  EXPECT_EQ(settings->auxBufferPages(), SimProfiler::kAuxPages);
  EXPECT_EQ(settings->samplingInterval(), 123457u);
  EXPECT_EQ(settings->cpuCount(), int(sim.profiler->getCpuCount()));

  ASSERT_NE(root->metrics(), nullptr);
  ASSERT_EQ(root->metrics()->size(), 7u);
  const uint64_t A = sim::kLoadStoreA, B = sim::kLoadStoreB, C = sim::kOtherC;
  const struct {
    const char* id;
    Counts samples;
  } expected[] = {
      {"com.tovrin.orvex.spe.issued-instuctions", {{A, 3}, {B, 3}, {C, 2}}},
      {"com.tovrin.orvex.spe.llc-miss", {{A, 1}}},
      {"com.tovrin.orvex.spe.l1d-refills", {{A, 1}}},
      {"com.tovrin.orvex.spe.branch-mispredict", {{C, 1}}},
      {"com.tovrin.orvex.spe.tlb-walk", {}},
  };
  for (const auto& metric : expected) {
    const first::SPEMetricData* data = root->metrics()->LookupByKey(metric.id);
    ASSERT_NE(data, nullptr) << metric.id;
    EXPECT_EQ(samplesOf(data), metric.samples) << metric.id;
  }
}

}  // namespace
}  // namespace vespora
