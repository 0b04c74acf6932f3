// Ring-buffer drain over an in-memory metadata page and data area written as the kernel does.
#include "spe/perfringdrain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "spe/specpuprofiler.h"
#include "tests/pipeline/perfring.h"
#include "tests/pipeline/perfringstatsfields.h"

namespace vespora {
namespace {

using sim::MemoryRing;
using sim::PerfRingWriter;

// Small on purpose of arithmetic: ten 48-byte AUX records leave 32 bytes over, so one filler
// record is enough to bring the ring to an exact fill level. Positions in the data area are
// running counters modulo this size.
constexpr uint64_t kDataSize = 512;
// A region has to lie within this many bytes. An aux_offset equal to it is accepted as the end of
// a region, and one byte more is rejected.
constexpr uint64_t kAuxBytes = 65536;
// The expected messages and reports below spell this number out as "cpu 3", so changing it means
// changing those texts as well.
constexpr int kCpu = 3;

using ringstats::statsDiff;

// Adding or removing a counter changes the size and stops the build here. The check relies on the
// struct holding nothing but 64-bit counters, and the new counter then needs a place in the
// expectations below.
static_assert(sizeof(PerfRingStats) == 35 * sizeof(uint64_t), "35 counters");

// Keeps every region a drain hands on.
struct CollectedRegions final : AuxRegionSink {
  // Copies the description of the region, not the AUX bytes: auxBase still points into the
  // caller's area, which must outlive the list.
  void region(const AuxRegion& r) override { regions.push_back(r); }
  std::vector<AuxRegion> regions;
};

// A region as offset, length and flags, for comparing whole lists.
struct Span {
  uint64_t offset, length, flags;
  // The AUX base address is left out of the comparison because it differs from run to run;
  // RingFixture::drain checks it separately.
  bool operator==(const Span& o) const {
    return offset == o.offset && length == o.length && flags == o.flags;
  }
};

// Lets a failed comparison of region lists print numbers that can be held against the case table.
std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "{" << s.offset << ", " << s.length << ", " << s.flags << "}";
}

// Joins a metadata page with its data area, an AUX area and the state that has to survive from one
// drain to the next. A test writes records through a PerfRingWriter on ring.page(), publishes
// them, then calls drain or drainSpans and looks at the regions, the tail, priorHead and stats.
// Googletest builds a new fixture for each test and each parameter, so counters start afresh
// there, but they add up over several drains within one test.
class RingFixture {
 protected:
  RingFixture() : ring(kDataSize), aux(kAuxBytes, 0) {}

  // Built anew for each drain from the same page and AUX area, so successive drains see one
  // continuing ring.
  PerfRingView view() { return PerfRingView{kCpu, ring.page(), aux.data(), kAuxBytes}; }
  // Passes priorHead and stats on to drainPerfRing, which updates both, so calling this twice acts
  // as two polls of the same CPU. Each call also checks that the returned count matches the
  // regions the sink received and that they all refer to this fixture's AUX area.
  std::vector<AuxRegion> drain() {
    CollectedRegions sink;
    const uint64_t handed = drainPerfRing(view(), priorHead, stats, &sink);
    EXPECT_EQ(handed, sink.regions.size());
    for (const AuxRegion& r : sink.regions) EXPECT_EQ(r.auxBase, aux.data());
    return sink.regions;
  }
  // Goes through drain, so its checks apply here too, and keeps the order in which the regions
  // were handed on.
  std::vector<Span> drainSpans() {
    std::vector<Span> spans;
    for (const AuxRegion& r : drain()) spans.push_back(Span{r.regionOffset, r.regionLength, r.flags});
    return spans;
  }

