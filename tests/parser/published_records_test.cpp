// SPE records published with their decoded values, decoded into the memory record: every
// latency, data source and address must come out as published. Where no published record
// showed a case (saturated and 16-bit counters, the extended counter header, a two-byte data
// source), the fixture is built from the architecture's packet formats and says so.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe-record-parser/spebufferiterator.h"
#include "spe-record-parser/spememoryrecord.h"

namespace vespora {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<SPEMemoryRecord> decode(const Bytes& bytes) {
  std::vector<SPEMemoryRecord> records;
  for (SPEBufferIterator<SPEMemoryRecord> it(bytes.data(), bytes.data() + bytes.size()), end;
       it != end; ++it) {
    records.push_back(*it);
  }
  return records;
}

// Source: google/perf_data_converter, src/quipper/arm_spe_decoder_test.cc (commit
// 530879f5c78623048982761008d2466f898a4649), SampleSPEPackets, with its expected values in
// ArmSpeDecoderTest.CorrectlyParseRecords; the same bytes are in src/perf_data_handler_test.cc,
// PerfDataHandlerTest.SpeAuxtraceIntoSamples. Two records of an EL2 (VHE) host as the hardware
// wrote them, with Context packets and Padding between packets.
// https://github.com/google/perf_data_converter/blob/530879f5c78623048982761008d2466f898a4649/src/quipper/arm_spe_decoder_test.cc
const Bytes kVheHostRecords = {
    // record 0
    0xb0, 0xd0, 0xc2, 0xa1, 0xed, 0x66, 0xba, 0xff, 0xc0,  // PC 0xffba66eda1c2d0 el2 ns=1
    0x00, 0x00, 0x00, 0x00, 0x00,                          // PAD
    0x65, 0x80, 0x5f, 0x00, 0x00,                          // CONTEXT 0x5f80 el2
    0x49, 0x00,                                            // LD GP-REG
    0x52, 0x16, 0x00,                                      // EV RETIRED L1D-ACCESS TLB-ACCESS
    0x99, 0x04, 0x00,                                      // LAT 4 ISSUE
    0x98, 0x0c, 0x00,                                      // LAT 12 TOT
    0xb2, 0x28, 0x6b, 0x09, 0x03, 0x37, 0x0e, 0xff, 0x00,  // VA 0xff0e3703096b28
    0x9a, 0x01, 0x00,                                      // LAT 1 XLAT
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // PAD
    0x43, 0x00,                                            // DATA-SOURCE 0
    0x00, 0x00,                                            // PAD
    0x71, 0x2e, 0x65, 0x2f, 0x6a, 0x0a, 0x00, 0x00, 0x00,  // TS 44731163950
    // record 1
    0xb0, 0xe0, 0xb0, 0xef, 0xed, 0x66, 0xba, 0xff, 0xc0,  // PC 0xffba66edefb0e0 el2 ns=1
    0x00, 0x00, 0x00, 0x00, 0x00,                          // PAD
    0x65, 0x0e, 0x00, 0x00, 0x00,                          // CONTEXT 0xe el2
    0x4a, 0x01,                                            // B COND
    0x52, 0x42, 0x00,                                      // EV RETIRED NOT-TAKEN
    0x99, 0x10, 0x00,                                      // LAT 16 ISSUE
    0x98, 0x11, 0x00,                                      // LAT 17 TOT
    0xb1, 0xe4, 0xb0, 0xef, 0xed, 0x66, 0xba, 0xff, 0xc0,  // TGT 0xffba66edefb0e4 el2 ns=1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00,                                                  // PAD
    0x71, 0x8d, 0x65, 0x2f, 0x6a, 0x0a, 0x00, 0x00, 0x00,  // TS 44731164045
};

TEST(PublishedRecordsTest, VheHostLoadAndBranch) {
  const std::vector<SPEMemoryRecord> records = decode(kVheHostRecords);
  ASSERT_EQ(records.size(), 2u);

  const SPEMemoryRecord& load = records[0];
  EXPECT_TRUE(load.isLoad());
  EXPECT_FALSE(load.isStore());
  EXPECT_EQ(instructionVirtualAddress(load.getIssuedInstruction()), 0xffffba66eda1c2d0u);
  EXPECT_EQ(load.getTimestamp(), 44731163950u);
  ASSERT_TRUE(load.hasTotalLatency());
  EXPECT_EQ(load.getTotalLatency(), 12u);
  ASSERT_TRUE(load.hasIssueLatency());
  EXPECT_EQ(load.getIssueLatency(), 4u);
  ASSERT_TRUE(load.hasTranslationLatency());
  EXPECT_EQ(load.getTranslationLatency(), 1u);
  ASSERT_TRUE(load.hasDataVirtualAddress());
  EXPECT_EQ(load.getDataVirtualAddress(), 0xffff0e3703096b28u);
  EXPECT_EQ(load.getDataVirtualAddressTag(), 0x00u);
  ASSERT_TRUE(load.hasDataSource());
  EXPECT_EQ(load.getDataSource(), 0u);
  EXPECT_FALSE(load.hasDataPhysicalAddress());

  const SPEMemoryRecord& branch = records[1];
  EXPECT_TRUE(branch.isBranch());
  EXPECT_FALSE(branch.isLoad() || branch.isStore());
  EXPECT_EQ(instructionVirtualAddress(branch.getIssuedInstruction()), 0xffffba66edefb0e0u);
  EXPECT_EQ(branch.getTimestamp(), 44731164045u);
  EXPECT_EQ(branch.getTotalLatency(), 17u);
  EXPECT_EQ(branch.getIssueLatency(), 16u);
  EXPECT_FALSE(branch.hasTranslationLatency());
  // The branch target is address index 1, no data address.
  EXPECT_FALSE(branch.hasDataVirtualAddress());
  EXPECT_FALSE(branch.hasDataSource());
}

// Source: Kim Phillips, "[PATCH] perf tools: Add ARM Statistical Profiling Extensions (SPE)
// support", linux-kernel, 28 June 2017: the "perf report --dump-raw-trace" output in its
// description, quoted by Mark Rutland on 30 June 2017,
// https://lkml.iu.edu/hypermail/linux/kernel/1706.3/05150.html (from offset 0x0, cpu 2).
const Bytes kFirstPerfPatchRecords = {
    0x4a, 0x01,                                            // B COND
    0xb1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // TGT 0 el0 ns=1
    0x42, 0x42,                                            // RETIRED NOT-TAKEN
    0xb0, 0x20, 0x41, 0xc0, 0xad, 0xff, 0xff, 0x00, 0x80,  // PC ffffadc04120 el0 ns=1
    0x98, 0x00, 0x00,                                      // LAT 0 TOT
    0x71, 0x80, 0x3e, 0xf7, 0x46, 0xe9, 0x01, 0x00, 0x00,  // TS 2101429616256
    0x49, 0x01,                                            // ST
    0xb2, 0x50, 0xbd, 0xba, 0x73, 0x00, 0x80, 0xff, 0xff,  // VA ffff800073babd50
    0xb3, 0x50, 0xbd, 0xba, 0xf3, 0x00, 0x00, 0x00, 0x80,  // PA f3babd50 ns=1
    0x9a, 0x00, 0x00,                                      // LAT 0 XLAT
    0x42, 0x16,                                            // RETIRED L1D-ACCESS TLB-ACCESS
    0xb0, 0x8c, 0xb4, 0x1e, 0x08, 0x00, 0x00, 0xff, 0xff,  // PC ff0000081eb48c el3 ns=1
    0x98, 0x00, 0x00,                                      // LAT 0 TOT
    0x71, 0xcc, 0x44, 0xf7, 0x46, 0xe9, 0x01, 0x00, 0x00,  // TS 2101429617868
    0x48, 0x00,                                            // INSN-OTHER
    0x42, 0x02,                                            // RETIRED
    0xb0, 0x58, 0x54, 0x1f, 0x08, 0x00, 0x00, 0xff, 0xff,  // PC ff0000081f5458 el3 ns=1
    0x98, 0x00, 0x00,                                      // LAT 0 TOT
    0x71, 0xcc, 0x44, 0xf7, 0x46, 0xe9, 0x01, 0x00, 0x00,  // TS 2101429617868
};

TEST(PublishedRecordsTest, FirstPerfPatchBranchStoreAndOther) {
  const std::vector<SPEMemoryRecord> records = decode(kFirstPerfPatchRecords);
  ASSERT_EQ(records.size(), 3u);

  EXPECT_TRUE(records[0].isBranch());
  EXPECT_EQ(records[0].getIssuedInstruction().address, 0xffffadc04120u);
  ASSERT_TRUE(records[0].hasTotalLatency());
  EXPECT_EQ(records[0].getTotalLatency(), 0u);
  EXPECT_FALSE(records[0].hasDataVirtualAddress());
  EXPECT_EQ(records[0].getTimestamp(), 2101429616256u);

  const SPEMemoryRecord& store = records[1];
  EXPECT_TRUE(store.isStore());
  EXPECT_FALSE(store.isLoad());
  EXPECT_EQ(store.getIssuedInstruction().address, 0xff0000081eb48cu);
  ASSERT_TRUE(store.hasTotalLatency());
  EXPECT_EQ(store.getTotalLatency(), 0u);
  ASSERT_TRUE(store.hasTranslationLatency());
  EXPECT_EQ(store.getTranslationLatency(), 0u);
  EXPECT_FALSE(store.hasIssueLatency());
  ASSERT_TRUE(store.hasDataVirtualAddress());
  EXPECT_EQ(store.getDataVirtualAddress(), 0xffff800073babd50u);
  EXPECT_EQ(store.getDataVirtualAddressTag(), 0xffu);
  ASSERT_TRUE(store.hasDataPhysicalAddress());
  EXPECT_EQ(store.getDataPhysicalAddress(), 0xf3babd50u);
  EXPECT_FALSE(store.hasDataSource());
  EXPECT_EQ(store.getTimestamp(), 2101429617868u);

  EXPECT_TRUE(records[2].hasOperation());
  EXPECT_EQ(records[2].getOperationClass(), SPEOperationType::kOther);
  EXPECT_FALSE(records[2].isLoad() || records[2].isStore() || records[2].isBranch());
  EXPECT_EQ(records[2].getTotalLatency(), 0u);
}

// Source: the commit message of Linux commit ffd3d18c20b8df281a18940ee80a99b28114d4b7, "perf
// tools: Add ARM Statistical Profiling Extensions (SPE) support" (Kim Phillips, January 2018),
// its "perf report --dump-raw-trace" example of a run with pa_enable=1, the first record.
// https://git.kernel.org/pub/scm/linux/kernel/git/torvalds/linux.git/commit/?id=ffd3d18c20b8df281a18940ee80a99b28114d4b7
const Bytes kMergedPerfSupportRecord = {
    0x49, 0x00,                                            // LD
    0xb2, 0xc0, 0x3b, 0x29, 0x0f, 0x00, 0x00, 0xff, 0xff,  // VA 0xffff00000f293bc0
    0xb3, 0xc0, 0xeb, 0x24, 0xfb, 0x00, 0x00, 0x00, 0x80,  // PA 0xfb24ebc0 ns=1
    0x9a, 0x00, 0x00,                                      // LAT 0 XLAT
    0x42, 0x16,                                            // EV RETIRED L1D-ACCESS TLB-ACCESS
    0xb0, 0x00, 0xc4, 0x15, 0x08, 0x00, 0x00, 0xff, 0xff,  // PC 0xff00000815c400 el3 ns=1
    0x98, 0x00, 0x00,                                      // LAT 0 TOT
    0x71, 0x36, 0x6c, 0x21, 0x2c, 0x09, 0x00, 0x00, 0x00,  // TS 39395093558
};

TEST(PublishedRecordsTest, MergedPerfSupportKernelLoad) {
  const std::vector<SPEMemoryRecord> records = decode(kMergedPerfSupportRecord);
  ASSERT_EQ(records.size(), 1u);
  const SPEMemoryRecord& load = records[0];
  EXPECT_TRUE(load.isLoad());
  EXPECT_EQ(load.getDataVirtualAddress(), 0xffff00000f293bc0u);
  EXPECT_EQ(load.getDataPhysicalAddress(), 0xfb24ebc0u);
  ASSERT_TRUE(load.hasTranslationLatency());
  EXPECT_EQ(load.getTranslationLatency(), 0u);
  ASSERT_TRUE(load.hasTotalLatency());
  EXPECT_EQ(load.getTotalLatency(), 0u);
  EXPECT_EQ(load.getIssuedInstruction().address, 0xff00000815c400u);
  EXPECT_EQ(load.getTimestamp(), 39395093558u);
}

// Constructed, not captured: no published record found showed a saturated or a 16-bit
// counter, the extended counter header or a two-byte data source. Built from the packet
// formats of the Arm Architecture Reference Manual (Statistical Profiling Extension, packet
// formats: Counter packet with its short and extended headers, Data Source packet, Address
// packet), in the order and with the padding of the VHE host's records above, on a Neoverse
// core's data-source encoding (0xe: DRAM).
const Bytes kConstructedRecords = {
    // A load that missed to DRAM: 12-bit counters, total and issue saturated.
    0xb0, 0xd0, 0xc2, 0xa1, 0xed, 0x66, 0xba, 0xff, 0xc0,  // PC 0xffba66eda1c2d0 el2 ns=1
    0x49, 0x00,                                            // LD GP-REG
    0x52, 0x0e, 0x02,  // EV RETIRED L1D-ACCESS L1D-REFILL LLC-MISS
    0x99, 0xff, 0x0f,                                      // LAT 4095 ISSUE (12-bit, saturated)
    0x98, 0xff, 0x0f,                                      // LAT 4095 TOT (12-bit, saturated)
    0xb2, 0x00, 0x40, 0x2c, 0x81, 0xff, 0xff, 0x00, 0x00,  // VA 0xffff812c4000
    0x9a, 0x3f, 0x00,                                      // LAT 63 XLAT
    0x43, 0x0e,                                            // DATA-SOURCE 14
    0x71, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // TS 4096
    // A store with 16-bit counters in the extended header form, a two-byte data source and
    // extended-header data addresses.
    0xb0, 0xe0, 0xb0, 0xef, 0xed, 0x66, 0xba, 0xff, 0xc0,  // PC 0xffba66edefb0e0 el2 ns=1
    0x49, 0x01,                                            // ST GP-REG
    0x20, 0x99, 0x34, 0x12,                                // LAT 4660 ISSUE (extended, index 1)
    0x20, 0x98, 0xff, 0xff,                                // LAT 65535 TOT (extended, saturated)
    0x20, 0xb2, 0x10, 0x32, 0x54, 0x76, 0x98, 0x00, 0x00, 0x3c,  // VA 0x9876543210 tag 0x3c
    0x20, 0x9a, 0x00, 0x01,                                // LAT 256 XLAT (extended, index 2)
    0x21, 0x98, 0x55, 0x55,                                // counter index 8: not a latency kept
    0x53, 0x0b, 0x01,                                      // DATA-SOURCE 0x10b (2 bytes)
    0x20, 0xb3, 0x10, 0x32, 0x54, 0x36, 0x08, 0x00, 0x00, 0x80,  // PA 0x836543210 ns=1
    0x01,                                                  // END
};

TEST(PublishedRecordsTest, ConstructedSaturatedSixteenBitAndExtendedForms) {
  const std::vector<SPEMemoryRecord> records = decode(kConstructedRecords);
  ASSERT_EQ(records.size(), 2u);

  const SPEMemoryRecord& load = records[0];
  EXPECT_TRUE(load.isLoad());
  EXPECT_EQ(load.getTotalLatency(), 0x0fffu);
  EXPECT_EQ(load.getIssueLatency(), 0x0fffu);
  EXPECT_EQ(load.getTranslationLatency(), 63u);
  EXPECT_EQ(load.getDataSource(), 0x0eu);
  EXPECT_EQ(load.getDataVirtualAddress(), 0xffff812c4000u);
  EXPECT_FALSE(load.hasDataPhysicalAddress());

  const SPEMemoryRecord& store = records[1];
  EXPECT_TRUE(store.isStore());
  ASSERT_TRUE(store.hasTotalLatency());
  EXPECT_EQ(store.getTotalLatency(), 0xffffu);
  EXPECT_EQ(store.getIssueLatency(), 0x1234u);
  EXPECT_EQ(store.getTranslationLatency(), 0x0100u);
  EXPECT_EQ(store.getDataSource(), 0x010bu);
  EXPECT_EQ(store.getDataVirtualAddress(), 0x9876543210u);
  EXPECT_EQ(store.getDataVirtualAddressTag(), 0x3cu);
  EXPECT_EQ(store.getDataPhysicalAddress(), 0x836543210u);
}

}  // namespace
}  // namespace vespora
