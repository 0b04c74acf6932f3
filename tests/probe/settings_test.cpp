// The setting-name lookup and the pure parts of the sampler settings.
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spe/bufferbudget.h"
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

// Default sizes from the kernel's allowance: perf_event_mlock_kb pages for each online CPU,
// charged a ring's data pages plus its metadata page and an AUX area's pages.
struct BudgetCase {
  const char* name;
  int32_t limitKiB, pageSize, onlineCpus;
  bool unbounded;
  int32_t givenRing, givenAux;  // 0: not given
  int32_t ringPages, auxPages;
  // Within the allowance and filling at least half of it (not checked where the sizes lie
  // beyond it or the cap leaves most of it).
  bool fillsAllowance = true;
};

void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }

const timespec k100ms{0, 100000000};

const BudgetCase kBudgetCases[] = {
    // 129 pages for each CPU: a 65-page ring and 64 AUX pages fill it exactly.
    {"Cpus2Pages4K", 516, 4096, 2, false, 0, 0, 65, 64},
    {"Cpus4Pages4K", 516, 4096, 4, false, 0, 0, 65, 64},
    {"Cpus64Pages4K", 516, 4096, 64, false, 0, 0, 65, 64},
    {"Cpus192Pages4K", 516, 4096, 192, false, 0, 0, 65, 64},
    // 8 pages for each CPU: 3 and 4 of them.
    {"Cpus2Pages64K", 516, 65536, 2, false, 0, 0, 3, 4},
    {"Cpus4Pages64K", 516, 65536, 4, false, 0, 0, 3, 4},
    {"Cpus64Pages64K", 516, 65536, 64, false, 0, 0, 3, 4},
    {"Cpus192Pages64K", 516, 65536, 192, false, 0, 0, 3, 4},
    // 25 pages: the ring keeps what a period's context switches need, the AUX area the rest.
    {"SmallAllowance", 100, 4096, 4, false, 0, 0, 9, 16},
    // Nothing: the smallest sizes, beyond the allowance (RLIMIT_MEMLOCK then pays).
    {"NoAllowance", 0, 4096, 4, false, 0, 0, 3, 16, false},
    {"NoAllowancePages64K", 0, 65536, 4, false, 0, 0, 3, 2, false},
    // Never more than 4 MiB of AUX area and a 256 KiB ring per CPU.
    {"LargeAllowanceCapped", 1 << 20, 4096, 4, false, 0, 0, 65, 1024, false},
    {"NegativeSettingIsNoBound", -1, 4096, 2, false, 0, 0, 65, 1024, false},
    // Not bound by the limit (CAP_IPC_LOCK, or paranoid -1): the cap.
    {"UnboundedPages4K", 516, 4096, 4, true, 0, 0, 65, 1024, false},
    {"UnboundedPages64K", 516, 65536, 4, true, 0, 0, 5, 64, false},
    // A given size is kept; the other takes what remains.
    {"RingGiven", 516, 4096, 4, false, 3, 0, 3, 64},
    {"AuxGiven", 516, 4096, 4, false, 0, 16, 65, 16},
    {"AuxGivenLeavesNothing", 516, 4096, 4, false, 0, 256, 3, 256, false},
    {"BothGiven", 516, 4096, 4, false, 5, 8, 5, 8, false},
    // A small given AUX area leaves the ring no more than its 256 KiB.
    {"UnboundedAuxGiven", 516, 4096, 4, true, 0, 16, 65, 16, false},
};

class BufferBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BufferBudgetTest, DefaultsFillTheKernelsAllowance) {
  const BudgetCase& c = GetParam();
  const PerfLockedMemory memory =
      perfLockedMemory(c.limitKiB, c.pageSize, c.onlineCpus, c.unbounded);
  const BufferPages pages = chooseBufferPages(bufferSharePages(memory, c.pageSize), c.pageSize,
                                              k100ms, c.givenRing, c.givenAux);
  EXPECT_EQ(pages.ringPages, c.ringPages);
  EXPECT_EQ(pages.auxPages, c.auxPages);
  EXPECT_TRUE(isPerfBufferPagesValid(pages.ringPages));
  EXPECT_TRUE(isAuxBufferPagesValid(pages.auxPages));
  if (c.fillsAllowance) {
    const int64_t used = int64_t{pages.ringPages + pages.auxPages} * c.onlineCpus;
    EXPECT_LE(used, memory.allowancePages);
    EXPECT_GE(2 * used, memory.allowancePages) << "less than half the allowance";
  }
}