  MemoryRing ring;
  std::vector<uint8_t> aux;
  // Where the head stood in the data area after the last drain that found data. Null until then,
  // which the error messages show as "prior head=0"; an empty drain leaves it as it is.
  const uint8_t* priorHead = nullptr;
  PerfRingStats stats;
};

// ---------------------------------------------------------------- cursor

TEST(PerfRingCursorTest, ReadsAcrossTheEndAndStopsAtHead) {
  uint8_t area[16];
  // Each byte holds its own index, so a value read from the area shows directly which bytes it was
  // made of and in which order.
  for (int i = 0; i < 16; ++i) area[i] = uint8_t(i);
  // The arguments are the start and end of the area, the reading position and the head. From 12 to
  // the head at 6 there are 4 bytes before the end and 6 after it, 10 in all.
  PerfRingCursor cursor(area, area + 16, area + 12, area + 6);
  uint64_t value = 0;
  ASSERT_TRUE(cursor.readU64(&value));
  // Bytes 12 to 15 come first and bytes 0 to 3 follow after the wrap. Read as a little-endian
  // word, the first byte, 0x0c, is the lowest one.
  EXPECT_EQ(value, 0x030201000f0e0d0cull);
  EXPECT_EQ(cursor.position(), area + 4);
  uint16_t half = 0;
  ASSERT_TRUE(cursor.readU16(&half));
  EXPECT_EQ(half, 0x0504);
  EXPECT_EQ(cursor.position(), nullptr) << "the head ends the cursor";
  EXPECT_EQ(cursor.consumed(), 10u);
  // At the head a read fails instead of going on into bytes that were not published, and advance
  // leaves the cursor and its count where they were.
  EXPECT_FALSE(cursor.readU16(&half));
  cursor.advance();
  EXPECT_EQ(cursor.consumed(), 10u);
}

TEST(PerfRingCursorTest, StartingAtHeadReadsOneLap) {
  uint8_t area[16] = {};
  // Equal positions mean a full lap of 16 bytes, not an empty range. The cursor cannot express
  // "nothing to read", so an empty ring has to be recognised before one is built.
  PerfRingCursor cursor(area, area + 16, area + 8, area + 8);
  // From 8, twelve bytes lead to 20, which wraps to 4. Four bytes of the lap are then left, so the
  // skip of 100 adds only 4 to the count and consumed ends at 16.
  cursor.skip(12);
  EXPECT_EQ(cursor.position(), area + 4);
  cursor.skip(100);  // skipping stops at the head
  EXPECT_EQ(cursor.position(), nullptr);
  EXPECT_EQ(cursor.consumed(), 16u);
}

TEST(PerfRingCursorTest, HeaderValidity) {
  uint8_t area[24] = {};
  // A size of 4 is less than the 8 bytes of the header itself. The size is still reported for use
  // in diagnosis, while payloadLength stays 0 instead of wrapping round below zero on 4 - 8.
  const perf_event_header small{PERF_RECORD_COMM, 7, 4};
  std::memcpy(area, &small, sizeof small);
  PerfRingCursor a(area, area + 24, area, area + 16);
  PerfRingHeader header = a.readHeader();
  EXPECT_FALSE(header.valid);
  EXPECT_EQ(header.size, 4);
  EXPECT_EQ(header.payloadLength, 0u);

  // Valid concerns the header alone: 48 - 8 gives a payload of 40 although the head leaves only 8
  // bytes after the header. Code that reads the payload must still watch for the head.
  const perf_event_header good{PERF_RECORD_AUX, 2, 48};
  std::memcpy(area, &good, sizeof good);
  PerfRingCursor b(area, area + 24, area, area + 16);
  header = b.readHeader();
  EXPECT_TRUE(header.valid);
  EXPECT_EQ(header.type, uint32_t(PERF_RECORD_AUX));
  EXPECT_EQ(header.misc, 2);
  EXPECT_EQ(header.payloadLength, 40u);

  PerfRingCursor c(area, area + 24, area, area + 6);  // head cuts the header
  EXPECT_FALSE(c.readHeader().valid);
}

// ---------------------------------------------------------------- one drain, table of cases

struct DrainCase {
  const char* name;
  // Any value is allowed, not only one below the size of the data area. Its remainder modulo
  // kDataSize decides where the first record lies and whether the data wraps.
  uint64_t start;  // running byte counter where the unread data begins
  // Only places the records; the test publishes them afterwards, so the drain sees them all at
  // once.
  std::function<void(PerfRingWriter&)> write;
  std::vector<Span> regions;  // handed on, oldest first
  // In each row this equals all the bytes written, good or bad. A tail left short of the head
  // would make the next drain meet the same bad bytes again and would keep space from the kernel.
  uint64_t tailAdvance;
  std::function<void(PerfRingStats&)> expected;
  // TID, TAIL and HEAD stand for values known only at run time and are filled in by the test.
  std::string message;  // expected on standard error; empty: nothing is printed
};

const DrainCase kDrainCases[] = {
    {"OneAuxRecord", 0, [](PerfRingWriter& w) { w.auxRecord(8192, 4096, 0x5, 0, 40); }, {{4096, 4096, 0x5}}, 40,
     [](PerfRingStats& s) {
       s.auxTruncatedRecords = 1;
       s.normalDrains = 1, s.recordsRead = 1, s.auxRecordsFlagged = 1;
       s.maxAuxLength = s.totalAuxLength = 4096;
       s.auxBytesFlagged = 4096;
     },
     ""},
    // Consecutive regions (a context switch, then the half mark) are all still intact.
    {"EveryRegionOfADrainIsHandedOn", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0x2);
       w.auxRecord(24576, 8192, 0x2 | 0x8);
       w.auxRecord(32768, 8192, 0x2);
     },
     {{4096, 4096, 0x2}, {16384, 8192, 0xA}, {24576, 8192, 0x2}}, 144,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 3, s.auxRecordsFlagged = 3;
       s.auxCollisionRecords = 1;
       s.maxAuxLength = 8192, s.totalAuxLength = 20480;
       s.auxBytesFlagged = 20480;
     },
     ""},
    // The hardware went more than once round the area: a region is intact only while less
    // than the area's length was written after its start, padding at the wrap included.
    {"RegionsOverwrittenBeforeTheDrainAreMissed", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(32768, 32768, 0x2);   // [0, 32 KiB): 40 KiB written after its end
       w.auxRecord(65500, 32732, 0x2);   // [32 KiB, 64 KiB - 36), then 36 bytes of padding
       w.auxRecord(8192, 8192, 0x2);     // [0, 8 KiB)
     },
     {{32768, 32732, 0x2}, {0, 8192, 0x2}}, 144,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 3, s.auxRecordsFlagged = 2, s.auxRecordsMissed = 1;
       s.maxAuxLength = 32768, s.totalAuxLength = 32768 + 32732 + 8192;
       s.auxBytesFlagged = 32732 + 8192;
       s.auxRecordsOverwritten = 1, s.auxBytesMissed = s.auxBytesOverwritten = 32768;
     },
     ""},
    // Exactly one area's length written from the second region's start keeps it ...
    {"ExactlyOneAreaFromARegionStartKeepsIt", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(16384, 16384, 0x2);
       w.auxRecord(65536, 49152, 0x2);
       w.auxRecord(16384, 16384, 0x2);
     },
     {{16384, 49152, 0x2}, {0, 16384, 0x2}}, 144,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 3, s.auxRecordsFlagged = 2, s.auxRecordsMissed = 1;
       s.maxAuxLength = 49152, s.totalAuxLength = 16384 + 49152 + 16384;
       s.auxBytesFlagged = 49152 + 16384;
       s.auxRecordsOverwritten = 1, s.auxBytesMissed = s.auxBytesOverwritten = 16384;
     },
     ""},
    // ... and one byte more (one byte of padding before the last region) does not.
    {"OneByteMoreThanAnAreaLosesIt", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(16384, 16384, 0x2);
       w.auxRecord(65536, 49152, 0x2);
       w.auxRecord(16385, 16384, 0x2);
     },
     {{1, 16384, 0x2}}, 144,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 3, s.auxRecordsFlagged = 1, s.auxRecordsMissed = 2;
       s.maxAuxLength = 49152, s.totalAuxLength = 16384 + 49152 + 16384;
       s.auxBytesFlagged = 16384;
       s.auxRecordsOverwritten = 2, s.auxBytesMissed = s.auxBytesOverwritten = 16384 + 49152;
     },
     ""},
    // The kernel dropped PERF_RECORD_AUX records while the ring was full: how much the
    // hardware wrote meanwhile is unknown, so nothing before the gap is vouched for.
    {"LostRecordHidesTheRegionsBeforeIt", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0x2);
       w.record(PERF_RECORD_LOST, 32);
       w.auxRecord(20480, 4096, 0x3 | 0x4);
     },
     {{16384, 4096, 0x7}}, 128,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 3, s.lostRecords = 1;
       s.auxRecordsFlagged = 1, s.auxRecordsMissed = 1, s.auxTruncatedRecords = 1;
       s.auxRecordsMissedRingFull = 1;
       s.maxAuxLength = 4096, s.totalAuxLength = 8192;
       s.auxBytesFlagged = 4096, s.auxBytesMissed = s.auxBytesMissedRingFull = 4096;
     },
     ""},
    // The hardware wrote 16 bytes past the newest region that no record announced (the
    // area's head says so): they came round onto the start of the oldest region.
    {"UnannouncedBytesAfterTheNewestRegionCount", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(32768, 32768, 0x2);
       w.auxRecord(65536, 32768, 0x2);
       w.auxHead(16);
     },
     {{32768, 32768, 0x2}}, 96,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 2, s.auxRecordsFlagged = 1, s.auxRecordsMissed = 1;
       s.maxAuxLength = 32768, s.totalAuxLength = 65536;
       s.auxBytesFlagged = 32768;
       s.auxRecordsOverwritten = 1, s.auxBytesMissed = s.auxBytesOverwritten = 32768;
     },
     ""},
    // One more PERF_RECORD_AUX still fits (the kernel keeps one byte free): nothing was
    // dropped since the last drain ...
    {"RoomForOneMoreAuxRecordKeepsTheRegions", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0x2);
       w.record(PERF_RECORD_COMM, kDataSize - sim::kAuxRecordBytes - 56);
     },
     {{4096, 4096, 0x2}}, kDataSize - 56,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 2, s.commRecords = 1, s.auxRecordsFlagged = 1;
       s.maxAuxLength = s.totalAuxLength = 4096;
       s.auxBytesFlagged = 4096;
     },
     ""},
    // ... with exactly 48 bytes free (records are whole words), it does not, as the kernel
    // keeps one byte free: the kernel may have dropped records it has not reported yet,
    // regions of any length, whole laps of the area included, so nothing is vouched for.
    {"RingTooFullForAnotherAuxRecordHidesTheRegions", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0x2);
       w.record(PERF_RECORD_COMM, kDataSize - sim::kAuxRecordBytes - 48);
     },
     {}, kDataSize - 48,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 2, s.commRecords = 1, s.auxRecordsMissed = 1;
       s.auxRecordsMissedRingFull = 1;
       s.maxAuxLength = s.totalAuxLength = 4096;
       s.auxBytesMissed = s.auxBytesMissedRingFull = 4096;
     },
     ""},
    {"AuxOfSizeZeroIsFlagged", 0, [](PerfRingWriter& w) { w.auxRecord(1024, 0, 0); }, {{1024, 0, 0}}, 48,
     [](PerfRingStats& s) { s.normalDrains = 1, s.recordsRead = 1, s.auxRecordsFlagged = 1; },
     ""},
    {"AuxOffsetBelowSize", 0,
     [](PerfRingWriter& w) {
       w.record(PERF_RECORD_COMM, 24);
       w.auxRecord(2048, 4096, 0);
     },
     {}, 72,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 2, s.commRecords = 1, s.auxRecordsFailed = 1;
     },
     "Tovrin Orvex sampler [TID]: Unexpected perf event AUX record seen (2048, 4096) for SPE "
     "profiling\n"},
    {"AuxOffsetBeyondArea", 0, [](PerfRingWriter& w) { w.auxRecord(kAuxBytes + 1, 16, 0); },
     {}, 48,
     [](PerfRingStats& s) { s.normalDrains = 1, s.recordsRead = 1, s.auxRecordsFailed = 1; },
     "Tovrin Orvex sampler [TID]: Unexpected perf event AUX record seen (65537, 16) for SPE "
     "profiling\n"},
    {"ShortAuxRecordAtHead", 0, [](PerfRingWriter& w) { w.auxRecord(8192, 4096, 0, 0, 24); },
     {}, 24,
     [](PerfRingStats& s) { s.normalDrains = 1, s.recordsRead = 1, s.auxRecordsFailed = 1; },
     "Tovrin Orvex sampler [TID]: Failed to read perf event AUX record for SPE profiling\n"},
    {"ShortAuxRecordFollowedByAnother", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0, 0, 24);
       w.record(PERF_RECORD_COMM, 24);
     },
     {}, 48,
     [](PerfRingStats& s) {
       // A rejected record is no region: its size is in neither length figure.
       s.normalDrains = 1, s.recordsRead = 2, s.commRecords = 1, s.auxRecordsFailed = 1;
     },
     "Tovrin Orvex sampler [TID]: Failed to read perf event AUX record for SPE profiling\n"},
    {"HeaderTooShortFirst", 0, [](PerfRingWriter& w) { w.record(PERF_RECORD_COMM, 4); }, {}, 8, [](PerfRingStats& s) { s.normalDrains = 1, s.headerReadFailures = 1; },
     "Tovrin Orvex sampler [TID]: Failed to read perf_event_header for SPE profiling on cpu 3 "
     "(first read for this drain of the perf buffer). tail=TAIL head=HEAD prior head=0\n"},
    {"HeaderTooShortLater", 0,
     [](PerfRingWriter& w) {
       w.record(PERF_RECORD_COMM, 24);
       w.record(PERF_RECORD_COMM, 4);
       w.record(PERF_RECORD_COMM, 8);  // discarded: no boundary after a bad header is trusted
     },
     {}, 40,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 1, s.commRecords = 1, s.headerReadFailures = 1;
     },
     "Tovrin Orvex sampler [TID]: Failed to read perf_event_header for SPE profiling on cpu 3. "
     "tail=TAIL head=HEAD prior head=0\n"},
    {"HeaderCutByHead", 0,
     [](PerfRingWriter& w) {
       const perf_event_header h{PERF_RECORD_COMM, 0, 24};
       w.write(&h, 4);
     },
     {}, 4, [](PerfRingStats& s) { s.normalDrains = 1, s.headerReadFailures = 1; },
     "Tovrin Orvex sampler [TID]: Failed to read perf_event_header for SPE profiling on cpu 3 "
     "(first read for this drain of the perf buffer). tail=TAIL head=HEAD prior head=0\n"},
    {"BadAuxIsConsumedAndTheDrainReadsOn", 0,
     [](PerfRingWriter& w) {
       w.record(PERF_RECORD_COMM, 24);
       w.auxRecord(2048, 4096, 0);
       w.auxRecord(8192, 4096, 3);
       w.record(PERF_RECORD_EXIT, 16);
     },
     {{4096, 4096, 3}}, 136,
     [](PerfRingStats& s) {
       s.auxTruncatedRecords = 1;
       s.normalDrains = 1, s.recordsRead = 4, s.commRecords = 1, s.exitRecords = 1;
       s.auxRecordsFailed = 1, s.auxRecordsFlagged = 1;
       s.maxAuxLength = s.totalAuxLength = 4096;
       s.auxBytesFlagged = 4096;
     },
     "Tovrin Orvex sampler [TID]: Unexpected perf event AUX record seen (2048, 4096) for SPE "
     "profiling\n"},
    {"ShortAuxIsLeftByItsDeclaredSize", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0, 0, 16);  // only aux_offset: the next header is not a word
       w.auxRecord(16384, 2048, 1);
     },
     {{14336, 2048, 1}}, 64,
     [](PerfRingStats& s) {
       s.auxTruncatedRecords = 1;
       s.normalDrains = 1, s.recordsRead = 2, s.auxRecordsFailed = 1, s.auxRecordsFlagged = 1;
       s.maxAuxLength = 2048, s.totalAuxLength = 2048;
       s.auxBytesFlagged = 2048;
     },
     "Tovrin Orvex sampler [TID]: Unexpected perf event AUX record seen (8192, 13510798882111499) "
     "for SPE profiling\n"},
    // A record that cannot be used is a hole in the sequence: the region before it is
    // counted missed, the bad record failed; each record is counted once.
    {"GoodAuxThenBadAux", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0);
       w.auxRecord(kAuxBytes + 1, 16, 0);
     },
     {}, 96,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 2, s.auxRecordsMissed = 1, s.auxRecordsFailed = 1;
       s.maxAuxLength = s.totalAuxLength = 4096;
       s.auxBytesMissed = 4096;  // before the bad record: neither overwritten nor ring full
     },
     "Tovrin Orvex sampler [TID]: Unexpected perf event AUX record seen (65537, 16) for SPE "
     "profiling\n"},
    {"RecordRunningPastHeadIsConsumed", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0);
       const perf_event_header h{PERF_RECORD_COMM, 0, 200};
       uint8_t bytes[40] = {};
       std::memcpy(bytes, &h, sizeof h);
       w.write(bytes, sizeof bytes);
     },
     {{4096, 4096, 0}}, 88,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 2, s.commRecords = 1, s.auxRecordsFlagged = 1;
       s.maxAuxLength = s.totalAuxLength = 4096;
       s.auxBytesFlagged = 4096;
     },
     ""},
    {"EveryRecordTypeCounted", 0,
     [](PerfRingWriter& w) {
       for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u, 13u, 14u, 15u, 16u, 99u}) {
         w.record(type, 16);
       }
     },
     {}, 256,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 16;
       s.mmapRecords = s.lostRecords = s.commRecords = s.exitRecords = s.throttleRecords = 1;
       s.unthrottleRecords = s.forkRecords = s.readEventRecords = s.sampleRecords = 1;
       s.mmap2Records = s.itraceStartRecords = s.lostSamplesRecords = s.switchRecords = 1;
       s.switchCpuWideRecords = 1, s.otherRecords = 2;
     },
     ""},
    {"RecordsStraddlingTheEnd", kDataSize - 20,
     [](PerfRingWriter& w) {
       w.record(PERF_RECORD_LOST, 16);
       w.auxRecord(65536, 65536, 7);
     },
     {{0, 65536, 7}}, 64,
     [](PerfRingStats& s) {
       s.auxTruncatedRecords = 1;
       s.wrappedDrains = 1, s.recordsRead = 2, s.lostRecords = 1, s.auxRecordsFlagged = 1;
       s.maxAuxLength = s.totalAuxLength = 65536;
       s.auxBytesFlagged = 65536;
     },
     ""},
    // Every record of a full ring is read; its regions cannot be vouched for (see above).
    {"FullRingIsRead", 0,
     [](PerfRingWriter& w) {
       w.auxRecord(8192, 4096, 0);
       w.record(PERF_RECORD_COMM, kDataSize - sim::kAuxRecordBytes);
     },
     {}, kDataSize,
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 2, s.commRecords = 1, s.auxRecordsMissed = 1, s.auxRecordsMissedRingFull = 1;
       s.maxAuxLength = s.totalAuxLength = 4096;
       s.auxBytesMissed = s.auxBytesMissedRingFull = 4096;
     },
     ""},
    {"FullRingWrappedIsRead", 3 * kDataSize + 100,
     [](PerfRingWriter& w) {
       w.record(PERF_RECORD_COMM, kDataSize - sim::kAuxRecordBytes);
       w.auxRecord(8192, 4096, 0);
     },
     {}, kDataSize,
     [](PerfRingStats& s) {
       s.wrappedDrains = 1, s.recordsRead = 2, s.commRecords = 1, s.auxRecordsMissed = 1, s.auxRecordsMissedRingFull = 1;
       s.maxAuxLength = s.totalAuxLength = 4096;
       s.auxBytesMissed = s.auxBytesMissedRingFull = 4096;
     },
     ""},
};

