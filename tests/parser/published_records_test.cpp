// SPE records published with their decoded values, decoded into the memory record: every
// latency, data source and address must come out as published. Where no published record
// showed a case (saturated and 16-bit counters, the extended counter header, a two-byte data
// source), the fixture is built from the architecture's packet formats and says so.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe-record-parser/spememoryrecord.h"
#include "tests/parser/memory_record_expect.h"

namespace vespora {
namespace {

using namespace testing_memory;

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


// One published record: its instruction address (as the profiler takes it), its timestamp
// (0 for a record closed by End) and everything the memory record keeps of it.
struct PublishedRecord {
  uint64_t pc;
  uint64_t timestamp;
  Expected expected;
};

struct PublishedCase {
  const char* name;
  const Bytes* bytes;
  std::vector<PublishedRecord> records;
};

const PublishedCase kPublishedCases[] = {
    {"VheHostLoadAndBranch",
     &kVheHostRecords,
     {{0xffffba66eda1c2d0, 44731163950,
       {1, 0x00, Kind::Load, 12, 4, 1, 0x00, 0xffff0e3703096b28, 0x00}},
      // The branch target is address index 1: no data address.
      {0xffffba66edefb0e0, 44731164045, {2, 0x01, Kind::Branch, 17, 16}}}},
    {"FirstPerfPatchBranchStoreAndOther",
     &kFirstPerfPatchRecords,
     {{0xffffadc04120, 2101429616256, {2, 0x01, Kind::Branch, 0}},
      {0xff0000081eb48c, 2101429617868,
       {1, 0x01, Kind::Store, 0, std::nullopt, 0, std::nullopt, 0xffff800073babd50, 0xff,
        0xf3babd50}},
      {0xff0000081f5458, 2101429617868, {0, 0x00, Kind::Other, 0}}}},
    {"MergedPerfSupportKernelLoad",
     &kMergedPerfSupportRecord,
     {{0xff00000815c400, 39395093558,
       {1, 0x00, Kind::Load, 0, std::nullopt, 0, std::nullopt, 0xffff00000f293bc0, 0xff,
        0xfb24ebc0}}}},
    {"ConstructedSaturatedSixteenBitAndExtendedForms",
     &kConstructedRecords,
     {{0xffffba66eda1c2d0, 4096,
       {1, 0x00, Kind::Load, 0x0fff, 0x0fff, 63, 0x0e, 0x0000ffff812c4000, 0x00}},
      {0xffffba66edefb0e0, 0,
       {1, 0x01, Kind::Store, 0xffff, 0x1234, 0x0100, 0x010b, 0x9876543210, 0x3c,
        0x836543210}}}},
};

void PrintTo(const PublishedCase& c, std::ostream* out) { *out << c.name; }

class PublishedRecordsTest : public ::testing::TestWithParam<PublishedCase> {};

TEST_P(PublishedRecordsTest, DecodeAsPublished) {
  const PublishedCase& c = GetParam();
  const std::vector<SPEMemoryRecord> records = decode(*c.bytes);
  ASSERT_EQ(records.size(), c.records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(instructionVirtualAddress(records[i].getIssuedInstruction()), c.records[i].pc);
    EXPECT_EQ(records[i].getTimestamp(), c.records[i].timestamp);
    expectRecord(records[i], c.records[i].expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, PublishedRecordsTest, ::testing::ValuesIn(kPublishedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vespora