INSTANTIATE_TEST_SUITE_P(Budget, BufferBudgetTest, ::testing::ValuesIn(kBudgetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BufferBudgetTest, AllowanceAsTheKernelCountsIt) {
  // perf_event_mlock_kb >> (PAGE_SHIFT - 10), times the online CPUs.
  const PerfLockedMemory four = perfLockedMemory(516, 4096, 4, false);
  EXPECT_EQ(four.perCpuPages, 129);
  EXPECT_EQ(four.allowancePages, 516);
  EXPECT_EQ(perfLockedMemory(516, 65536, 192, false).allowancePages, 8 * 192);
}

TEST(BufferBudgetTest, RingHoldsAPeriodsContextSwitches) {
  // 2,000 schedule-ins a second, 80 bytes each with the schedule-out's record, twice over.
  EXPECT_EQ(ringBytesForContextSwitches(k100ms), 2u * 200 * 80);
  EXPECT_EQ(ringBytesForContextSwitches(timespec{1, 0}), 2u * 2000 * 80);
  // A longer period needs more than a small share's half: the ring stops at that half.
  const BufferPages pages = chooseBufferPages(100, 4096, timespec{10, 0}, 0, 0);
  EXPECT_EQ(pages.ringPages, 33);
  EXPECT_EQ(pages.auxPages, 64);
  // Within 300 pages a 1 s period keeps 64 data pages (it needs 79, the ring's cap is 64),
  // where a 100 ms period leaves the AUX area 256.
  const BufferPages slow = chooseBufferPages(300, 4096, timespec{1, 0}, 0, 0);
  EXPECT_EQ(slow.ringPages, 65);
  EXPECT_EQ(slow.auxPages, 128);
  const BufferPages fast = chooseBufferPages(300, 4096, k100ms, 0, 0);
  EXPECT_EQ(fast.ringPages, 33);
  EXPECT_EQ(fast.auxPages, 256);
}

// An operation filter's text: the type bits it selects, or the name it does not know.
struct OperationFilterCase {
  const char* name;
  const char* text;
  uint32_t bits;
  const char* unknown;  // null: accepted
};

void PrintTo(const OperationFilterCase& c, std::ostream* out) { *out << c.name; }

const OperationFilterCase kOperationFilterCases[] = {
    {"Load", "load", kOperationFilterLoad, nullptr},
    {"Store", "store", kOperationFilterStore, nullptr},
    {"Branch", "branch", kOperationFilterBranch, nullptr},
    {"LoadAndStore", "load,store", kOperationFilterLoad | kOperationFilterStore, nullptr},
    {"AllInAnyOrder", "branch,store,load", 7, nullptr},
    {"BlanksAroundNames", " branch ,\tload ", kOperationFilterLoad | kOperationFilterBranch,
     nullptr},
    {"RepeatedName", "store,store", kOperationFilterStore, nullptr},
    {"EmptyIsNone", "", 0, nullptr},
    {"BlankIsNone", "  ", 0, nullptr},
    {"Plural", "load,stores", 0, "stores"},
    {"CaseSensitive", "Load", 0, "Load"},
    {"TrailingComma", "load,", 0, ""},
    {"EmptyNameBetweenCommas", "load,,store", 0, ""},
    {"OtherSeparator", "load;store", 0, "load;store"},
    {"OtherOperation", "other", 0, "other"},
};

class OperationFilterTest : public ::testing::TestWithParam<OperationFilterCase> {};

TEST_P(OperationFilterTest, ParsesTypeList) {
  const OperationFilterCase& c = GetParam();
  uint32_t bits = 0xff;
  std::string unknown = "stale";
  const bool accepted = parseOperationFilter(c.text, &bits, &unknown);
  EXPECT_EQ(accepted, c.unknown == nullptr);
  EXPECT_EQ(bits, c.bits);
  if (c.unknown != nullptr) {
    EXPECT_EQ(unknown, c.unknown);
  } else {
    // The debug line's form of the list: bit order, no blanks, nothing repeated.
    uint32_t again = 0;
    EXPECT_TRUE(parseOperationFilter(operationFilterNames(bits).c_str(), &again, &unknown));
    EXPECT_EQ(again, bits);
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, OperationFilterTest, ::testing::ValuesIn(kOperationFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OperationFilterTest, NamesInBitOrder) {
  EXPECT_EQ(operationFilterNames(0), "");
  EXPECT_EQ(operationFilterNames(kOperationFilterBranch | kOperationFilterLoad), "load,branch");
  EXPECT_EQ(operationFilterNames(7), "load,store,branch");
}

// A minimum latency's text: the cycles it reads as, or that it is not a number.
struct MinLatencyCase {
  const char* name;
  const char* text;
  bool accepted;
  uint64_t cycles;
};

void PrintTo(const MinLatencyCase& c, std::ostream* out) { *out << c.name; }

const MinLatencyCase kMinLatencyCases[] = {
    {"Zero", "0", true, 0},
    {"FieldMaximum", "4095", true, 4095},
    {"LeadingZeros", "00017", true, 17},
    {"Blanks", " 12\t", true, 12},
    {"EmptyIsNone", "", true, 0},
    {"Largest64Bit", "18446744073709551615", true, UINT64_MAX},
    // Beyond 64 bits: larger than any field, so the range check rejects it.
    {"Beyond64Bits", "18446744073709551616", true, UINT64_MAX},
    {"ManyDigits", "123456789012345678901234567890", true, UINT64_MAX},
    {"Negative", "-1", false, 0},
    {"Plus", "+5", false, 0},
    {"Unit", "12cycles", false, 0},
    {"Hexadecimal", "0x10", false, 0},
    {"TwoNumbers", "1 2", false, 0},
    {"Word", "fast", false, 0},
    {"ManyDigitsThenLetter", "123456789012345678901234567890x", false, 0},
};

class MinLatencyTest : public ::testing::TestWithParam<MinLatencyCase> {};

TEST_P(MinLatencyTest, ParsesCycles) {
  const MinLatencyCase& c = GetParam();
  uint64_t cycles = 77;
  EXPECT_EQ(parseMinLatency(c.text, &cycles), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(cycles, c.cycles);
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, MinLatencyTest, ::testing::ValuesIn(kMinLatencyCases),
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
