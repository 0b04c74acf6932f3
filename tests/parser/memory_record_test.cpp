// Decoding into the memory record: each packet kind it keeps, through the real iterator, and
// the state between records.
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe-record-parser/spebufferiterator.h"
#include "spe-record-parser/spememoryrecord.h"
#include "tests/parser/memory_record_expect.h"

namespace vespora {
namespace {

using namespace testing_memory;

struct DecodeCase {
  const char* name;
  Bytes packets;  // one record's packets; the test appends a PC address and the End packet
  Expected expected;
};

Expected load() { return Expected{1, 0x00, Kind::Load}; }

const DecodeCase kDecodeCases[] = {
    {"NoMemoryPackets", {}, {}},
    {"LoadGeneralRegister", {0x49, 0x00}, load()},
    {"LoadSimdRegister", {0x49, 0x04}, {1, 0x04, Kind::Load}},
    {"Store", {0x49, 0x01}, {1, 0x01, Kind::Store}},
    {"StoreWithOtherSubclassBits", {0x49, 0x13}, {1, 0x13, Kind::Store}},
    {"ConditionalBranch", {0x4A, 0x01}, {2, 0x01, Kind::Branch}},
    {"Other", {0x48, 0x00}, {0, 0x00, Kind::Other}},
    {"OtherWithBitZeroIsNoStore", {0x48, 0x01}, {0, 0x01, Kind::Other}},
    {"ReservedClass", {0x4B, 0x01}, {3, 0x01, Kind::Other}},
    {"TotalLatency", {0x98, 0x0C, 0x00}, {{}, 0, Kind::None, 12}},
    {"IssueLatency", {0x99, 0x04, 0x00}, {{}, 0, Kind::None, {}, 4}},
    {"TranslationLatency", {0x9A, 0x01, 0x00}, {{}, 0, Kind::None, {}, {}, 1}},
    {"OtherCounterIndexesIgnored", {0x9B, 0x05, 0x00, 0x9F, 0x06, 0x00}, {}},
    {"TwelveBitCounterSaturated", {0x98, 0xFF, 0x0F}, {{}, 0, Kind::None, 0x0FFF}},
    {"SixteenBitCounter", {0x98, 0x34, 0x12}, {{}, 0, Kind::None, 0x1234}},
    {"SixteenBitCounterSaturated", {0x99, 0xFF, 0xFF}, {{}, 0, Kind::None, {}, 0xFFFF}},
    {"ExtendedTotalLatency", {0x20, 0x98, 0x10, 0x27}, {{}, 0, Kind::None, 10000}},
    {"ExtendedIssueLatency", {0x20, 0x99, 0x07, 0x00}, {{}, 0, Kind::None, {}, 7}},
    {"ExtendedTranslationLatencySaturated", {0x20, 0x9A, 0xFF, 0x0F},
     {{}, 0, Kind::None, {}, {}, 0x0FFF}},
    // Indexes 8, 9, 10 and 24: the first header byte's index bits make them no latency we keep.
    {"ExtendedHighIndexesIgnored",
     {0x21, 0x98, 0x01, 0x00, 0x21, 0x99, 0x02, 0x00, 0x21, 0x9A, 0x03, 0x00, 0x23, 0x98, 0x04,
      0x00},
     {}},
    {"DataSourceOneByte", {0x43, 0x0E}, {{}, 0, Kind::None, {}, {}, {}, 0x0E}},
    {"DataSourceTwoBytes", {0x53, 0x0B, 0x01}, {{}, 0, Kind::None, {}, {}, {}, 0x010B}},
    {"DataSourceFourBytes", {0x63, 0x04, 0x03, 0x02, 0x01},
     {{}, 0, Kind::None, {}, {}, {}, 0x01020304}},
    {"DataSourceEightBytes", {0x73, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
     {{}, 0, Kind::None, {}, {}, {}, 0x0102030405060708}},
    {"DataVirtualAddressWithTag", {0xB2, 0x28, 0x6B, 0x09, 0x03, 0x37, 0x00, 0x00, 0xF0},
     {{}, 0, Kind::None, {}, {}, {}, {}, 0x0000003703096B28, 0xF0}},
    {"DataVirtualAddressKernel", {0xB2, 0x28, 0x6B, 0x09, 0x03, 0x37, 0x0E, 0xFF, 0x00},
     {{}, 0, Kind::None, {}, {}, {}, {}, 0xFFFF0E3703096B28, 0x00}},
    {"DataVirtualAddressKernelWithTag", {0xB2, 0x00, 0x10, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x5A},
     {{}, 0, Kind::None, {}, {}, {}, {}, 0xFFFF800000001000, 0x5A}},
    // A kernel address of a 52-bit address space: bits 55:52 are ones, 51:48 are not.
    {"DataVirtualAddressKernel52Bit", {0xB2, 0x00, 0x10, 0x00, 0x00, 0x00, 0x80, 0xF8, 0x00},
     {{}, 0, Kind::None, {}, {}, {}, {}, 0xFFF8800000001000, 0x00}},
    // Bits 55:52 not all ones: a user address, kept as written.
    {"DataVirtualAddressTopBitsNotAllOnes", {0xB2, 0x00, 0x10, 0x00, 0x00, 0x00, 0x80, 0xE8, 0x00},
     {{}, 0, Kind::None, {}, {}, {}, {}, 0x00E8800000001000, 0x00}},
    {"ExtendedDataVirtualAddress", {0x20, 0xB2, 0x08, 0x07, 0x06, 0x05, 0x04, 0x00, 0x00, 0x12},
     {{}, 0, Kind::None, {}, {}, {}, {}, 0x0000000405060708, 0x12}},
    {"DataPhysicalAddress", {0xB3, 0xC0, 0xEB, 0x24, 0xFB, 0x00, 0x00, 0x00, 0x80},
     {{}, 0, Kind::None, {}, {}, {}, {}, {}, 0, 0xFB24EBC0}},
    {"ExtendedDataPhysicalAddress", {0x20, 0xB3, 0x00, 0x20, 0x00, 0x80, 0x08, 0x00, 0x00, 0xC0},
     {{}, 0, Kind::None, {}, {}, {}, {}, {}, 0, 0x0880002000}},
    // Branch target (index 1), previous branch (index 4) and extended index 10: no data address.
    {"OtherAddressIndexesIgnored",
     {0xB1, 1, 2, 3, 4, 5, 6, 7, 8, 0xB4, 1, 2, 3, 4, 5, 6, 7, 8, 0x21, 0xB2, 1, 2, 3, 4, 5, 6,
      7, 8},
     {}},
    {"ContextAndEventsIgnored", {0x65, 0x80, 0x5F, 0x00, 0x00, 0x52, 0x16, 0x00}, {}},
    {"LastPacketOfAKindWins",
     {0x49, 0x00, 0x98, 0x01, 0x00, 0x43, 0x01, 0xB2, 1, 0, 0, 0, 0, 0, 0, 0x11, 0xB3, 3, 0, 0,
      0, 0, 0, 0, 0, 0x49, 0x01, 0x20, 0x98, 0x02, 0x00, 0x53, 0x0A, 0x00, 0x20, 0xB2, 2, 0, 0,
      0, 0, 0, 0, 0x22, 0x20, 0xB3, 4, 0, 0, 0, 0, 0, 0, 0},
     {1, 0x01, Kind::Store, 2, {}, {}, 0x0A, 2, 0x22, 4}},
    {"FullLoad",
     {0x49, 0x00, 0x52, 0x16, 0x00, 0x99, 0x04, 0x00, 0x98, 0x0C, 0x00, 0xB2, 0x28, 0x6B, 0x09,
      0x03, 0x37, 0x00, 0x00, 0x00, 0x9A, 0x01, 0x00, 0x43, 0x08, 0xB3, 0x28, 0x6B, 0x09, 0x03,
      0x00, 0x00, 0x00, 0x80},
     {1, 0x00, Kind::Load, 12, 4, 1, 0x08, 0x3703096B28, 0x00, 0x03096B28}},
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class MemoryRecordDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MemoryRecordDecodeTest, KeepsWhatThePacketsSay) {
  const DecodeCase& c = GetParam();
  Bytes bytes = c.packets;
  const Bytes tail = {0xB0, 0x10, 0x32, 0x54, 0x76, 0x98, 0x00, 0x00, 0x80, 0x01};
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const std::vector<SPEMemoryRecord> records = decode(bytes);
  ASSERT_EQ(records.size(), 1u);
  expectRecord(records[0], c.expected);
  // What the minimal record keeps is unaffected.
  EXPECT_EQ(records[0].getIssuedInstruction().address, 0x0000009876543210u);
  EXPECT_EQ(records[0].getIssuedInstruction().attributes, 0x80u);
}

INSTANTIATE_TEST_SUITE_P(Packets, MemoryRecordDecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record's fields never leak into the next one, whether the record ends with End or with a
// Timestamp.
TEST(SPEMemoryRecordTest, EveryRecordStartsClear) {
  const Bytes bytes = {
      // A full store ended by a Timestamp.
      0x49, 0x01, 0x98, 0x0C, 0x00, 0x99, 0x04, 0x00, 0x9A, 0x01, 0x00, 0x43, 0x0E, 0xB2, 1, 2,
      3, 4, 0, 0, 0, 0x77, 0xB3, 5, 6, 7, 0, 0, 0, 0, 0, 0x71, 1, 0, 0, 0, 0, 0, 0, 0,
      // A record with none of them.
      0xB0, 0x00, 0x10, 0x40, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01,
      // A branch with only a total latency.
      0x4A, 0x00, 0x98, 0x03, 0x00, 0x01};
  const std::vector<SPEMemoryRecord> records = decode(bytes);
  ASSERT_EQ(records.size(), 3u);
  expectRecord(records[0], {1, 0x01, Kind::Store, 12, 4, 1, 0x0E, 0x04030201, 0x77, 0x070605});
  EXPECT_EQ(records[0].getTimestamp(), 1u);
  expectRecord(records[1], {});
  EXPECT_EQ(records[1].getIssuedInstruction().address, 0x401000u);
  expectRecord(records[2], {2, 0x00, Kind::Branch, 3});
  EXPECT_FALSE(records[2].hasIssuedInstruction());
}

TEST(SPEMemoryRecordTest, DefaultAndClearedRecordsCarryNothing) {
  SPEMemoryRecord record;
  EXPECT_TRUE(record.isUnderConstruction());
  const uint8_t counter[] = {0x05, 0x00};
  const uint8_t address[] = {1, 2, 3, 4, 5, 6, 0xFF, 0x33};
  const uint8_t operation[] = {0x01};
  record.unknownPacket(0x49, operation, 1);
  record.unknownPacket(0x98, counter, 2);
  record.unknownExtendedPacket(0x20, 0x99, counter, 2);
  record.unknownPacket(0x9A, counter, 2);
  record.unknownPacket(0x43, counter, 1);
  record.unknownPacket(0xB2, address, 8);
  record.unknownExtendedPacket(0x20, 0xB3, address, 8);
  record.endRecord();
  expectRecord(record, {1, 0x01, Kind::Store, 5, 5, 5, 5, 0xFFFF060504030201, 0x33,
                        0x00FF060504030201});
  record.clear();
  EXPECT_TRUE(record.isUnderConstruction());
  record.endRecord();
  expectRecord(record, {});
}

TEST(SPEMemoryRecordTest, DumpShowsTheNewFields) {
  const Bytes bytes = {0x49, 0x01, 0x98, 0xFF, 0x0F, 0x99, 0x04, 0x00, 0x43, 0x0E,
                       0xB2, 0x00, 0x10, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x5A,
                       0xB0, 0x00, 0x10, 0x40, 0x00, 0x00, 0x00, 0x00, 0x80,
                       0x42, 0x06, 0x71, 42, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<SPEMemoryRecord> records = decode(bytes);
  ASSERT_EQ(records.size(), 1u);
  std::ostringstream out;
  out << records[0];
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"under construction\"    : \"0\"\n"
            "    \"timestamp\"             : \"42\"\n"
            "    \"issued instruction\"    : \"0x401000\"\n"
            "    \"events\"                : \"retired l1d-access\"\n"
            "    \"operation\"             : \"store 0x1\"\n"
            "    \"total latency\"         : \"4095\"\n"
            "    \"issue latency\"         : \"4\"\n"
            "    \"translation latency\"   : \"\"\n"
            "    \"data source\"           : \"0xe\"\n"
            "    \"data virtual address\"  : \"0xffff800000001000 tag 0x5a\"\n"
            "    \"data physical address\" : \"\"\n"
            "  }");
}

}  // namespace
}  // namespace vespora
