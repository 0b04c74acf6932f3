// Decode throughput of a 64 MiB stream of realistic SPE records, into the minimal and into the
// memory record, against memcpy of the same bytes and against a bare walk that reads each
// header and skips its payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "spe-record-parser/spebuffer.h"
#include "spe-record-parser/spememoryrecord.h"
#include "spedatagenerator.h"

namespace {

using namespace vespora;

constexpr size_t kStreamBytes = size_t(64) << 20;

const std::vector<uint8_t>& stream() {
  static const std::vector<uint8_t> bytes = bench::generateSpeStream(kStreamBytes, 20240601);
  return bytes;
}

struct Sums {
  uint64_t records = 0;
  uint64_t issued = 0;
  uint64_t mix = 0;
};

// What region processing does per region: one assign, then every record, copying each one.
[[gnu::noinline]] Sums decodeStream(SPEBuffer& buffer, const std::vector<uint8_t>& bytes) {
  Sums sums;
  buffer.assign(bytes.data(), bytes.size());
  for (auto it = buffer.begin(), end = buffer.end(); it != end; ++it) {
    const SPEMinimalRecord record = *it;
    ++sums.records;
    if (!record.hasIssuedInstruction()) continue;
    ++sums.issued;
    sums.mix += record.getIssuedInstruction().address ^ record.getEvents().value();
  }
  return sums;
}

// The same walk into the memory record, reading what the latency and data-source figures use.
[[gnu::noinline]] Sums decodeMemoryStream(SPEBuffer& buffer, const std::vector<uint8_t>& bytes) {
  Sums sums;
  buffer.assign(bytes.data(), bytes.size());
  for (auto it = buffer.begin<SPEMemoryRecord>(), end = buffer.end<SPEMemoryRecord>(); it != end;
       ++it) {
    const SPEMemoryRecord record = *it;
    ++sums.records;
    if (!record.hasIssuedInstruction()) continue;
    ++sums.issued;
    sums.mix += record.getIssuedInstruction().address ^ record.getEvents().value();
    if (record.isLoad() || record.isStore()) {
      sums.mix += record.getTotalLatency() + record.getIssueLatency() +
                  record.getTranslationLatency() + record.getDataSource() +
                  record.getDataVirtualAddress() + record.isStore();
    }
  }
  return sums;
}

// The least a decoder can do: read each header, skip its payload.
[[gnu::noinline]] uint64_t bareWalk(const uint8_t* p, const uint8_t* end) {
  uint64_t packets = 0;
  while (p < end) {
    uint8_t header = *p++;
    if (header >= 0x20) {
      if (header < 0x40) header = *p++;
      p += size_t(1) << ((header >> 4) & 3);
    }
    ++packets;
  }
  return packets;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = stream();
  std::vector<uint8_t> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_BareWalk(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = stream();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bareWalk(bytes.data(), bytes.data() + bytes.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = stream();
  SPEBuffer buffer(int32_t(bytes.size()));
  Sums sums;
  for (auto _ : state) {
    sums = decodeStream(buffer, bytes);
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["records"] = double(sums.records);
  state.counters["bytes/record"] = double(bytes.size()) / double(sums.records);
}

void BM_DecodeMemory(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = stream();
  SPEBuffer buffer(int32_t(bytes.size()));
  Sums sums;
  for (auto _ : state) {
    sums = decodeMemoryStream(buffer, bytes);
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["records"] = double(sums.records);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
