// SPE PMU discovery over fixture trees, and the configuration words composed from it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spe/perfconfig.h"
#include "spe/spepmu.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using simhost::SimHost;

std::string describe(const PerfConfig& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// One jitter format file and what discovery makes of it. "{path}" in the error stands for
// the file's path.
struct FormatCase {
  const char* name;
  const char* contents;
  bool stored;
  PerfConfig masks;
  const char* error;
};

// Test names show the case, not its bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

const FormatCase kFormatCases[] = {
    {"Bit0", "config:0\n", true, {1, 0, 0}, ""},
    {"Bit32", "config:32\n", true, {uint64_t{1} << 32, 0, 0}, ""},
    {"Config1Range", "config1:0-63\n", true, {0, 1, 0}, ""},
    {"Config2Range", "config2:12-23\n", true, {0, 0, 4096}, ""},
    {"FirstNumberOfAList", "config:3-5,8-11", true, {8, 0, 0}, ""},
    {"LastLineWins", "config:1\nconfig:2\n", true, {4, 0, 0}, ""},
    {"TwoWords", "config:3\nconfig1:5\n", true, {8, 32, 0}, ""},
    {"MinusOneIsBit63", "config:-1\n", true, {uint64_t{1} << 63, 0, 0}, ""},
    {"NoDigitsIsBit0", "config:x\n", true, {1, 0, 0}, ""},
    {"LinesWithoutColonSkipped", "no colon here\n:5\n\nconfig:7\n", true, {128, 0, 0}, ""},
    {"OnlyUnknownWord", "bogus:3\n", false, {}, "Failed to read config info from '{path}'"},
    {"UnknownWordThenKnown", "bogus:3\nconfig:4\n", true, {16, 0, 0},
     "Failed to identify config field from 'bogus' in '{path}'"},
    {"OnlySkippedLines", "nothing\n", false, {}, "Failed to read config info from '{path}'"},
    {"Empty", "", false, {}, "Failed to read config info from '{path}'"},
};

std::string withPath(std::string text, const std::string& path) {
  const std::string placeholder = "{path}";
  for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
    text.replace(at, placeholder.size(), path);
  }
  return text;
}

class FormatFieldTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatFieldTest, ParsesJitterFile) {
  const FormatCase& c = GetParam();
  SimHost host;
  host.writeFile("devices/arm_spe_0/format/jitter", c.contents);
  std::string error = "stale";
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  EXPECT_EQ(error, withPath(c.error, host.pmuDirectory() + "/format/jitter"));
  EXPECT_EQ(pmu.isValid(), error.empty());
  const auto& fields = pmu.getFormatFields();
  ASSERT_EQ(fields.count("jitter"), c.stored ? 1u : 0u) << error;
  if (c.stored) {
    EXPECT_EQ(describe(fields.at("jitter")), describe(c.masks));
  }
}

