/*
 * Feeds hand-encoded packet bytes to an SPEBuffer and compares the records its iteration yields,
 * then checks how the buffer manages storage. The samples helper turns a buffer into plain values
 * that whole-vector comparisons can use. The storage tests compare raw pointers before and after
 * assign, append and clear, which shows that content is replaced or extended in place and that a
 * refused region changes nothing.
 */
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "spe-record-parser/spebuffer.h"

namespace vespora {
namespace {

using Bytes = std::vector<uint8_t>;

// Member order matters because the expected values are brace-initialised as timestamp, address,
// events.
struct Sample {
  uint64_t timestamp;
  uint64_t address;
  uint32_t events;
  bool operator==(const Sample& o) const {
    return timestamp == o.timestamp && address == o.address && events == o.events;
  }
};

// Iterating the buffer does the parsing. The check inside is an EXPECT because GoogleTest's fatal
// ASSERT macros need a function returning void.
std::vector<Sample> samples(const SPEBuffer& buffer) {
  std::vector<Sample> out;
  for (const SPEMinimalRecord& record : buffer) {
    EXPECT_FALSE(record.isUnderConstruction());
    out.push_back({record.getTimestamp(), record.getIssuedInstruction().address,
                   record.getEvents().value()});
  }
  return out;
}

// Three records; the last one's Timestamp ends exactly at the end of the data.
const Bytes kThreeRecords = {
    0xB0, 0x00, 0x10, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,  // PC 0x401000
    0x42, 0x02, 0x71, 0x01, 0, 0, 0, 0, 0, 0, 0,             // events, timestamp 1
    0x52, 0x20, 0x02, 0x01,                                // events bits 5 and 9, End
    0xB0, 0x04, 0x10, 0x40, 0x00, 0x00, 0x00, 0x00, 0x80,  // PC 0x401004
    0x71, 0x03, 0, 0, 0, 0, 0, 0, 0,                       // timestamp 3
};

TEST(SPEBufferTest, DeliversEveryRecordIncludingTheOneEndingAtTheDataEnd) {
  SPEBuffer buffer(64);
  buffer.assign(kThreeRecords.data(), kThreeRecords.size());
  // A Timestamp or an End packet closes a record, and whatever it did not carry reads as 0. The
  // second record has only events, bytes 0x20 0x02 read little-endian as 0x220, so its timestamp
  // and address are 0. The third has no events, and the 0x80 in the top byte of its PC packet is
  // not part of the address.
  const std::vector<Sample> expected = {{1, 0x401000, 0x02}, {0, 0, 0x220}, {3, 0x401004, 0}};
  EXPECT_EQ(samples(buffer), expected);

  // The same region followed by one Padding byte gives the same records.
  Bytes padded = kThreeRecords;
  // With this byte the last Timestamp no longer touches the end of the data, and the padding must
  // not produce a fourth record.
  padded.push_back(0x00);
  buffer.assign(padded.data(), padded.size());
  EXPECT_EQ(samples(buffer), expected);
}

// Covers both ways of being empty: a buffer that was never assigned, and one given a null pointer
// with length zero.
TEST(SPEBufferTest, EmptyBufferHasNoRecords) {
  SPEBuffer never(16);
  EXPECT_TRUE(never.begin() == never.end());
  SPEBuffer zero(0);
  zero.assign(nullptr, 0);
  EXPECT_TRUE(zero.begin() == zero.end());
  EXPECT_TRUE(zero.position() == zero.limit());
}

TEST(SPEBufferTest, AssignWithinCapacityReusesStorage) {
  SPEBuffer buffer(16);
  const Bytes full(16, 0x01);
  // Starting with 4 bytes and then going to the full 16 would expose storage sized by the first
  // region instead of by the capacity.
  buffer.assign(full.data(), 4);
  const uint8_t* storage = buffer.position();
  buffer.assign(full.data(), full.size());
  EXPECT_EQ(buffer.position(), storage);
  EXPECT_EQ(buffer.limit(), storage + 16);
  // Every 0x01 is an End packet that closes a record of its own, even with nothing before it, so
  // 16 bytes give 16 records.
  EXPECT_EQ(samples(buffer).size(), 16u);
}

// A refused assign must leave both the pointers and the bytes alone, so the old record is parsed
// again after the exception.
TEST(SPEBufferTest, AssignAboveCapacityKeepsPreviousContent) {
  SPEBuffer buffer(16);
  const Bytes first = {0x71, 7, 0, 0, 0, 0, 0, 0, 0};
  buffer.assign(first.data(), first.size());
  const uint8_t* position = buffer.position();
  const uint8_t* limit = buffer.limit();

  const Bytes tooLong(17, 0x01);
  try {
    buffer.assign(tooLong.data(), tooLong.size());
    FAIL() << "a 17-byte region was accepted with capacity 16";
  } catch (const SPERecordParserException& e) {
    EXPECT_EQ(e.code(), BufferTooSmall) << e.what();
  }
  EXPECT_EQ(buffer.position(), position);
  EXPECT_EQ(buffer.limit(), limit);
  const std::vector<Sample> expected = {{7, 0, 0}};
  EXPECT_EQ(samples(buffer), expected);
}

// Regions gathered one after another share the storage reserved once; one that would pass
// the capacity is refused and leaves what was gathered.
TEST(SPEBufferTest, AppendGathersRegionsWithinCapacity) {
  SPEBuffer buffer(16);
  const Bytes first = {0x71, 7, 0, 0, 0, 0, 0, 0, 0};
  const Bytes second = {0x01, 0x01};
  EXPECT_EQ(buffer.append(first.data(), first.size()), 0u);
  const uint8_t* storage = buffer.data();
  // append returns the offset at which the region starts, here 9, right behind the first one.
  EXPECT_EQ(buffer.append(second.data(), second.size()), first.size());
  EXPECT_EQ(buffer.data(), storage) << "no reallocation within the capacity";
  EXPECT_EQ(buffer.size(), 11u);
  EXPECT_EQ(Bytes(buffer.data() + 9, buffer.data() + 11), second);
  try {
    // 11 bytes are held, so 6 more would make 17; the 5 appended further down reach exactly 16.
    buffer.append(first.data(), 6);
    FAIL() << "17 bytes were accepted with capacity 16";
  } catch (const SPERecordParserException& e) {
    EXPECT_EQ(e.code(), BufferTooSmall) << e.what();
  }
  EXPECT_EQ(buffer.size(), 11u);
  EXPECT_EQ(buffer.append(first.data(), 5), 11u) << "exactly up to the capacity fits";
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.begin() == buffer.end());
  EXPECT_EQ(buffer.append(second.data(), second.size()), 0u);
  // clear drops the content but keeps the storage, so the next append starts at offset 0 of the
  // same memory.
  EXPECT_EQ(buffer.data(), storage);
}

TEST(SPEBufferTest, NegativeCapacityIsRefusedLikeAVectorReserve) {
  try {
    SPEBuffer buffer(-1);
    FAIL() << "negative capacity accepted";
  } catch (const std::length_error& e) {
    // The text is libstdc++'s message for a reserve beyond max_size, so this check depends on that
    // standard library.
    EXPECT_STREQ(e.what(), "vector::reserve");
  }
}

}  // namespace
}  // namespace vespora