// Without this, googletest would describe the parameter by its raw bytes.
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class DrainTest : public RingFixture, public ::testing::TestWithParam<DrainCase> {};

// The messages give positions as the low 32 bits of the address, in hexadecimal and without a
// prefix. At most 8 digits and the terminator are needed, so 16 characters suffice.
std::string hex32(const void* p) {
  char text[16];
  snprintf(text, sizeof text, "%x", unsigned(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Sets the running counters, writes the row's records, publishes them and drains once. The
// regions, the tail, priorHead, the full set of counters and the text on standard error must then
// all match the row.
TEST_P(DrainTest, Drain) {
  const DrainCase& c = GetParam();
  ring.setPosition(c.start);
  PerfRingWriter writer(ring.page());
  c.write(writer);
  // Until the head is published the drain would find an empty ring.
  writer.publish();
  // Worked out from the counters before the drain, because the drain moves the tail and the
  // message names the old one.
  const uint8_t* tailPosition = ring.data() + c.start % kDataSize;
  const uint8_t* headPosition = ring.data() + writer.head() % kDataSize;

  ::testing::internal::CaptureStderr();
  const std::vector<Span> regions = drainSpans();
  const std::string printed = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(regions, c.regions);
  EXPECT_EQ(ring.tail(), c.start + c.tailAdvance);
  EXPECT_EQ(priorHead, headPosition);
  PerfRingStats expected;
  c.expected(expected);
  EXPECT_EQ(statsDiff(stats, expected), "");

  std::string message = c.message;
  // Replaces the first occurrence only and does nothing if there is none, so rows without a
  // message pass through unchanged. The fixed text writes tail and head in small letters, which
  // keeps it apart from the placeholders.
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = message.find(from);
    if (at != std::string::npos) message.replace(at, from.size(), to);
  };
  // The message carries the id of the calling thread, and the drain ran on this one.
  replace("TID", std::to_string(gettid()));
  replace("TAIL", hex32(tailPosition));
  replace("HEAD", hex32(headPosition));
  EXPECT_EQ(printed, message);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Records, DrainTest, ::testing::ValuesIn(kDrainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- drains in sequence

class DrainSequenceTest : public RingFixture, public ::testing::Test {};

TEST_F(DrainSequenceTest, EmptyDrainsCountStreaksAndLeaveTheTail) {
  // Puts head and tail at the same non-zero count, so a tail that was reset or moved by an empty
  // drain would show.
  ring.setPosition(64);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(ring.tail(), 64u);
  EXPECT_EQ(priorHead, nullptr);
  EXPECT_EQ(stats.emptyDrains, 2u);
  EXPECT_EQ(stats.longestEmptyStreak, 2u);

  PerfRingWriter writer(ring.page());
  writer.auxRecord(8192, 4096, 0);
  writer.publish();
  EXPECT_EQ(drainSpans(), (std::vector<Span>{{4096, 4096, 0}}));
  EXPECT_TRUE(drain().empty()) << "no new data since the last drain";
  // The drain with data ended the first streak of two, so counting starts again at 1 while the
  // longest streak stays at 2. The total of empty drains goes on to 3.
  EXPECT_EQ(stats.currentEmptyStreak, 1u);
  EXPECT_EQ(stats.longestEmptyStreak, 2u);
  EXPECT_EQ(stats.emptyDrains, 3u);
  EXPECT_EQ(stats.normalDrains, 1u);
}

// Exactly one lap of new data leaves head and tail at the same place in the data area; the
// running counters tell it from an empty ring.
TEST_F(DrainSequenceTest, ExactLapSinceLastDrainIsRead) {
  PerfRingWriter writer(ring.page());
  writer.auxRecord(8192, 4096, 0);
  writer.publish();
  ASSERT_EQ(drainSpans(), (std::vector<Span>{{4096, 4096, 0}}));
  const uint8_t* firstHead = priorHead;

  // 464 bytes here and 48 in the next record make exactly 512. They fit only because the first
  // drain handed its 48 bytes back.
  writer.record(PERF_RECORD_COMM, kDataSize - sim::kAuxRecordBytes);
  writer.auxRecord(32768, 512, 9);
  writer.publish();
  ASSERT_EQ(ring.data() + writer.head() % kDataSize, firstHead);
  // Read, and not vouched for: a ring this full may have dropped records.
  EXPECT_EQ(drainSpans(), (std::vector<Span>{}));
  // 48 bytes from the first drain and 512 from the second: the tail is a running count, not an
  // offset into the area.
  EXPECT_EQ(ring.tail(), sim::kAuxRecordBytes + kDataSize);
  EXPECT_EQ(stats.emptyDrains, 0u);
  EXPECT_EQ(stats.recordsRead, 3u);
  // This one comes from the first drain. The region of the second is counted as missed instead,
  // although its record was read.
  EXPECT_EQ(stats.auxRecordsFlagged, 1u);
  EXPECT_EQ(stats.auxRecordsMissedRingFull, 1u);
}

// A full ring, or exactly one lap of new data, whose first record is bad: the record is
// reported once, the drains after it find nothing new and print nothing, and the space is
// handed back so the kernel writes again.
struct FullRingCase {
  const char* name;
  uint64_t start;  // running byte counter before the lap
  bool badHeader;  // a header of size 4; otherwise an out-of-range PERF_RECORD_AUX
};

void PrintTo(const FullRingCase& c, std::ostream* os) { *os << c.name; }

class FullRingBadFirstRecordTest : public RingFixture,
                                   public ::testing::TestWithParam<FullRingCase> {};

// Fills the ring behind a bad first record, polls four times, then lets the writer continue. A
// drain that left the tail at the bad record would report it again on each poll and keep the
// writer out for good.
TEST_P(FullRingBadFirstRecordTest, ReportedOnceNeverBlocks) {
  const FullRingCase& c = GetParam();
  ring.setPosition(c.start);
  PerfRingWriter writer(ring.page());
  if (c.badHeader) {
    ASSERT_TRUE(writer.record(PERF_RECORD_COMM, 4));
    // The bad header takes 8 bytes, this record 456 and the AUX record below 48, which makes 512.
    // In the other branch the sum is 48 + 416 + 48.
    ASSERT_TRUE(writer.record(PERF_RECORD_COMM, kDataSize - 8 - sim::kAuxRecordBytes));
  } else {
    ASSERT_TRUE(writer.auxRecord(2048, 4096, 0));
    ASSERT_TRUE(writer.record(PERF_RECORD_COMM, kDataSize - 2 * sim::kAuxRecordBytes));
  }
  ASSERT_TRUE(writer.auxRecord(8192, 4096, 1));
  // Writer calls fail when there is no room, so the returned values and this check together
  // establish that the ring is full to the byte.
  ASSERT_EQ(writer.space(), 0u) << "the data area is full";
  writer.publish();

  ::testing::internal::CaptureStderr();
  const std::vector<Span> first = drainSpans();
  for (int poll = 0; poll < 3; ++poll) EXPECT_TRUE(drain().empty());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_EQ(ring.tail(), c.start + kDataSize) << "the whole lap is handed back";
  EXPECT_EQ(stats.emptyDrains, 3u);
  // Each case raises just one of the two counters, so the sum fits both and also shows that the
  // later polls added nothing.
  EXPECT_EQ(stats.headerReadFailures + stats.auxRecordsFailed, 1u);
  EXPECT_TRUE(first.empty()) << "nothing in a ring this full is vouched for";
  // Holds only for the bad AUX record, whose header still tells where the next record starts.
  // After a bad header the rest of the lap is discarded unread, so neither counter would rise.
  if (!c.badHeader) {
    EXPECT_EQ(stats.commRecords, 1u) << "the records after the bad one are read at once";
    EXPECT_EQ(stats.auxRecordsMissedRingFull, 1u);
  }

  ASSERT_TRUE(writer.auxRecord(16384, 512, 2)) << "the kernel can write again";
  writer.publish();
  ::testing::internal::CaptureStderr();
  const std::vector<Span> next = drainSpans();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // With the ring emptied there is room for further records, so this region is vouched for again
  // and begins at 16384 - 512 = 15872.
  EXPECT_EQ(next, (std::vector<Span>{{16384 - 512, 512, 2}}));
  EXPECT_EQ(stats.headerReadFailures + stats.auxRecordsFailed, 1u);
}

// Each kind of bad record is tried from offset 0, where the lap ends at the end of the area, and
// from offset 200 (5 * 512 + 200), where it wraps.
const FullRingCase kFullRingCases[] = {
    {"BadHeaderFullRing", 0, true},
    {"BadHeaderExactLap", 5 * kDataSize + 200, true},
    {"BadAuxFullRing", 0, false},
    {"BadAuxExactLap", 5 * kDataSize + 200, false},
};

INSTANTIATE_TEST_SUITE_P(Drain, FullRingBadFirstRecordTest, ::testing::ValuesIn(kFullRingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A data area of no bytes, and a CPU with nothing mapped, drain as empty.
TEST_F(DrainSequenceTest, DataAreaOfSizeZeroIsEmpty) {
  MemoryRing none(0);
  // Claims 64 unread bytes in an area that has none. The size must be looked at before the
  // counters are used, since a position modulo 0 is undefined; the drain counts as empty and
  // leaves the tail at 0.
  none.page()->data_head = 64;
  // The view is built by hand because the fixture's drain works on its own ring, which has a data
  // area.
  const PerfRingView empty{kCpu, none.page(), aux.data(), kAuxBytes};
  ::testing::internal::CaptureStderr();
  CollectedRegions sink;
  EXPECT_EQ(drainPerfRing(empty, priorHead, stats, &sink), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(sink.regions.empty());
  EXPECT_EQ(stats.emptyDrains, 1u);
  EXPECT_EQ(stats.recordsRead, 0u);
  EXPECT_EQ(none.tail(), 0u);
}

TEST_F(DrainSequenceTest, ProfilerWithNothingMappedIsEmpty) {
  // Nothing is opened or mapped for this object, so its drain has to return before it touches a
  // ring.
  SPECpuProfiler unmapped;
  CollectedRegions sink;
  EXPECT_EQ(unmapped.drain(&sink), 0u);
  EXPECT_TRUE(sink.regions.empty());
  EXPECT_EQ(unmapped.statistics().recordsRead, 0u);
}

// A writer thread plays the kernel: it writes records only into space the reader has handed
// back (data_tail, acquire) and publishes data_head (release). Every record carries a checksum
// of its sequence number, so a record overwritten while it was being read shows up. Under
// ThreadSanitizer a missing release on data_tail is reported as a race on the record bytes.
// Where the kernel would drop a record this writer waits instead, so it must not fill the ring
// past room for one more PERF_RECORD_AUX (and the kernel's free byte): a ring that full is what
// a kernel that dropped records leaves too, and the drain rightly vouches for nothing in it.
TEST_F(DrainSequenceTest, ConcurrentWriterNeverOverwritesUnreadRecords) {
  constexpr uint64_t kRecords = 20000;
  std::atomic<bool> done{false};
  std::thread kernel([&] {
    PerfRingWriter writer(ring.page());
    for (uint64_t n = 1; n <= kRecords;) {
      if (writer.space() < 2 * sim::kAuxRecordBytes + 1) {
        std::this_thread::yield();
        continue;
      }
      // aux_offset encodes the sequence number; aux_size repeats it so a torn read is caught.
      EXPECT_TRUE(writer.auxRecord(n % kAuxBytes + 1, n % kAuxBytes + 1, n));
      writer.publish();
      ++n;
    }
    done = true;
  });
  uint64_t lastFlags = 0;
  uint64_t regions = 0;
  while (true) {
    const bool finished = done.load();
    const uint64_t readBefore = stats.recordsRead;
    const std::vector<AuxRegion> handed = drain();
    // Every region starts at 0, so each comes round over the one before it: of the records a
    // drain reads only the newest is intact, and that one always is.
    ASSERT_EQ(handed.size(), stats.recordsRead != readBefore ? 1u : 0u)
        << "the newest region of every drain is intact";
    for (const AuxRegion& region : handed) {
      ASSERT_EQ(region.regionOffset, 0u) << "torn record " << region.flags;
      ASSERT_GT(region.flags, lastFlags);
      ASSERT_EQ(region.regionLength, region.flags % kAuxBytes + 1);
      lastFlags = region.flags;
      ++regions;
    }
    if (finished && ring.tail() == __atomic_load_n(&ring.page()->data_head, __ATOMIC_ACQUIRE)) {
      break;
    }
  }
  kernel.join();
  EXPECT_EQ(lastFlags, kRecords) << "the newest region of the last drain is intact";
  EXPECT_EQ(stats.auxRecordsFailed + stats.headerReadFailures, 0u);
  EXPECT_EQ(stats.auxRecordsMissedRingFull, 0u) << "the ring never looked as if records were dropped";
  EXPECT_EQ(stats.auxRecordsFlagged + stats.auxRecordsOverwritten, kRecords);
  EXPECT_EQ(stats.auxRecordsFlagged, regions);
}

// ---------------------------------------------------------------- per-CPU report

struct ReportCase {
  const char* name;
  std::function<void(PerfRingStats&)> stats;
  // False passes a null runtime, and the line with the average number of records per second is
  // then left out.
  bool withRuntime;
  std::string text;  // PID stands for the process id
};

const ReportCase kReportCases[] = {
    {"NeverDrained", [](PerfRingStats&) {}, true,
     "=\n= ******** SPE sampling report for cpu 3 on pid PID : no activity ********\n"},
    {"OnlyEmptyDrains",
     [](PerfRingStats& s) { s.emptyDrains = s.longestEmptyStreak = s.currentEmptyStreak = 4; },
     false,
     "=\n= ******** SPE sampling report for cpu 3 on pid PID **********************\n"
     "=  # times perf ring buffer drained    : 4\n"
     "=      * # times no new perf records   : 4\n"
     "=  Longest consecutive series of no perf updates: 4\n"
     "= **************************************************************************\n=\n"},
    {"Records",
     [](PerfRingStats& s) {
       s.emptyDrains = 2, s.wrappedDrains = 1, s.normalDrains = 5, s.recordsRead = 12;
       s.headerReadFailures = 1, s.auxRecordsMissed = 1, s.auxRecordsFailed = 1;
       s.auxRecordsFlagged = 6, s.lostRecords = 2, s.switchCpuWideRecords = 1, s.otherRecords = 1;
       s.longestEmptyStreak = 2, s.maxAuxLength = 6000, s.totalAuxLength = 8 * 3072;
       s.auxBytesFlagged = 6 * 3072, s.auxBytesMissed = 3072;
     },
     true,
     "=\n= ******** SPE sampling report for cpu 3 on pid PID **********************\n"
     "=  # times perf ring buffer drained    : 8\n"
     "=      * # times no new perf records   : 2\n"
     "=      * # times buffer wrapped around : 1\n"
     "=      * # times normal buffer read    : 5\n"
     "=  # perf records read                 : 12\n"
     "=  FAILED to read perf at least 1 perf records headers\n"
     "=  Longest consecutive series of no perf updates: 2\n"
     "=  -------------------------------------------------\n"
     "=  Max AUX region length reported by PERF_RECORD_AUX         : 5.86 KiB\n"
     "=  Average AUX region length reported by PERF_RECORD_AUX     : 3.43 KiB\n"
     "=  # PERF_RECORD_AUX records flagged for parsing             : 6\n"
     "=  # PERF_RECORD_AUX records missed (overwritten before read): 1\n"
     "=  # PERF_RECORD_AUX records FAILED to parse                 : 1\n"
     "=  # non-PERF_RECORD_AUX records seen                        : 5\n"
     "=  average # PERF_RECORD_AUX records per second              : 3.20\n"
     "=    * # PERF_RECORD_LOST records seen           : 2\n"
     "=    * # PERF_RECORD_SWITCH_CPU_WIDE records seen: 1\n"
     "=    * # other records seen                      : 1\n"
     "=  -------------------------------------------------\n"
     "=  SPE data read intact                    : 85.71 % of 21504 bytes announced (6 of 7 regions)\n"
     "=    * given up before an unreadable record: 3072 bytes in 1 regions\n"
     "= **************************************************************************\n=\n"},
    // The flag lines and the full-ring line come after the AUX block, each only when its count
    // is non-zero; the completeness lines after the record types, each cause only when it lost
    // something.
    {"FlaggedRegions",
     [](PerfRingStats& s) {
       s.normalDrains = 2, s.recordsRead = 5, s.auxRecordsFlagged = 3;
       s.auxRecordsMissed = 2, s.auxRecordsMissedRingFull = 2;
       s.auxCollisionRecords = 2, s.auxTruncatedRecords = 1;
       s.maxAuxLength = 2048, s.totalAuxLength = 5 * 1024;
       s.auxBytesFlagged = 3072, s.auxBytesMissed = s.auxBytesMissedRingFull = 2048;
     },
     false,
     "=\n= ******** SPE sampling report for cpu 3 on pid PID **********************\n"
     "=  # times perf ring buffer drained    : 2\n"
     "=      * # times no new perf records   : 0\n"
     "=      * # times buffer wrapped around : 0\n"
     "=      * # times normal buffer read    : 2\n"
     "=  # perf records read                 : 5\n"
     "=  -------------------------------------------------\n"
     "=  Max AUX region length reported by PERF_RECORD_AUX         : 2.00 KiB\n"
     "=  Average AUX region length reported by PERF_RECORD_AUX     : 1.00 KiB\n"
     "=  # PERF_RECORD_AUX records flagged for parsing             : 3\n"
     "=  # PERF_RECORD_AUX records missed (overwritten before read): 2\n"
     "=  # PERF_RECORD_AUX records FAILED to parse                 : 0\n"
     "=  # non-PERF_RECORD_AUX records seen                        : 0\n"
     "=  # PERF_RECORD_AUX records with COLLISION (samples dropped): 2\n"
     "=  # PERF_RECORD_AUX records TRUNCATED (sampling restarted)  : 1\n"
     "=  # PERF_RECORD_AUX records missed as the perf ring filled  : 2"
     " (raise ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE)\n"
     "=  -------------------------------------------------\n"
     "=  SPE data read intact                    : 60.00 % of 5120 bytes announced (3 of 5 regions)\n"
     "=    * given up as the perf ring filled    : 2048 bytes in 2 regions (raise "
     "ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE or lower ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL)\n"
     "=    * TRUNCATED, sampling stopped         : 1 times until the next poll (lower "
     "ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL)\n"
     "=    * COLLISION, samples dropped          : 2 times (raise ORVEX_SAMPLER_SPE_INTERVAL)\n"
     "= **************************************************************************\n=\n"},
    // Regions the hardware wrote over before the drain: the share read intact and the AUX
    // size to raise.
    {"Overwritten",
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 4, s.auxRecordsFlagged = 1, s.auxRecordsMissed = 3;
       s.auxRecordsOverwritten = 3;
       s.maxAuxLength = 8192, s.totalAuxLength = 16384;
       s.auxBytesFlagged = 4096, s.auxBytesMissed = s.auxBytesOverwritten = 12288;
     },
     false,
     "=\n= ******** SPE sampling report for cpu 3 on pid PID **********************\n"
     "=  # times perf ring buffer drained    : 1\n"
     "=      * # times no new perf records   : 0\n"
     "=      * # times buffer wrapped around : 0\n"
     "=      * # times normal buffer read    : 1\n"
     "=  # perf records read                 : 4\n"
     "=  -------------------------------------------------\n"
     "=  Max AUX region length reported by PERF_RECORD_AUX         : 8.00 KiB\n"
     "=  Average AUX region length reported by PERF_RECORD_AUX     : 4.00 KiB\n"
     "=  # PERF_RECORD_AUX records flagged for parsing             : 1\n"
     "=  # PERF_RECORD_AUX records missed (overwritten before read): 3\n"
     "=  # PERF_RECORD_AUX records FAILED to parse                 : 0\n"
     "=  # non-PERF_RECORD_AUX records seen                        : 0\n"
     "=  -------------------------------------------------\n"
     "=  SPE data read intact                    : 25.00 % of 16384 bytes announced (1 of 4 regions)\n"
     "=    * overwritten before the read         : 12288 bytes in 3 regions (raise "
     "ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE or lower ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL)\n"
     "= **************************************************************************\n=\n"},
    // Everything announced was read intact: no completeness lines.
    {"NothingLost",
     [](PerfRingStats& s) {
       s.normalDrains = 1, s.recordsRead = 2, s.auxRecordsFlagged = 2;
       s.maxAuxLength = 4096, s.totalAuxLength = s.auxBytesFlagged = 6144;
     },
     false,
     "=\n= ******** SPE sampling report for cpu 3 on pid PID **********************\n"
     "=  # times perf ring buffer drained    : 1\n"
     "=      * # times no new perf records   : 0\n"
     "=      * # times buffer wrapped around : 0\n"
     "=      * # times normal buffer read    : 1\n"
     "=  # perf records read                 : 2\n"
     "=  -------------------------------------------------\n"
     "=  Max AUX region length reported by PERF_RECORD_AUX         : 4.00 KiB\n"
     "=  Average AUX region length reported by PERF_RECORD_AUX     : 3.00 KiB\n"
     "=  # PERF_RECORD_AUX records flagged for parsing             : 2\n"
     "=  # PERF_RECORD_AUX records missed (overwritten before read): 0\n"
     "=  # PERF_RECORD_AUX records FAILED to parse                 : 0\n"
     "=  # non-PERF_RECORD_AUX records seen                        : 0\n"
     "= **************************************************************************\n=\n"},
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class PerCpuReportTest : public ::testing::TestWithParam<ReportCase> {};

// Fills a fresh set of counters from the row, prints the report and compares it character for
// character, so spacing and line order are part of what is checked.
TEST_P(PerCpuReportTest, Text) {
  PerfRingStats stats;
  GetParam().stats(stats);
  // 2.5 seconds, the divisor behind the rate in the expected text.
  const timespec runtime{2, 500000000};
  ::testing::internal::CaptureStderr();
  printPerfRingReport(kCpu, stats, GetParam().withRuntime ? &runtime : nullptr);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  std::string expected = GetParam().text;
  // Each text must contain the placeholder: if find came back empty-handed, replace would throw.
  // The report's own "pid" is in small letters and is not matched.
  expected.replace(expected.find("PID"), 3, std::to_string(getpid()));
  EXPECT_EQ(printed, expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PerCpuReportTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vespora
