/*
 * Drives SPEMinimalRecord directly, with no iterator or packet headers involved, and checks what
 * it stores, resets and prints. A table feeds events payloads of several lengths and compares both
 * the stored number and the names streamed from it. The later tests take a record through its
 * life, from setters to endRecord to beginRecord, and read the getters or the streamed dump. Every
 * test builds its own record, so no state passes between them.
 */
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe-record-parser/speminimalrecord.h"

namespace vespora {
namespace {

std::string text(const SPEEvents& events) {
  std::ostringstream out;
  out << events;
  return out.str();
}

// One payload with the number that must be stored from it and the exact names streamed for that
// number, separated by single spaces from the lowest bit up.
struct EventsCase {
  const char* name;
  std::vector<uint8_t> payload;
  uint32_t kept;
  const char* text;
};

// The first payload byte is the lowest. {0xA8, 0x02} gives 0x0002A8, whose set bits 3, 5, 7 and 9
// print as l1d-refill, tlb-walk, mispredict and llc-miss. A set bit without a name, such as bit
// 16, stays in the number but prints nothing.
const EventsCase kEventsCases[] = {
    {"OneByte", {0x06}, 0x000006, "retired l1d-access"},
    {"TwoBytes", {0xA8, 0x02}, 0x0002A8, "l1d-refill tlb-walk mispredict llc-miss"},
    {"FourBytesKeepsThree", {0x01, 0x0C, 0x06, 0xFF}, 0x060C01,
     "exception remote-access align-latency sve-partial sve-empty"},
    {"EightBytesKeepsThree", {0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x000002, "retired"},
    {"UnnamedBitOnly", {0x00, 0x00, 0x01}, 0x010000, ""},
    {"AllNamed", {0xFF, 0x0F, 0x06}, 0x060FFF,
     "exception retired l1d-access l1d-refill tlb-access tlb-walk not-taken mispredict "
     "llc-access llc-miss remote-access align-latency sve-partial sve-empty"},
};

// GoogleTest finds this through the argument's namespace and shows a failing case by its name
// instead of a dump of its bytes.
void PrintTo(const EventsCase& c, std::ostream* out) { *out << c.name; }

class EventsTest : public ::testing::TestWithParam<EventsCase> {};

TEST_P(EventsTest, KeepsLowThreeBytesAndNamesThem) {
  const EventsCase& c = GetParam();
  SPEMinimalRecord record;
  // Stale bits from an earlier packet must not survive a shorter one.
  const uint8_t stale[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  record.events(stale, 8);
  // If one byte replaced only the lowest one, the OneByte case would read 0xFFFF06 here instead of
  // 0x000006.
  record.events(c.payload.data(), uint8_t(c.payload.size()));
  EXPECT_EQ(record.getEvents().value(), c.kept);
  EXPECT_EQ(text(record.getEvents()), c.text);
}

INSTANTIATE_TEST_SUITE_P(Payloads, EventsTest, ::testing::ValuesIn(kEventsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SPEMinimalRecordTest, NullOrEmptyEventsPayloadClears) {
  SPEMinimalRecord record;
  const uint8_t bits[] = {0x06, 0x02, 0x06};
  record.events(bits, 3);
  // A null pointer must clear the events even though the size claims three bytes.
  record.events(nullptr, 3);
  EXPECT_EQ(record.getEvents().value(), 0u);
  // Bits are set again so that the zero-size call starts from a non-zero value and has something
  // to clear.
  record.events(bits, 3);
  record.events(bits, 0);
  EXPECT_EQ(record.getEvents().value(), 0u);
}

TEST(SPEMinimalRecordTest, DefaultAndBeginRecordStatesAreClear) {
  SPEMinimalRecord record;
  // A new record counts as under construction before beginRecord has ever been called; only
  // endRecord turns that off here.
  EXPECT_TRUE(record.isUnderConstruction());
  EXPECT_FALSE(record.hasTimestamp());
  EXPECT_FALSE(record.hasIssuedInstruction());

  record.timestamp(9);
  record.instructionAddress({0x1000, 0x80});
  record.instructionAddress({0x2000, 0x40});  // the last packet wins
  const uint8_t bits[] = {0x80};
  record.events(bits, 1);
  record.endRecord();
  EXPECT_FALSE(record.isUnderConstruction());
  EXPECT_EQ(record.getIssuedInstruction().address, 0x2000u);
  EXPECT_EQ(record.getIssuedInstruction().attributes, 0x40);
  EXPECT_TRUE(record.getEvents().test(SPEEvents::kMispredict));

  record.beginRecord();
  EXPECT_TRUE(record.isUnderConstruction());
  EXPECT_EQ(record.getTimestamp(), 0u);
  EXPECT_EQ(record.getIssuedInstruction().address, 0u);
  EXPECT_EQ(record.getIssuedInstruction().attributes, 0);
  EXPECT_EQ(record.getEvents().value(), 0u);
}

// beginRecord goes through the virtual clear, so a derived record can reset its own fields.
TEST(SPEMinimalRecordTest, BeginRecordCallsVirtualClear) {
  // The override chains to the base clear so that the inherited fields are still reset. A virtual
  // call made during the base's construction could not reach it, so the count of 1 comes from
  // beginRecord alone.
  struct CountingRecord : SPEMinimalRecord {
    int clears = 0;
    void clear() override {
      SPEMinimalRecord::clear();
      ++clears;
    }
  } record;
  record.beginRecord();
  EXPECT_EQ(record.clears, 1);
}

SPEMinimalRecord completedRecord() {
  SPEMinimalRecord record;
  record.beginRecord();
  record.instructionAddress({0xffff0000, 0});
  const uint8_t bits[] = {0x06};
  record.events(bits, 1);
  record.timestamp(42);
  record.endRecord();
  return record;
}

TEST(SPEMinimalRecordTest, DumpLayout) {
  std::ostringstream out;
  // The address is printed in hexadecimal. If that setting leaked out of the operator, the 42 that
  // follows would appear as 2a.
  out << completedRecord() << 42;
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"under construction\": \"0\"\n"
            "    \"timestamp\"         : \"42\"\n"
            "    \"issued instruction\": \"0xffff0000\"\n"
            "    \"events\"            : \"retired l1d-access\"\n"
            "  }42");  // the stream is left in decimal
}

TEST(SPEMinimalRecordTest, DumpFollowsCallerBoolAndBaseAndShowsMissingAddress) {
  std::ostringstream out;
  // The caller's flags shape the boolean and the timestamp, while the address has its 0x prefix
  // with either base. A record that was never ended prints true.
  out << std::boolalpha << std::hex << SPEMinimalRecord();
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"under construction\": \"true\"\n"
            "    \"timestamp\"         : \"0\"\n"
            "    \"issued instruction\": \"0x0\"\n"
            "    \"events\"            : \"\"\n"
            "  }");

  std::ostringstream hexTimestamp;
  hexTimestamp << std::hex << completedRecord();
  EXPECT_NE(hexTimestamp.str().find("\"timestamp\"         : \"2a\""), std::string::npos)
      << hexTimestamp.str();
}

}  // namespace
}  // namespace vespora
