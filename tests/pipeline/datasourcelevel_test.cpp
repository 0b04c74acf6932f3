// Data-source encodings by MIDR and the levels their values name, and each CPU's encoding as
// set-up reads it from the CPU's midr_el1 file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "spe/datasourcelevel.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

struct MidrCase {
  const char* name;
  uint64_t midr;
  SPEDataSourceEncoding encoding;
};
void PrintTo(const MidrCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kNeoverse = SPEDataSourceEncoding::NeoverseCommon;
constexpr auto kAmpereOne = SPEDataSourceEncoding::AmpereOne;
constexpr auto kUnknown = SPEDataSourceEncoding::Unknown;

// Variant and revision vary; only implementer and part decide.
const MidrCase kMidrCases[] = {
    {"NeoverseN1r3p1", 0x413fd0c1, kNeoverse},
    {"NeoverseN2r0p0", 0x410fd490, kNeoverse},
    {"NeoverseV1r1p1", 0x411fd401, kNeoverse},
    {"NeoverseV2r0p1", 0x410fd4f1, kNeoverse},
    {"CortexX1C", 0x410fd4c0, kNeoverse},
    {"CortexX3", 0x411fd4e0, kNeoverse},
    {"CortexA720", 0x410fd810, kNeoverse},
    {"CortexX925", 0x410fd850, kNeoverse},
    {"CortexA725", 0x410fd870, kNeoverse},
    {"AmpereOne", 0xc00fac41, kAmpereOne},
    {"AmpereOneOtherRevision", 0xc01fac40, kAmpereOne},
    // Bits 63:32 are RES0; a value with them set still names its core.
    {"UpperBitsIgnored", 0xffffffff413fd0c1, kNeoverse},
    {"CortexA72", 0x410fd083, kUnknown},
    {"CortexA76", 0x414fd0b1, kUnknown},
    {"AmpereOneAC03", 0xc00fac30, kUnknown},
    // The part number of Neoverse N1 under another implementer is another core.
    {"OtherImplementerSamePart", 0x480fd0c1, kUnknown},
    {"Zero", 0, kUnknown},
};

class DataSourceEncodingTest : public ::testing::TestWithParam<MidrCase> {};

TEST_P(DataSourceEncodingTest, ForMidr) {
  EXPECT_EQ(dataSourceEncodingForMidr(GetParam().midr), GetParam().encoding);
}

INSTANTIATE_TEST_SUITE_P(Cores, DataSourceEncodingTest, ::testing::ValuesIn(kMidrCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LevelCase {
  const char* name;
  SPEDataSourceEncoding encoding;
  uint64_t source;
  const char* level;  // null: not named
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

const LevelCase kLevelCases[] = {
    {"NeoverseL1", kNeoverse, 0x0, "L1"},
    {"NeoverseL2", kNeoverse, 0x8, "L2"},
    {"NeoversePeerCore", kNeoverse, 0x9, "peer core"},
    {"NeoverseLocalCluster", kNeoverse, 0xa, "local cluster"},
    {"NeoverseSystemCache", kNeoverse, 0xb, "system cache"},
    {"NeoversePeerCluster", kNeoverse, 0xc, "peer cluster"},
    {"NeoverseRemote", kNeoverse, 0xd, "remote"},
    {"NeoverseDram", kNeoverse, 0xe, "DRAM"},
    {"NeoverseUnnamed3", kNeoverse, 0x3, nullptr},
    {"NeoverseUnnamedF", kNeoverse, 0xf, nullptr},
    {"NeoverseUnnamedWide", kNeoverse, 0x108, nullptr},
    {"AmpereOneLocalChip", kAmpereOne, 0x0, "local chip cache or device"},
    {"AmpereOneSystemCache", kAmpereOne, 0x3, "system cache"},
    {"AmpereOneRemoteChip", kAmpereOne, 0x5, "remote chip cache"},
    {"AmpereOneDram", kAmpereOne, 0x7, "DRAM"},
    {"AmpereOneL1", kAmpereOne, 0x8, "L1"},
    {"AmpereOneL2", kAmpereOne, 0x9, "L2"},
    {"AmpereOneUnnamedE", kAmpereOne, 0xe, nullptr},
    {"AmpereOneUnnamed1", kAmpereOne, 0x1, nullptr},
    {"UnknownCoreNamesNothing", kUnknown, 0x0, nullptr},
    {"UnknownCoreNamesNothingAt8", kUnknown, 0x8, nullptr},
};

class DataSourceLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DataSourceLevelTest, Name) {
  const LevelCase& c = GetParam();
  const char* level = dataSourceLevelName(c.encoding, c.source);
  if (c.level == nullptr) {
    EXPECT_EQ(level, nullptr) << level;
  } else {
    ASSERT_NE(level, nullptr);
    EXPECT_STREQ(level, c.level);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, DataSourceLevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct CpuFileCase {
  const char* name;
  const char* contents;  // null: no file
  SPEDataSourceEncoding encoding;
};
void PrintTo(const CpuFileCase& c, std::ostream* os) { *os << c.name; }

class CpuDataSourceEncodingTest : public ::testing::TestWithParam<CpuFileCase> {};

// As sysfs shows the register: sixteen hexadecimal digits after "0x" and a newline.
TEST_P(CpuDataSourceEncodingTest, ReadFromTheCpusFile) {
  const CpuFileCase& c = GetParam();
  simhost::SimHost host;
  if (c.contents != nullptr) {
    host.writeFile("host/sys/devices/system/cpu/cpu3/regs/identification/midr_el1", c.contents);
  }
  // Another CPU's file is not this CPU's.
  host.writeFile("host/sys/devices/system/cpu/cpu2/regs/identification/midr_el1",
                 "0x00000000c00fac41\n");
  EXPECT_EQ(readCpuDataSourceEncoding(3), c.encoding);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CpuDataSourceEncodingTest,
    ::testing::Values(CpuFileCase{"NeoverseN1", "0x00000000413fd0c1\n", kNeoverse},
                      CpuFileCase{"AmpereOne", "0x00000000c00fac41\n", kAmpereOne},
                      CpuFileCase{"WithoutPrefix", "413fd0c1\n", kNeoverse},
                      CpuFileCase{"UnknownCore", "0x00000000410fd083\n", kUnknown},
                      CpuFileCase{"NotANumber", "none\n", kUnknown},
                      CpuFileCase{"Empty", "", kUnknown},
                      CpuFileCase{"NoFile", nullptr, kUnknown}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vespora
