// Per-address latency figures and load data-source counts, fed with records decoded from SPE
// bytes, and their memory: pool blocks only.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "spe-record-parser/spebufferiterator.h"
#include "spe/spelatencycounts.h"
#include "spe/support/poolfreelist.h"

namespace {
// Global heap allocations on this thread while counting is watched; the maps must add none.
thread_local bool watchingHeap = false;
std::atomic<uint64_t> heapAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (watchingHeap) heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line, so that the compiler does not pair an inlined free with a new expression.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vespora {

// Found by argument-dependent lookup, so outside the unnamed namespace.
void PrintTo(const SPELatencyFigures& f, std::ostream* out) {
  *out << "{samples " << f.samples << ", with latency " << f.samplesWithLatency << ", total sum "
       << f.totalLatencySum << ", max " << f.totalLatencyMax << ", issue sum " << f.issueLatencySum
       << ", translation sum " << f.translationLatencySum << "}";
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPc = 0x0000aaaad0401234;

// One record: the PC (user space), an Operation Type payload for the load/store class, and the
// latencies that are given (negative: absent), ended by End.
Bytes memoryRecord(uint64_t pc, uint8_t operation, int total, int issue, int translation,
                   int dataSource = -1, uint8_t operationHeader = 0x49) {
  Bytes b = {0xB0};
  for (int i = 0; i < 7; ++i) b.push_back(uint8_t(pc >> (8 * i)));
  b.push_back(0x80);
  b.push_back(operationHeader);
  b.push_back(operation);
  const auto counter = [&b](uint8_t header, int value) {
    if (value < 0) return;
    b.push_back(header);
    b.push_back(uint8_t(value));
    b.push_back(uint8_t(value >> 8));
  };
  counter(0x98, total);
  counter(0x99, issue);
  counter(0x9A, translation);
  if (dataSource >= 0) b.insert(b.end(), {0x43, uint8_t(dataSource)});
  b.push_back(0x01);
  return b;
}

SPEMemoryRecord decodeOne(const Bytes& bytes) {
  SPEBufferIterator<SPEMemoryRecord> it(bytes.data(), bytes.data() + bytes.size());
  EXPECT_NE(it, SPEBufferIterator<SPEMemoryRecord>());
  return *it;
}

// What region processing does: loads and stores apart, each keyed by the issued instruction.
struct LoadStoreCounts {
  SPELatencyCounts loads, stores;
  void count(const Bytes& bytes) {
    const SPEMemoryRecord record = decodeOne(bytes);
    if (!record.hasIssuedInstruction()) return;
    const uint64_t address = instructionVirtualAddress(record.getIssuedInstruction());
    if (record.isLoad()) loads.countSample(address, record);
    if (record.isStore()) stores.countSample(address, record);
  }
};

TEST(SPELatencyCountsTest, LoadsAndStoresApartWithSumsAndMax) {
  LoadStoreCounts counts;
  counts.count(memoryRecord(kPc, 0x00, 12, 4, 1));
  counts.count(memoryRecord(kPc, 0x04, 0x0FFF, 0xFFFF, 2));  // saturated counters count as written
  counts.count(memoryRecord(kPc, 0x00, 30, -1, -1));
  counts.count(memoryRecord(kPc, 0x00, -1, 5, 3));  // no total latency
  counts.count(memoryRecord(kPc, 0x01, 7, 2, 1));
  counts.count(memoryRecord(kPc, 0x13, 9, -1, 4));
  counts.count(memoryRecord(kPc + 4, 0x01, 100, 50, 20));
  counts.count(memoryRecord(kPc, 0x01, 8, 1, 1, -1, 0x4A));  // a branch: neither
  counts.count(memoryRecord(0, 0x00, 8, 1, 1));              // no issued instruction

  ASSERT_EQ(counts.loads.size(), 1u);
  EXPECT_EQ(counts.loads.at(kPc),
            (SPELatencyFigures{4, 3, 12 + 0x0FFF + 30, 0x0FFF, 4 + 0xFFFF + 5, 1 + 2 + 3}));
  ASSERT_EQ(counts.stores.size(), 2u);
  EXPECT_EQ(counts.stores.at(kPc), (SPELatencyFigures{2, 2, 16, 9, 2, 5}));
  EXPECT_EQ(counts.stores.at(kPc + 4), (SPELatencyFigures{1, 1, 100, 100, 50, 20}));
}

TEST(SPELatencyCountsTest, RecordWithoutLatenciesCountsOnlyAsASample) {
  SPELatencyCounts counts;
  counts.countSample(kPc, decodeOne(memoryRecord(kPc, 0x00, -1, -1, -1)));
  EXPECT_EQ(counts.at(kPc), (SPELatencyFigures{1, 0, 0, 0, 0, 0}));
  // A total latency of 0 is a latency: the sample counts as one with latency.
  counts.countSample(kPc, decodeOne(memoryRecord(kPc, 0x00, 0, 0, 0)));
  EXPECT_EQ(counts.at(kPc), (SPELatencyFigures{2, 1, 0, 0, 0, 0}));
}

TEST(SPEDataSourceCountsTest, CountsPerAddressValueAndEncoding) {
  SPEDataSourceCounts counts;
  constexpr auto kNeoverse = SPEDataSourceEncoding::NeoverseCommon;
  constexpr auto kAmpere = SPEDataSourceEncoding::AmpereOne;
  EXPECT_EQ(counts.countSample(kPc, 0x0, kNeoverse), 1u);
  EXPECT_EQ(counts.countSample(kPc, 0x0, kNeoverse), 2u);
  EXPECT_EQ(counts.countSample(kPc, 0xE, kNeoverse), 1u);
  // The same raw value under another encoding, or at another address, is another entry.
  EXPECT_EQ(counts.countSample(kPc, 0x0, kAmpere), 1u);
  EXPECT_EQ(counts.countSample(kPc, 0x0, SPEDataSourceEncoding::Unknown), 1u);
  EXPECT_EQ(counts.countSample(kPc + 4, 0x0, kNeoverse), 1u);
  // Two-byte values are kept whole.
  uint64_t& wide = counts.countSample(kPc, 0x010B, kNeoverse);
  EXPECT_EQ(&wide, &counts.at({kPc, 0x010B, kNeoverse}));
  EXPECT_EQ(counts.size(), 6u);
  EXPECT_EQ(counts.at({kPc, 0x0, kNeoverse}), 2u);
  EXPECT_EQ(counts.at({kPc, 0xE, kNeoverse}), 1u);
  EXPECT_EQ(counts.at({kPc, 0x0, kAmpere}), 1u);
  // Keys that meet in one bucket are told apart by every field.
  const SPEDataSourceCounts::key_equal equal;
  EXPECT_FALSE(equal({kPc, 0x0, kNeoverse}, {kPc, 0x0, kAmpere}));
  EXPECT_FALSE(equal({kPc, 0x0, kNeoverse}, {kPc, 0x8, kNeoverse}));
  EXPECT_FALSE(equal({kPc, 0x0, kNeoverse}, {kPc + 4, 0x0, kNeoverse}));
  EXPECT_TRUE(equal({kPc, 0x8, kAmpere}, {kPc, 0x8, kAmpere}));
}

// Free blocks per pool class list. The test runs single-threaded, so walking a list is safe.
std::array<size_t, kPoolClassCount + 1> freeBlocks() {
  std::array<size_t, kPoolClassCount + 1> counts{};
  for (int list = 1; list <= kPoolClassCount; ++list) {
    for (PoolDescriptor* d = poolFreeList(list).first(); d != nullptr; d = d->next) ++counts[list];
  }
  return counts;
}

void fill(SPELatencyCounts& latency, SPEDataSourceCounts& sources, const SPEMemoryRecord& record) {
  for (uint64_t i = 0; i < 20000; ++i) {
    latency.countSample(0x400000 + 4 * i, record);
    sources.countSample(0x400000 + 4 * i, i % 16, SPEDataSourceEncoding::NeoverseCommon);
  }
}

// Counting takes nothing from the general heap, and destruction gives every node and bucket
// array back: a second pair of maps built the same way leaves the free lists as they were.
TEST(SPELatencyCountsTest, MemoryComesFromThePoolAndReturnsToIt) {
  const SPEMemoryRecord record = decodeOne(memoryRecord(kPc, 0x00, 12, 4, 1, 8));
  {
    SPELatencyCounts latency;
    SPEDataSourceCounts sources;
    heapAllocations = 0;
    watchingHeap = true;
    fill(latency, sources, record);
    watchingHeap = false;
    EXPECT_EQ(heapAllocations.load(), 0u);
    EXPECT_EQ(latency.size(), 20000u);
    EXPECT_EQ(sources.size(), 20000u);
  }
  const auto afterFirst = freeBlocks();
  {
    SPELatencyCounts latency;
    SPEDataSourceCounts sources;
    fill(latency, sources, record);
    const auto during = freeBlocks();
    EXPECT_LE(std::accumulate(during.begin(), during.end(), size_t{0}) + 40000,
              std::accumulate(afterFirst.begin(), afterFirst.end(), size_t{0}));
  }
  EXPECT_EQ(freeBlocks(), afterFirst);
}

}  // namespace
}  // namespace vespora
