#include <string>

#include <gtest/gtest.h>

#include "spe/spemetric.h"

namespace vespora {
namespace {

struct MetricCase {
  const SPEMetricDefinition* definition;
  const char* id;
  const char* name;
  const char* description;
};

// Identifiers are stored with the results and must never change, misspelling included.
const MetricCase kMetricCases[] = {
    {&kLlcMissMetric, "com.tovrin.orvex.spe.llc-miss", "LLC miss", "Last level cache misses"},
    {&kL1dRefillMetric, "com.tovrin.orvex.spe.l1d-refills", "L1D refills",
     "Level 1 data cache refills"},
    {&kBranchMispredictMetric, "com.tovrin.orvex.spe.branch-mispredict", "Branch mispredicts",
     "Branch mispredicts"},
    {&kTlbWalkMetric, "com.tovrin.orvex.spe.tlb-walk", "TLB walks",
     "Translation lookaside buffer walks"},
    {&kIssuedMetric, "com.tovrin.orvex.spe.issued-instuctions", "Issued instructions",
     "Any issued instructions"},
    {&kSvePartialMetric, "com.tovrin.orvex.spe.sve-partial", "SVE partial predicates",
     "SVE partial predicates"},
    {&kSveEmptyMetric, "com.tovrin.orvex.spe.sve-empty", "SVE empty predicates",
     "SVE empty predicates"},
};

class MetricDefinitionTest : public ::testing::TestWithParam<int> {};

TEST_P(MetricDefinitionTest, TextsAndInitialCounts) {
  const MetricCase& c = kMetricCases[GetParam()];
  EXPECT_EQ(kSPEMetricDefinitions[GetParam()], c.definition);
  const SPEMetric metric(*c.definition);
  EXPECT_EQ(metric.id, c.id);
  EXPECT_EQ(metric.name, c.name);
  EXPECT_EQ(metric.description, c.description);
  EXPECT_EQ(metric.longDescription, c.definition->longDescription);
  EXPECT_FALSE(metric.longDescription.empty());
  EXPECT_TRUE(metric.addressCounts.empty());
  EXPECT_EQ(metric.addressCounts.bucket_count(), 1u);
  EXPECT_EQ(metric.addressCounts.max_load_factor(), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Definitions, MetricDefinitionTest,
                         ::testing::Range(0, int(std::size(kMetricCases))),
                         [](const auto& info) {
                           std::string name = kMetricCases[info.param].name;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(SPEMetricTest, IssuedDescriptionNamesTheOrvexVariable) {
  EXPECT_NE(std::string(kIssuedMetric.longDescription).find("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED"),
            std::string::npos);
}

TEST(SPEMetricTest, ConstructedFromTextsCountsSamples) {
  SPEMetric metric("id", "name", "description", "long");
  EXPECT_EQ(metric.id, "id");
  EXPECT_EQ(metric.longDescription, "long");
  metric.addressCounts.countSample(0x10);
  metric.addressCounts.countSample(0x10);
  EXPECT_EQ(metric.addressCounts.at(0x10), 2u);
}

}  // namespace
}  // namespace vespora
