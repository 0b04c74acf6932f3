// The setting-name lookup and the pure parts of the sampler settings.
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spe/samplersettings.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

struct LookupCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string expectedName;
  const char* expectedValue;  // null: none defined
};

// Test names show the case, not its bytes.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

const LookupCase kLookupCases[] = {
    {"NoneDefined", {}, "ORVEX_SAMPLER_SPE_INTERVAL", nullptr},
    {"OnlyOrvex", {{"ORVEX_SAMPLER_SPE_INTERVAL", "7"}}, "ORVEX_SAMPLER_SPE_INTERVAL", "7"},
    {"QebBeforeOrvex",
     {{"QEB_SAMPLER_SPE_INTERVAL", "1"}, {"ORVEX_SAMPLER_SPE_INTERVAL", "4"}},
     "QEB_SAMPLER_SPE_INTERVAL", "1"},
    {"KylBeforeVespora",
     {{"KYL_SAMPLER_SPE_INTERVAL", "2"}, {"VESPORA_SAMPLER_SPE_INTERVAL", "3"}},
     "KYL_SAMPLER_SPE_INTERVAL", "2"},
    {"VesporaBeforeOrvex",
     {{"VESPORA_SAMPLER_SPE_INTERVAL", "3"}, {"ORVEX_SAMPLER_SPE_INTERVAL", "4"}},
     "VESPORA_SAMPLER_SPE_INTERVAL", "3"},
    {"EmptyValueIsPresent",
     {{"QEB_SAMPLER_SPE_INTERVAL", ""}, {"KYL_SAMPLER_SPE_INTERVAL", "2"}},
     "QEB_SAMPLER_SPE_INTERVAL", ""},
};

class SettingNameTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(SettingNameTest, FirstDefinedPrefixWins) {
  simhost::ScopedEnvironment environment;
  for (const auto& [name, value] : GetParam().environment) environment.set(name, value);
  EXPECT_EQ(samplerSettingName(kSamplingIntervalSetting), GetParam().expectedName);
  const char* value = samplerSettingValue(kSamplingIntervalSetting);
  if (GetParam().expectedValue == nullptr) {
    EXPECT_EQ(value, nullptr);
  } else {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, GetParam().expectedValue);
  }
}

INSTANTIATE_TEST_SUITE_P(Lookup, SettingNameTest, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BufferPagesTest, Validity) {
  for (int32_t pages : {2, 3, 5, 9, 17, 1025}) EXPECT_TRUE(isPerfBufferPagesValid(pages)) << pages;
  for (int32_t pages : {INT32_MIN, -1, 0, 1, 4, 6, 16}) EXPECT_FALSE(isPerfBufferPagesValid(pages)) << pages;
  for (int32_t pages : {1, 2, 4, 8, 1 << 30}) EXPECT_TRUE(isAuxBufferPagesValid(pages)) << pages;
  for (int32_t pages : {INT32_MIN, -4, 0, 3, 6}) EXPECT_FALSE(isAuxBufferPagesValid(pages)) << pages;
  // The largest counts whose byte size is still a signed 32-bit value.
  EXPECT_EQ(maxPerfBufferPages(4096), 262145);
  EXPECT_EQ(maxAuxBufferPages(4096), 262144);
  EXPECT_EQ(maxPerfBufferPages(65536), 16385);
  EXPECT_EQ(maxAuxBufferPages(65536), 16384);
}

struct BudgetCase {
  const char* name;
  int32_t limitKiB, pageSize, onlineCpus, perfBufferPages;
  int32_t auxPages;
};

void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }

const BudgetCase kBudgetCases[] = {
    // 129 pages of budget, 12 for the rings, 117 left: 29 per CPU, so 16.
    {"Default4KiB4Cpus", 516, 4096, 4, 3, 16},
    {"Default4KiB2Cpus", 516, 4096, 2, 3, 32},
    {"NoBudgetSmallPages", 0, 4096, 4, 3, 16},
    {"SmallPagesMinimum", 100, 4096, 8, 3, 16},
    {"NoBudget64KiBPages", 0, 65536, 4, 3, 2},
    {"Default64KiBPages", 516, 65536, 1, 3, 4},
    {"LeftoverBelowCpuCount", 64, 4096, 15, 1, 16},
    {"LargeBudget", 1 << 20, 4096, 4, 3, 32768},
    {"BudgetCappedAt32BitBytes", INT32_MAX, 4096, 1, 3, 262144},
    {"NegativeBudgetCapped", -1, 4096, 2, 3, 262144},
};

class AuxBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(AuxBudgetTest, SizesFromBudget) {
  const BudgetCase& c = GetParam();
  EXPECT_EQ(auxBufferPagesFromBudget(c.limitKiB, c.pageSize, c.onlineCpus, c.perfBufferPages),
            c.auxPages);
}

INSTANTIATE_TEST_SUITE_P(Aux, AuxBudgetTest, ::testing::ValuesIn(kBudgetCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct IntervalCase {
  const char* name;
  const char* setting;
  time_t seconds;
  long nanoseconds;
};

void PrintTo(const IntervalCase& c, std::ostream* out) { *out << c.name; }

const IntervalCase kIntervalCases[] = {
    {"Unset", nullptr, 0, 100000000},  {"Zero", "0", 0, 1000000},
    {"Negative", "-5", 0, 1000000},    {"NoDigits", "soon", 0, 1000000},
    {"OneSecond", "1000", 1, 0},       {"Rounding", "2500", 2, 500000000},
    {"Empty", "", 0, 1000000},         {"Large", "2147483647", 2147483, 647000000},
};

class ProcessingIntervalTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ProcessingIntervalTest, MillisecondsToPeriod) {
  const timespec period = processingIntervalFromSetting(GetParam().setting);
  EXPECT_EQ(period.tv_sec, GetParam().seconds);
  EXPECT_EQ(period.tv_nsec, GetParam().nanoseconds);
}

INSTANTIATE_TEST_SUITE_P(Interval, ProcessingIntervalTest, ::testing::ValuesIn(kIntervalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vespora