INSTANTIATE_TEST_SUITE_P(Discovery, FormatFieldTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The event filter's file: only the word of its first line matters.
struct EventFilterCase {
  const char* name;
  const char* contents;  // null: the file is missing
  int32_t word;
  const char* error;
};

void PrintTo(const EventFilterCase& c, std::ostream* out) { *out << c.name; }

const EventFilterCase kEventFilterCases[] = {
    {"Config", "config:0-63\n", 0, ""},
    {"Config1", "config1:0-63\n", 1, ""},
    {"Config2", "config2:0-63\nconfig:0\n", 2, ""},
    {"WordWithoutColon", "config1\n", 1, ""},
    {"EmptyWord", ":0-63\n", 3, "Failed to identify config field from '' in '{path}'"},
    {"UnknownWord", "bogus:0-63\n", 3, "Failed to identify config field from 'bogus' in '{path}'"},
    {"EmptyFile", "", 3, "Failed to read line from  '{path}'"},
    {"Missing", nullptr, 3, "Unable to open file '{path}' for reading"},
};

class EventFilterWordTest : public ::testing::TestWithParam<EventFilterCase> {};

TEST_P(EventFilterWordTest, FindsWord) {
  const EventFilterCase& c = GetParam();
  SimHost host;
  if (c.contents == nullptr) {
    host.removeFile("devices/arm_spe_0/format/event_filter");
  } else {
    host.writeFile("devices/arm_spe_0/format/event_filter", c.contents);
  }
  std::string error;
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  EXPECT_EQ(error, withPath(c.error, host.pmuDirectory() + "/format/event_filter"));
  EXPECT_EQ(pmu.getEventFilterWord(), c.word);
  EXPECT_EQ(pmu.isValid(), error.empty());
}

INSTANTIATE_TEST_SUITE_P(Discovery, EventFilterWordTest, ::testing::ValuesIn(kEventFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The min_latency file, a field of several bits: every bit of its runs is kept. A unit without
// the file is valid and lacks the field. "{path}" in the error stands for the file's path.
struct ValueFieldCase {
  const char* name;
  const char* contents;  // null: the file is missing
  bool stored;
  PerfConfig masks;
  uint64_t maximum;
  const char* error;
};

void PrintTo(const ValueFieldCase& c, std::ostream* out) { *out << c.name; }

const ValueFieldCase kValueFieldCases[] = {
    {"AsPublished", "config2:0-11\n", true, {0, 0, 0xfff}, 4095, ""},
    {"SixteenBits", "config2:0-15\n", true, {0, 0, 0xffff}, 65535, ""},
    {"HigherRun", "config2:12-23\n", true, {0, 0, 0xfff000}, 4095, ""},
    {"TwoRuns", "config:0-3,8-11\n", true, {0xf0f, 0, 0}, 255, ""},
    {"OneBit", "config1:5", true, {0, 32, 0}, 1, ""},
    {"TopBit", "config:63\n", true, {uint64_t{1} << 63, 0, 0}, 1, ""},
    {"Missing", nullptr, false, {}, 0, ""},
    {"BackwardRun", "config2:11-0\n", false, {}, 0, "Failed to read bit range from '{path}'"},
    {"BeyondBit63", "config2:60-64\n", false, {}, 0, "Failed to read bit range from '{path}'"},
    {"NoDigits", "config2:x\n", false, {}, 0, "Failed to read bit range from '{path}'"},
    {"NoBits", "config2:\n", false, {}, 0, "Failed to read bit range from '{path}'"},
    {"UnknownWord", "config3:0-11\n", false, {}, 0, "Failed to read config info from '{path}'"},
    {"Empty", "", false, {}, 0, "Failed to read config info from '{path}'"},
};

class ValueFieldTest : public ::testing::TestWithParam<ValueFieldCase> {};

TEST_P(ValueFieldTest, ParsesMinLatencyFile) {
  const ValueFieldCase& c = GetParam();
  SimHost host;
  if (c.contents == nullptr) {
    host.removeFile("devices/arm_spe_0/format/min_latency");
  } else {
    host.writeFile("devices/arm_spe_0/format/min_latency", c.contents);
  }
  std::string error = "stale";
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  EXPECT_EQ(error, withPath(c.error, host.pmuDirectory() + "/format/min_latency"));
  EXPECT_EQ(pmu.isValid(), error.empty());
  EXPECT_EQ(pmu.hasFormatField("min_latency"), c.stored);
  ASSERT_EQ(pmu.getValueFields().count("min_latency"), c.stored ? 1u : 0u);
  if (c.stored) {
    const PerfConfig& field = pmu.getValueFields().at("min_latency");
    EXPECT_EQ(describe(field), describe(c.masks));
    EXPECT_EQ(fieldMaximum(field), c.maximum);
  }
  // The one-bit options stay apart from it.
  EXPECT_EQ(pmu.getFormatFields().count("min_latency"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Discovery, ValueFieldTest, ::testing::ValuesIn(kValueFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A number placed in a field's bits, lowest first; bits beyond the field's width are dropped.
struct PlaceCase {
  const char* name;
  PerfConfig field;
  uint64_t value;
  PerfConfig words;
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

const PlaceCase kPlaceCases[] = {
    {"LowRun", {0, 0, 0xfff}, 100, {0, 0, 100}},
    {"HigherRun", {0, 0, 0xfff000}, 0xabc, {0, 0, 0xabc000}},
    {"TwoRuns", {0xf0f, 0, 0}, 0xab, {0xa0b, 0, 0}},
    {"BeyondTheWidth", {0, 0, 0xfff}, 0x1fff, {0, 0, 0xfff}},
    {"AcrossWords", {0x3, 0, 0x1}, 0x5, {0x1, 0, 0x1}},
    {"Zero", {0, 0, 0xfff}, 0, {0, 0, 0}},
};

class PlaceInFieldTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceInFieldTest, FillsFieldBits) {
  EXPECT_EQ(describe(placeInField(GetParam().field, GetParam().value)),
            describe(GetParam().words));
}

INSTANTIATE_TEST_SUITE_P(Words, PlaceInFieldTest, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PmuDiscoveryTest, PublishedLayoutIsValid) {
  SimHost host(3, 8);
  std::string error = "stale";
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  ASSERT_TRUE(pmu.isValid()) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(pmu.getType(), 8);
  EXPECT_EQ(pmu.getDirectory(), host.pmuDirectory());
  EXPECT_EQ(pmu.getFormatFields().size(), 7u);
  EXPECT_EQ(pmu.getEventFilterWord(), 1);
}

TEST(PmuDiscoveryTest, FollowsSymbolicLinkToDevice) {
  // sysfs publishes the PMU as a link to the device's directory.
  SimHost host;
  const std::string device = host.root() + "/device";
  ASSERT_EQ(rename(host.pmuDirectory().c_str(), device.c_str()), 0);
  ASSERT_EQ(symlink(device.c_str(), host.pmuDirectory().c_str()), 0);
  std::string error;
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  EXPECT_TRUE(pmu.isValid()) << error;
}

TEST(PmuDiscoveryTest, MissingOrPlainFilePmuIsInvalid) {
  SimHost host;
  host.removePmu();
  std::string error;
  SPEPmu missing(&error, host.devicesDirectory().c_str());
  EXPECT_FALSE(missing.isValid());
  EXPECT_EQ(error, host.pmuDirectory() + " does not exist or is not a directory");
  EXPECT_EQ(missing.getType(), -1);

  host.writeFile("devices/arm_spe_0", "not a directory\n");
  SPEPmu plainFile(&error, host.devicesDirectory().c_str());
  EXPECT_FALSE(plainFile.isValid());
  EXPECT_EQ(error, host.pmuDirectory() + " does not exist or is not a directory");
}

TEST(PmuDiscoveryTest, MissingTypeFileStopsBeforeFormatFiles) {
  SimHost host;
  host.removeFile("devices/arm_spe_0/type");
  std::string error;
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  EXPECT_FALSE(pmu.isValid());
  EXPECT_EQ(error, "Unable to open file " + host.pmuDirectory() + "/type for reading");
  EXPECT_EQ(pmu.getType(), 0);
  EXPECT_TRUE(pmu.getFormatFields().empty());
  EXPECT_EQ(pmu.getEventFilterWord(), 3);
}

TEST(PmuDiscoveryTest, ErrorOfLaterFieldWins) {
  SimHost host;
  host.removeFile("devices/arm_spe_0/format/load_filter");
  host.writeFile("devices/arm_spe_0/format/ts_enable", "bogus:0\n");
  std::string error;
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  EXPECT_FALSE(pmu.isValid());
  EXPECT_EQ(error, "Failed to read config info from '" + host.pmuDirectory() + "/format/ts_enable'");
  // The fields after the failed one were still read.
  EXPECT_EQ(pmu.getFormatFields().count("load_filter"), 0u);
  EXPECT_EQ(pmu.getFormatFields().count("pa_enable"), 1u);
  EXPECT_EQ(pmu.getFormatFields().count("store_filter"), 1u);
}

// Every arm_spe_N under the devices directory, in the order of N, and nothing else.
TEST(PmuDiscoveryTest, FindsEveryUnitInNumberOrder) {
  SimHost host;
  host.publishUnit(10, 18, {3});
  host.publishUnit(2, 10, {1});
  for (const char* other : {"arm_spe_", "arm_spe_01", "arm_spe_1a", "arm_spe_-1", "armv8_pmuv3_0",
                            "arm_spe_9999999999"}) {
    host.writeFile(std::string("devices/") + other + "/type", "7\n");
  }
  EXPECT_EQ(findSpeUnits(host.devicesDirectory().c_str()),
            (std::vector<std::string>{"arm_spe_0", "arm_spe_2", "arm_spe_10"}));
  host.removePmu();
  EXPECT_EQ(findSpeUnits(host.devicesDirectory().c_str()),
            (std::vector<std::string>{"arm_spe_2", "arm_spe_10"}));
  EXPECT_TRUE(findSpeUnits((host.root() + "/absent").c_str()).empty());
}

TEST(PmuDiscoveryTest, UnitOtherThanTheFirstHasItsOwnFields) {
  SimHost host;
  host.publishUnit(3, 12, {1, 2});
  host.writeFile("devices/arm_spe_3/format/jitter", "config:5\n");
  std::string error = "stale";
  SPEPmu unit(&error, host.devicesDirectory().c_str(), "arm_spe_3");
  ASSERT_TRUE(unit.isValid()) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(unit.getName(), "arm_spe_3");
  EXPECT_EQ(unit.getDirectory(), host.unitDirectory(3));
  EXPECT_EQ(unit.getType(), 12);
  unit.setJitter(true);
  EXPECT_EQ(describe(unit.perfConfig()), "0x20,0x0,0x0");
}

// A unit's cpumask as the kernel prints it, and the CPUs it then serves among 0, 3, 4, 5, 8, 9
// and 100000. "{path}" in the error stands for the file's path.
struct CpumaskCase {
  const char* name;
  const char* contents;  // null: no cpumask file
  std::vector<int> served;
  const char* error;
};

void PrintTo(const CpumaskCase& c, std::ostream* out) { *out << c.name; }

const std::vector<int> kAnyCpu = {0, 3, 4, 5, 8, 9, 100000};

const CpumaskCase kCpumaskCases[] = {
    {"NoFileServesEveryCpu", nullptr, kAnyCpu, ""},
    {"RunsAndSingles", "0,3-5,9\n", {0, 3, 4, 5, 9}, ""},
    {"OneCpu", "8\n", {8}, ""},
    {"WithoutNewline", "4-5", {4, 5}, ""},
    {"EmptyMaskServesNone", "\n", {}, ""},
    {"Letter", "0-3,x\n", {}, "Failed to read cpu list from '{path}'"},
    {"BackwardRun", "5-3\n", {}, "Failed to read cpu list from '{path}'"},
    {"EmptyRun", "0,,3\n", {}, "Failed to read cpu list from '{path}'"},
    {"Negative", "-1\n", {}, "Failed to read cpu list from '{path}'"},
    {"HexMask", "ff\n", {}, "Failed to read cpu list from '{path}'"},
};

class CpumaskTest : public ::testing::TestWithParam<CpumaskCase> {};

TEST_P(CpumaskTest, ServesListedCpus) {
  const CpumaskCase& c = GetParam();
  SimHost host;
  if (c.contents == nullptr) {
    host.removeFile("devices/arm_spe_0/cpumask");
  } else {
    host.writeFile("devices/arm_spe_0/cpumask", c.contents);
  }
  std::string error;
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  EXPECT_EQ(error, withPath(c.error, host.pmuDirectory() + "/cpumask"));
  EXPECT_EQ(pmu.isValid(), error.empty());
  EXPECT_EQ(pmu.hasCpumask(), c.contents != nullptr && error.empty());
  std::vector<int> served;
  for (int cpu : kAnyCpu) {
    if (pmu.servesCpu(cpu)) served.push_back(cpu);
  }
  if (error.empty()) {
    EXPECT_EQ(served, c.served);
  }
}

INSTANTIATE_TEST_SUITE_P(Discovery, CpumaskTest, ::testing::ValuesIn(kCpumaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct IntFileCase {
  const char* name;
  const char* contents;
  int32_t value;
};

void PrintTo(const IntFileCase& c, std::ostream* out) { *out << c.name; }

const IntFileCase kIntFileCases[] = {
    {"Number", "8\n", 8},           {"NoNewline", "42", 42},
    {"Empty", "", 0},               {"Blanks", "  -17 kb\n", -17},
    {"NoDigits", "abc\n", 0},       {"FirstLineOnly", "5\n6\n", 5},
    {"LowBits", "4294967298\n", 2},
};

class ReadIntFromFileTest : public ::testing::TestWithParam<IntFileCase> {};

TEST_P(ReadIntFromFileTest, ReadsFirstLine) {
  SimHost host;
  host.writeFile("number", GetParam().contents);
  std::string error;
  EXPECT_EQ(readIntFromFile(host.root() + "/number", &error), GetParam().value);
  EXPECT_EQ(error, "");
}

INSTANTIATE_TEST_SUITE_P(Files, ReadIntFromFileTest, ::testing::ValuesIn(kIntFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadIntFromFileTest, MissingFileSetsTextOnlyWhenAsked) {
  const std::string path = "/nonexistent/number";
  std::string error;
  EXPECT_EQ(readIntFromFile(path, &error), 0);
  EXPECT_EQ(error, "Unable to open file /nonexistent/number for reading");
  EXPECT_EQ(readIntFromFile(path, nullptr), 0);
}

// Composition of the configuration words over the layout the Linux SPE driver publishes:
// ts_enable 0, pa_enable 1, pct_enable 2, jitter 16, branch_filter 32, load_filter 33,
// store_filter 34, event_filter config1, min_latency config2 bits 0-11.
struct ComposeCase {
  const char* name;
  const char* eventFilterFile;  // null: as published (config1)
  std::vector<void (SPEPmu::*)(bool)> options;
  uint64_t eventFilter;
  PerfConfig expected;
  uint64_t minLatency = 0;
  // Format files replaced, for a unit that places fields elsewhere.
  std::vector<std::pair<const char*, const char*>> formatFiles = {};
};

void PrintTo(const ComposeCase& c, std::ostream* out) { *out << c.name; }

const ComposeCase kComposeCases[] = {
    {"Nothing", nullptr, {}, 0, {0, 0, 0}},
    {"Jitter", nullptr, {&SPEPmu::setJitter}, 0, {0x10000, 0, 0}},
    {"JitterAndFilterInConfig1", nullptr, {&SPEPmu::setJitter}, 0x20, {0x10000, 0x20, 0}},
    {"FilterReplacesJitterInConfig", "config:0-63\n", {&SPEPmu::setJitter}, 0x20, {0x20, 0, 0}},
    {"FilterInConfig2", "config2:0-63\n", {&SPEPmu::setJitter}, 0x80, {0x10000, 0, 0x80}},
    {"AllSeven",
     nullptr,
     {&SPEPmu::setBranchFilter, &SPEPmu::setJitter, &SPEPmu::setLoadFilter, &SPEPmu::setPaEnable,
      &SPEPmu::setPctEnable, &SPEPmu::setStoreFilter, &SPEPmu::setTsEnable},
     0,
     {0x700010007, 0, 0}},
    // min_latency is config2:0-11 as published.
    {"MinLatencyInConfig2", nullptr, {&SPEPmu::setJitter}, 0, {0x10000, 0, 100}, 100},
    {"OperationsEventAndLatencyFilters",
     nullptr,
     {&SPEPmu::setJitter, &SPEPmu::setLoadFilter, &SPEPmu::setStoreFilter},
     0x20,
     {0x600010000, 0x20, 0xfff},
     4095},
    {"FieldsWhereTheFilesPlaceThem",
     nullptr,
     {&SPEPmu::setLoadFilter, &SPEPmu::setBranchFilter},
     0,
     {uint64_t{1} << 40 | uint64_t{1} << 3, 0, 200 << 16},
     200,
     {{"load_filter", "config:40\n"}, {"branch_filter", "config:3\n"},
      {"min_latency", "config2:16-27\n"}}},
    // The event filter takes its whole word; a latency that shares it is still placed.
    {"LatencyBesideEventFilterInItsWord",
     "config2:0-63\n",
     {},
     0x80,
     {0, 0, 0x80 | 0x5 << 12},
     5,
     {{"min_latency", "config2:12-23\n"}}},
};

class PerfConfigTest : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(PerfConfigTest, ComposesWords) {
  const ComposeCase& c = GetParam();
  SimHost host;
  if (c.eventFilterFile != nullptr) {
    host.writeFile("devices/arm_spe_0/format/event_filter", c.eventFilterFile);
  }
  for (const auto& [field, contents] : c.formatFiles) {
    host.writeFile(std::string("devices/arm_spe_0/format/") + field, contents);
  }
  std::string error;
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  ASSERT_TRUE(pmu.isValid()) << error;
  for (auto setter : c.options) (pmu.*setter)(true);
  pmu.setEventFilter(c.eventFilter);
  pmu.setMinLatency(c.minLatency);
  EXPECT_EQ(describe(pmu.perfConfig()), describe(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Words, PerfConfigTest, ::testing::ValuesIn(kComposeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PerfConfigTest, InvalidPmuGivesZeroWithoutLookup) {
  SimHost host;
  host.removeFile("devices/arm_spe_0/format/jitter");
  std::string error;
  SPEPmu pmu(&error, host.devicesDirectory().c_str());
  ASSERT_FALSE(pmu.isValid());
  pmu.setJitter(true);
  pmu.setEventFilter(0x20);
  pmu.setMinLatency(7);
  EXPECT_EQ(describe(pmu.perfConfig()), "0x0,0x0,0x0");
}

TEST(PerfConfigTest, TextFormLeavesStreamDecimal) {
  std::ostringstream out;
  out << std::hex;
  out << PerfConfig{0x10000, 0x20, 0} << ' ' << 255;
  EXPECT_EQ(out.str(), "0x10000,0x20,0x0 255");

  PerfConfig words{1, 0, 4};
  words |= PerfConfig{2, 8, 4};
  EXPECT_EQ(describe(words), "0x3,0x8,0x4");
}

}  // namespace
}  // namespace vespora
