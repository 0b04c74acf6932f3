/*
 * Feeds raw packet bytes to SPEBufferIterator and checks what comes out: the order of handler
 * calls, the decoded record, or the error code. Two record types serve as the iterator's target:
 * RecordingHandler logs the calls as text, and SPEMinimalRecord holds the decoded values.
 * Constructing an iterator already parses up to the first record's end, so calls and exceptions
 * can come from the constructor as well as from an increment. The handler log is shared by the
 * whole process and has to be cleared before a parse whose calls are compared. The last test
 * checks the exception types by themselves.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guarded_region.h"
#include "recording_handler.h"
#include "spe-record-parser/spebufferiterator.h"
#include "spe-record-parser/speminimalrecord.h"

namespace vespora {
namespace {

using Bytes = std::vector<uint8_t>;
using Iterator = SPEBufferIterator<RecordingHandler>;

// Lies outside the parser's own codes, which start at 0, so a run without an exception can't be
// mistaken for one that raised EndOfBuffer.
constexpr int kNoError = -1;

// Walks every record of the bytes (placed against a guard page) and returns the handler calls,
// with "deliver" for each record the iterator hands out. errorCode receives the code of a
// parser exception, or kNoError.
std::vector<std::string> walk(const Bytes& bytes, int* errorCode) {
  // The log is static and still holds the calls of the previous case. It has to be emptied before
  // the iterator is constructed, because the constructor already makes handler calls.
  RecordingHandler::log().clear();
  *errorCode = kNoError;
  GuardedRegion region(bytes);
  try {
    // The iterator is built inside the try block because its constructor can throw too, as with a
    // truncated first record. A default-constructed iterator serves as the end.
    for (Iterator it(region.begin(), region.end()), end; it != end; ++it) {
      RecordingHandler::log().push_back("deliver");
    }
  } catch (const SPERecordParserException& e) {
    *errorCode = e.code();
  }
  // Returns a copy, so the result stays valid when the next walk clears the log. After an
  // exception it still holds the calls made up to that point.
  return RecordingHandler::log();
}

struct PacketCase {
  const char* name;
  Bytes bytes;
  std::vector<std::string> calls;
  // Rows that expect no exception leave this out.
  int errorCode = kNoError;
};

// A record is closed by 0x01 or by a timestamp. A new "begin" follows only when bytes remain, so
// {0x01} logs one while a trailing 0x00 adds a second. Events headers 0x42, 0x52, 0x62 and 0x72
// carry 1, 2, 4 and 8 bytes. In an address payload the first seven bytes are the address, lowest
// first, and the eighth holds the attributes: 10 32 54 76 98 BA DC FE becomes dcba9876543210 and
// fe. A record still open when the data ends between packets is never delivered; a packet cut
// short raises UnexpectedEndOfBuffer.
const PacketCase kPacketCases[] = {
    {"Empty", {}, {}},
    {"PaddingOnly", {0x00, 0x00, 0x00}, {"begin"}},
    {"EndAtDataEnd", {0x01}, {"begin", "end", "deliver"}},
    {"PaddingRunThenEnd", {0x00, 0x00, 0x00, 0x01}, {"begin", "end", "deliver"}},
    {"EventsEndPadding",
     {0x42, 0x02, 0x01, 0x00},
     {"begin", "events 02", "end", "deliver", "begin"}},
    {"TimestampCompletesRecord",
     {0x71, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
     {"begin", "timestamp 102030405060708", "end", "deliver"}},
    {"TwoRecordsLastAtDataEnd",
     {0x42, 0x01, 0x01, 0x52, 0x02, 0x03, 0x01},
     {"begin", "events 01", "end", "deliver", "begin", "events 0203", "end", "deliver"}},
    {"Events4", {0x62, 0x01, 0x02, 0x03, 0x04, 0x01}, {"begin", "events 01020304", "end", "deliver"}},
    {"Events8",
     {0x72, 1, 2, 3, 4, 5, 6, 7, 8, 0x01},
     {"begin", "events 0102030405060708", "end", "deliver"}},
    {"InstructionAddress",
     {0xB0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01},
     {"begin", "address dcba9876543210 fe", "end", "deliver"}},
    {"ExtendedInstructionAddress",
     {0x20, 0xB0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01},
     {"begin", "address dcba9876543210 fe", "end", "deliver"}},
    {"ExtendedOtherPrefix",
     {0x21, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 0x01},
     {"begin", "unknown-extended 21 b0 0102030405060708", "end", "deliver"}},
    {"ExtendedOtherAddressIndex",
     {0x20, 0xB1, 1, 2, 3, 4, 5, 6, 7, 8, 0x01},
     {"begin", "unknown-extended 20 b1 0102030405060708", "end", "deliver"}},
    {"ExtendedOneBytePayload",
     {0x3F, 0x49, 0xAA, 0x01},
     {"begin", "unknown-extended 3f 49 aa", "end", "deliver"}},
    {"UnknownCounterPacket", {0x98, 0x34, 0x12, 0x01}, {"begin", "unknown 98 3412", "end", "deliver"}},
    {"UnknownDataAddress",
     {0xB2, 1, 2, 3, 4, 5, 6, 7, 8, 0x01},
     {"begin", "unknown b2 0102030405060708", "end", "deliver"}},
    {"UnknownOperationType", {0x49, 0x01, 0x01}, {"begin", "unknown 49 01", "end", "deliver"}},
    {"UnknownTimestampSized", {0x61, 1, 2, 3, 4, 0x01}, {"begin", "unknown 61 01020304", "end", "deliver"}},
    {"NoPayloadHeaders",
     {0x02, 0x05, 0x1F, 0x01},
     {"begin", "unknown 2 null", "unknown 5 null", "unknown 1f null", "end", "deliver"}},
    {"PartialRecordDropped",
     {0x01, 0x42, 0x02},
     {"begin", "end", "deliver", "begin", "events 02"}},
    {"PartialRecordEndingInPadding",
     {0x01, 0x42, 0x02, 0x00, 0x00},
     {"begin", "end", "deliver", "begin", "events 02"}},
    {"TruncatedEventsPayload",
     {0x01, 0x62, 0x01, 0x02, 0x03},
     {"begin", "end", "deliver", "begin"},
     UnexpectedEndOfBuffer},
    {"LoneExtendedHeader", {0x42, 0x00, 0x20}, {"begin", "events 00"}, UnexpectedEndOfBuffer},
    {"TruncatedExtendedAddress",
     {0x20, 0xB0, 1, 2, 3, 4, 5, 6, 7},
     {"begin"},
     UnexpectedEndOfBuffer},
    {"TruncatedTimestamp", {0x71}, {"begin"}, UnexpectedEndOfBuffer},
};

void PrintTo(const PacketCase& c, std::ostream* out) { *out << c.name; }

class PacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTest, ProducesHandlerCalls) {
  const PacketCase& c = GetParam();
  int errorCode = kNoError;
  // The match covers order and number, so an extra, missing or misplaced call fails. The walk has
  // to run before the next line, since it fills in errorCode.
  EXPECT_THAT(walk(c.bytes, &errorCode), ::testing::ElementsAreArray(c.calls));
  EXPECT_EQ(errorCode, c.errorCode);
}

INSTANTIATE_TEST_SUITE_P(Packets, PacketTest, ::testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One record of every packet shape, in the order hardware writes them.
const Bytes kFullRecord = {
    0xB0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0x80,  // PC address
    0x20, 0xB0, 1, 2, 3, 4, 5, 6, 7, 0x80,                 // extended PC address
    0xB2, 1, 2, 3, 4, 5, 6, 7, 8,                          // data virtual address
    0x64, 0x01, 0x02, 0x03, 0x04,                          // context
    0x49, 0x01,                                            // operation type
    0x52, 0x06, 0x02,                                      // events, 2 bytes
    0x43, 0x00,                                            // data source
    0x99, 0x10, 0x00,                                      // issue latency
    0x98, 0x20, 0x00,                                      // total latency
    0x71, 1, 2, 3, 4, 5, 6, 7, 8,                          // timestamp
};

// Offsets at which each packet of kFullRecord begins, and its end.
const size_t kPacketStarts[] = {0, 9, 19, 28, 33, 35, 38, 40, 43, 46, 55};

// Cutting the data anywhere inside a packet (after its first byte, before its last) raises
// code 1; the region sits against a guard page, so a read past its end would fault.
TEST(PacketTruncationTest, CutInsideAnyPacketRaisesUnexpectedEnd) {
  // Guards the offset table: if a packet is added to kFullRecord or resized without updating the
  // offsets, the test stops here instead of cutting at wrong places.
  ASSERT_EQ(kPacketStarts[std::size(kPacketStarts) - 1], kFullRecord.size());
  for (size_t p = 0; p + 1 < std::size(kPacketStarts); ++p) {
    // For the timestamp packet, which spans offsets 46 to 55, this tries cuts 47 to 54. The
    // two-byte operation type packet at 33 gets the single cut 34.
    for (size_t cut = kPacketStarts[p] + 1; cut < kPacketStarts[p + 1]; ++cut) {
      Bytes prefix(kFullRecord.begin(), kFullRecord.begin() + long(cut));
      GuardedRegion region(prefix);
      try {
        // The record is closed by its final timestamp alone, so no cut can complete it. The
        // exception is expected from the constructor, and entering the loop body would mean that a
        // partial record was delivered.
        for (SPEBufferIterator<SPEMinimalRecord> it(region.begin(), region.end()), end; it != end;
             ++it) {
          ADD_FAILURE() << "record delivered from a cut at " << cut;
        }
        // Reached only when nothing was thrown. ADD_FAILURE doesn't leave the test, so the
        // remaining cuts are still tried.
        ADD_FAILURE() << "no error for a cut at " << cut;
      } catch (const SPERecordParserException& e) {
        EXPECT_EQ(e.code(), UnexpectedEndOfBuffer) << "cut at " << cut << ": " << e.what();
      }
    }
  }
}

// Cutting between packets never raises: the incomplete record is dropped.
TEST(PacketTruncationTest, CutBetweenPacketsDropsRecordQuietly) {
  // Starts at 1 because offset 0 would leave no data, and stops before the last offset because the
  // full data delivers a record. The cuts tried are 9, 19 and so on up to 46.
  for (size_t p = 1; p + 1 < std::size(kPacketStarts); ++p) {
    Bytes prefix(kFullRecord.begin(), kFullRecord.begin() + long(kPacketStarts[p]));
    GuardedRegion region(prefix);
    SPEBufferIterator<SPEMinimalRecord> it(region.begin(), region.end()), end;
    EXPECT_TRUE(it == end) << "cut at " << kPacketStarts[p];
  }
}

TEST(ParsePacketTest, FullRecordDecodes) {
  GuardedRegion region(kFullRecord);
  SPEBufferIterator<SPEMinimalRecord> it(region.begin(), region.end()), end;
  ASSERT_TRUE(it != end);
  EXPECT_FALSE(it->isUnderConstruction());
  // The later of the two address packets wins.
  EXPECT_EQ(it->getIssuedInstruction().address, 0x07060504030201u);
  // Also shows that the data address packet 0xB2, which comes later in the stream, leaves the
  // issued instruction alone: its last byte is 8, not 0x80.
  EXPECT_EQ(it->getIssuedInstruction().attributes, 0x80);
  // The payload bytes 06 02 are read lowest first, giving 0x0206.
  EXPECT_EQ(it->getEvents().value(), 0x0206u);
  EXPECT_EQ(it->getTimestamp(), 0x0807060504030201u);
  ++it;
  EXPECT_TRUE(it == end);
  ++it;  // the end stays the end
  EXPECT_TRUE(it == end);
}

// Called directly with no data left, the decoder resets the record and raises code 0; the
// iterator itself never gets there.
TEST(ParsePacketTest, NoDataLeftRaisesEndOfBufferAndResetsRecord) {
  const Bytes bytes = {0x71, 1, 0, 0, 0, 0, 0, 0, 0};
  GuardedRegion region(bytes);
  // The constructor consumes all nine bytes as one complete timestamp record, which leaves the
  // position at the limit with a timestamp set. Both are checked next, since the direct call below
  // depends on them.
  SPEBufferIterator<SPEMinimalRecord> it(region.begin(), region.end());
  ASSERT_TRUE(it.position() == it.limit());
  ASSERT_TRUE(it->hasTimestamp());
  try {
    it.parsePacket();
    // FAIL returns from the test, so the checks on the reset record run only after an exception.
    FAIL() << "no exception";
  } catch (const SPERecordParserException& e) {
    EXPECT_EQ(e.code(), EndOfBuffer);
  }
  EXPECT_FALSE(it->hasTimestamp());
  EXPECT_TRUE(it->isUnderConstruction());
}

TEST(ParsePacketTest, ReturnsTrueOnlyForRecordEnds) {
  const Bytes bytes = {0x00, 0x00, 0x42, 0x02, 0x05, 0x01, 0x71, 1, 2, 3, 4, 5, 6, 7, 8, 0x00};
  GuardedRegion region(bytes);
  RecordingHandler::log().clear();
  // Construction stops right after the first record's end, the 0x01. The two padding bytes leave
  // no trace in the log, and the position is now at the timestamp header 0x71.
  SPEBufferIterator<RecordingHandler> it(region.begin(), region.end());
  EXPECT_THAT(RecordingHandler::log(),
              ::testing::ElementsAre("begin", "events 02", "unknown 5 null", "end"));
  RecordingHandler::log().clear();
  // The log shows no "begin" for this direct call, and the timestamp alone is enough to return
  // true. Its bytes 1 to 8, lowest first, read as 807060504030201.
  EXPECT_TRUE(it.parsePacket());
  EXPECT_THAT(RecordingHandler::log(), ::testing::ElementsAre("timestamp 807060504030201", "end"));
  RecordingHandler::log().clear();
  // Running out of data after padding returns false instead of raising an error, and the padding
  // byte is consumed, so the position ends at the region's end.
  EXPECT_FALSE(it.parsePacket());  // trailing Padding: nothing reported
  EXPECT_TRUE(RecordingHandler::log().empty());
  EXPECT_TRUE(it.position() == region.end());
}

TEST(ParseErrorTest, TextsDependOnCodeAlone) {
  const std::pair<int, const char*> kTexts[] = {
      {0, "End of the SPE buffer has been reached, no further data to parse"},
      {1, "End of the SPE buffer has been unexpectedly reached; data corrupt or truncated"},
      {2, "Parse error: value expected to be an exception level did not have a recognised value"},
      {3, "Preallocated buffer too small to hold requested SPE buffer data"},
      {4, "Illegal SPE packet or internal parser error"},
      {5, "Unknown SPE parsing exception"},
      {-1, "Unknown SPE parsing exception"},
  };
  // Codes 5 and -1 lie on either side of the known range 0 to 4 and must both fall back to the
  // same text.
  for (const auto& [code, text] : kTexts) {
    EXPECT_STREQ(SPERecordParserException(code).what(), text) << "code " << code;
  }
  const SPEIllegalPacketException illegal(0xB0, 0x20, 4, "here.h", 12);
  // Reading through a base reference shows what a handler that catches only
  // SPERecordParserException would see: the IllegalPacket code and the same text as code 4. The
  // packet details need the derived type.
  const SPERecordParserException& base = illegal;
  EXPECT_EQ(base.code(), IllegalPacket);
  EXPECT_STREQ(base.what(), "Illegal SPE packet or internal parser error");
  EXPECT_EQ(illegal.header(), 0xB0);
  EXPECT_EQ(illegal.extendedHeader(), 0x20);
  EXPECT_EQ(illegal.payloadSize(), 4);
  EXPECT_STREQ(illegal.file(), "here.h");
  EXPECT_EQ(illegal.line(), 12);
}

}  // namespace
}  // namespace vespora
