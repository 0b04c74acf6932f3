#include <array>
#include <cstdint>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "spe/speaddresscounts.h"
#include "spe/support/poolfreelist.h"

namespace vespora {
namespace {

TEST(SPEAddressCountsTest, CountsSamplesPerAddress) {
  SPEAddressCounts counts;
  EXPECT_EQ(counts.bucket_count(), 1u);
  EXPECT_EQ(counts.countSample(0x401000), 1u);
  EXPECT_EQ(counts.size(), 1u);
  counts.countSample(0x401000);
  uint64_t& count = counts.countSample(0x401000);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(&count, &counts.at(0x401000));
  EXPECT_EQ(counts.size(), 1u);
}

TEST(SPEAddressCountsTest, SameBucketAddressesCountSeparately) {
  SPEAddressCounts counts;
  for (uint64_t a = 1; a <= 20; ++a) counts.countSample(a);
  const uint64_t buckets = counts.bucket_count();
  ASSERT_GT(buckets, 1u);
  const uint64_t base = 0xffff0000;
  for (uint64_t k = 0; k < 5; ++k) {
    for (uint64_t n = 0; n <= k; ++n) counts.countSample(base + k * buckets);
  }
  ASSERT_EQ(counts.bucket_count(), buckets);  // no rehash in between
  for (uint64_t k = 0; k < 5; ++k) {
    EXPECT_EQ(counts.bucket(base + k * buckets), counts.bucket(base));
    EXPECT_EQ(counts.at(base + k * buckets), k + 1);
  }
}

TEST(SPEAddressCountsTest, ManyAddressesThroughBucketGrowth) {
  SPEAddressCounts counts;
  std::mt19937_64 random(7);
  constexpr uint64_t kAddresses = 50000;
  uint64_t samples = 0;
  for (uint64_t i = 0; i < kAddresses; ++i) {
    const uint64_t address = 0x400000 + 4 * i;
    const uint64_t times = 1 + random() % 3;
    for (uint64_t n = 0; n < times; ++n) counts.countSample(address);
    samples += times;
  }
  EXPECT_EQ(counts.size(), kAddresses);
  EXPECT_LE(counts.load_factor(), 1.0f);
  const uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t{0},
                                         [](uint64_t sum, const auto& entry) { return sum + entry.second; });
  EXPECT_EQ(total, samples);
}

// Free blocks per pool class list. The test runs single-threaded, so walking a list is safe.
std::array<size_t, kPoolClassCount + 1> freeBlocks() {
  std::array<size_t, kPoolClassCount + 1> counts{};
  for (int list = 1; list <= kPoolClassCount; ++list) {
    for (PoolDescriptor* d = poolFreeList(list).first(); d != nullptr; d = d->next) ++counts[list];
  }
  return counts;
}

size_t total(const std::array<size_t, kPoolClassCount + 1>& counts) {
  return std::accumulate(counts.begin(), counts.end(), size_t{0});
}

void fillAndDestroy() {
  SPEAddressCounts counts;
  for (uint64_t i = 0; i < 20000; ++i) counts.countSample(0x400000 + 4 * i);
}

// A second map built the same way is served entirely from what the first gave back; had any
// node or bucket array not returned to the pool, the lists would differ afterwards.
TEST(SPEAddressCountsTest, DestructionReturnsNodesAndBucketsToThePool) {
  fillAndDestroy();
  const auto afterFirst = freeBlocks();
  {
    SPEAddressCounts counts;
    for (uint64_t i = 0; i < 20000; ++i) counts.countSample(0x400000 + 4 * i);
    // The map's memory comes from the pool's free blocks.
    EXPECT_LE(total(freeBlocks()) + 20000, total(afterFirst));
  }
  EXPECT_EQ(freeBlocks(), afterFirst);
}

}  // namespace
}  // namespace vespora
