/*
 * Compares each metric definition with a hand-written table of expected texts and checks that a
 * metric starts out with no counted samples. The table and kSPEMetricDefinitions are read with the
 * same index, so their order has to match. Each row becomes its own named test case. Two further
 * tests stand outside the table: one looks for the environment variable's name in a description,
 * the other builds a metric from plain strings and counts samples in it.
 */
#include <string>

#include <gtest/gtest.h>

#include "spe/spemetric.h"

namespace vespora {
namespace {

struct MetricCase {
  // Compared by address, so a row has to point at the very object listed in kSPEMetricDefinitions;
  // an equal copy would not match.
  const SPEMetricDefinition* definition;
  const char* id;
  const char* name;
  const char* description;
  const char* longDescription;
};

// Identifiers are stored with the results and must never change, misspelling included.
const MetricCase kMetricCases[] = {
    {&kLlcMissMetric, "com.tovrin.orvex.spe.llc-miss", "LLC miss", "Last level cache misses",
     "Instructions that caused an access to at least the last level cache but is not "
     "completed by the last level cache. That is, load operations that do not return data "
     "from the last level cache or store operations that do not update the last level "
     "cache."},
    {&kL1dRefillMetric, "com.tovrin.orvex.spe.l1d-refills", "L1D refills",
     "Level 1 data cache refills",
     "Load/store operations that caused a refill of at least the first level of data or "
     "unified cache. This includes each data memory access that caused a refill from "
     "outside the cache. It excludes accesses that did not cause a new cache refill but "
     "are satisfied from refilling data of a previous miss."},
    {&kBranchMispredictMetric, "com.tovrin.orvex.spe.branch-mispredict", "Branch mispredicts",
     "Branch mispredicts",
     "Branch instructions that caused a correction to the predicted program flow."},
    {&kTlbWalkMetric, "com.tovrin.orvex.spe.tlb-walk", "TLB walks",
     "Translation lookaside buffer walks",
     "Load/store operations that caused a refill of data or unified TLB, involving at "
     "least one translation table walk access. This includes each complete or partial "
     "translation table walk that caused an access to memory, including to data or "
     "translation table walk caches."},
    {&kIssuedMetric, "com.tovrin.orvex.spe.issued-instuctions", "Issued instructions",
     "Any issued instructions",
     "Any issued instruction that passed the SPE hardware filter (if any was set). Enabled"
     " by defining the environment variable ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED, typically "
     "only used when debugging the SPE feature."},
    {&kSvePartialMetric, "com.tovrin.orvex.spe.sve-partial", "SVE partial predicates",
     "SVE partial predicates",
     "Predicated SVE operations that executed with at least one inactive element"},
    {&kSveEmptyMetric, "com.tovrin.orvex.spe.sve-empty", "SVE empty predicates",
     "SVE empty predicates",
     "Predicated SVE operations that executed with all elements inactive"},
};

// The parameter is an index into kMetricCases and, at the same time, into kSPEMetricDefinitions.
class MetricDefinitionTest : public ::testing::TestWithParam<int> {};

TEST_P(MetricDefinitionTest, TextsAndInitialCounts) {
  const MetricCase& c = kMetricCases[GetParam()];
  // Pins the order of the definitions as well: swapping two entries in only one of the arrays
  // fails both of their cases.
  EXPECT_EQ(kSPEMetricDefinitions[GetParam()], c.definition);
  const SPEMetric metric(*c.definition);
  EXPECT_EQ(metric.id, c.id);
  EXPECT_EQ(metric.name, c.name);
  EXPECT_EQ(metric.description, c.description);
  EXPECT_EQ(metric.longDescription, c.longDescription);
  EXPECT_FALSE(metric.longDescription.empty());
  EXPECT_TRUE(metric.addressCounts.empty());
  // A single bucket together with an empty map shows that construction has not grown the table
  // ahead of the first sample.
  EXPECT_EQ(metric.addressCounts.bucket_count(), 1u);
  EXPECT_EQ(metric.addressCounts.max_load_factor(), 1.0f);
}

// The half-open range follows the table size, so seven rows give indices 0 to 6 and a new row is
// tested without a change here.
INSTANTIATE_TEST_SUITE_P(Definitions, MetricDefinitionTest,
                         ::testing::Range(0, int(std::size(kMetricCases))),
                         [](const auto& info) {
                           std::string name = kMetricCases[info.param].name;
                           // GoogleTest accepts only letters, digits and underscores here and
                           // requires unique names, so "LLC miss" becomes "LLC_miss". Metric names
                           // that differ only in punctuation would collide.
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for negative char
                             // values other than EOF.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Spells the variable out independently of the table, so a rename made in both the definition and
// its row still fails here.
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
