/*
 * Builds a reproducible stream of SPE records and drives one profiler through its whole life on
 * it. The SessionRecords constructor lays the records out in one byte array and notes where each
 * ends; runSession cuts that array at those ends into regions, copies each into a simulated CPU's
 * AUX area, announces it in the ring and polls. The SoakHost must exist first, as it holds the
 * settings and the simulated events. One SessionRecords can serve many sessions, since runSession
 * only reads it.
 */
#include "bench/soak/soaksession.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "bench/decoder/spedatagenerator.h"
#include "flatbuffers/flatbuffers.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/pipeline/perfring.h"

namespace vespora::soak {

// The packet vocabulary of the decoding benchmark's generator.
using namespace bench;

namespace {

// Retired, L1D access and refill, TLB access and walk, mispredict, LLC access and miss, SVE
// partial and empty predicate.
constexpr uint32_t kAllMetricEvents = 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x80 | 0x100 | 0x200 |
                                      (uint32_t{1} << 17) | (uint32_t{1} << 18);

}  // namespace

SessionRecords::SessionRecords(size_t distinctAddresses, int laps, uint64_t seed)
    : distinct(distinctAddresses) {
  std::mt19937_64 random(seed);
  // Distinct addresses scattered over a 64 MiB text segment.
  std::vector<uint64_t> pcs(distinct);
  // The multiplier is odd, so modulo 2^24 different values of i below 2^24 give different offsets;
  // i = 1 gives 0x3779B1, times 4 is 0xDDE6C4. The factor 4 keeps instruction alignment.
  for (size_t i = 0; i < distinct; ++i) pcs[i] = kTextBase + 4 * (i * 0x9E3779B1ull % 0x1000000);
  std::sort(pcs.begin(), pcs.end());
  pcs.erase(std::unique(pcs.begin(), pcs.end()), pcs.end());
  // A larger request would repeat offsets; the count is taken again after duplicates go, because
  // BM_Soak compares it with the addresses the profiler counted.
  distinct = pcs.size();

  uint64_t timestamp = 0x12345678900ull;
  for (int lap = 0; lap < laps; ++lap) {
    std::shuffle(pcs.begin(), pcs.end(), random);
    for (const uint64_t pc : pcs) {
      const size_t start = bytes.size();
      appendPacket(bytes, kPcAddress, pc | kEl0NonSecure);
      appendPacket(bytes, kContext, 0x1234);
      // About three records in four are loads or stores, the rest branches.
      if (random() % 4 != 0) {
        appendPacket(bytes, kOpLoadStore, random() % 2);
        appendPacket(bytes, kEvents4, kAllMetricEvents);
        appendPacket(bytes, kIssueLatency, 2 + random() % 8);
        appendPacket(bytes, kTranslationLatency, 1 + random() % 4);
        appendPacket(bytes, kTotalLatency, 4 + random() % 200);
        appendPacket(bytes, kDataSource, 0x0D);
        const uint64_t data = kHeapBase + 8 * (random() % 0x100000);
        appendPacket(bytes, kDataVirtualAddress, data);
        // Derived from the virtual address, so the same data address has the same physical one in
        // every record.
        appendPacket(bytes, kDataPhysicalAddress, kPhysicalBase + (data & 0xFFFFFFF));
      } else {
        appendPacket(bytes, kOpBranch, 0x01);
        appendPacket(bytes, kEvents4, kAllMetricEvents);
        appendPacket(bytes, kIssueLatency, 1 + random() % 4);
        appendPacket(bytes, kTotalLatency, 2 + random() % 10);
        appendPacket(bytes, kBranchTarget, pcs[random() % pcs.size()] | kEl0NonSecure);
      }
      // Grows by 100 to 1099 per record and carries on across laps, so time never runs backwards
      // in the stream.
      timestamp += 100 + random() % 1000;
      appendPacket(bytes, kTimestamp, timestamp);
      // Padding counts from the record's own start: 70 bytes become 128, while 64 stay 64. It is
      // added before the end is noted, so it belongs to this record.
      if (random() % 8 == 0) {
        while ((bytes.size() - start) % 64 != 0) bytes.push_back(kPad);
      }
      recordEnds.push_back(bytes.size());
    }
  }
}

SoakHost::SoakHost(int auxPages) : host_(3), ignoreTimer_(SIGPROF), auxPages_(auxPages) {
  env_.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(auxPages));
  env_.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
}

SessionResult runSession(SoakHost& soakHost, const SessionRecords& records) {
  SessionResult result;
  {
    std::string error;
    SPEProfiler profiler(false, false, false, "", currentThreadId(), &error);
    if (!profiler.isInitialised() || !profiler.start(&error)) {
      // BM_Soak takes an empty error for success, so a failure without a message needs this text.
      result.error = error.empty() ? "set-up failed" : error;
      return result;
    }
    // Filled in the order of getCpuProfilers(), so one index serves both lists below.
    std::vector<simhost::CpuMemory> memory;
    for (const SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
      memory.push_back(soakHost.host().mapEvent(cpu.fd()));
      if (!memory.back().isMapped()) {
        result.error = "cannot map the simulated event";
        return result;
      }
    }

    // Regions of whole records, as large as the AUX area holds, one CPU after the other.
    const size_t auxBytes = memory.front().auxBytes();
    size_t begin = 0;
    size_t record = 0;
    size_t cpu = 0;
    while (record < records.recordEnds.size()) {
      // The first record is taken unconditionally, so each pass advances; later ones join while
      // the region fits. With room for 100 bytes and ends at 40, 90 and 130, the regions are 0 to
      // 90 and 90 to 130.
      size_t end = records.recordEnds[record++];
      while (record < records.recordEnds.size() && records.recordEnds[record] - begin <= auxBytes) {
        end = records.recordEnds[record++];
      }
      simhost::CpuMemory& target = memory[cpu];
      std::memcpy(target.aux(), records.bytes.data() + begin, end - begin);
      sim::PerfRingWriter ring(target.metadata());
      ring.auxRecord(end - begin, end - begin, 0,
                     uint32_t(profiler.getCpuProfilers()[cpu].cpu()));
      // The data is copied before the record is published, and the poll follows before this CPU's
      // area is written again.
      ring.publish();
      profiler.poll();
      begin = end;
      cpu = (cpu + 1) % memory.size();
    }
    profiler.stop();

    {
      // The capture lasts for this block only, so BM_Soak's own line on standard error still
      // appears.
      simhost::FdCapture reports(2);
      profiler.printReport();
    }
    flatbuffers::FlatBufferBuilder builder;
    profiler.serialiseResults(builder);
    result.resultBytes = builder.GetSize();
    result.records = profiler.getRecordCount();
    result.issuedAddresses = profiler.getIssuedMetric().addressCounts.size();
    result.cpus = profiler.getCpuCount();
  }
  // The profiler and the mappings are gone by now, as their block has closed.
  soakHost.host().reset();
  return result;
}

uint64_t residentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const bool read = std::fscanf(statm, "%llu %llu", &size, &resident) == 2;
  std::fclose(statm);
  // The second field counts pages: 2500 pages of 4096 bytes give 10,240,000.
  return read ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace vespora::soak
