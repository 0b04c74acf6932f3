// A profiler set up on the simulated host, with the memory of its first CPU mapped so that a
// test can write what the kernel and the SPE hardware would write.
#ifndef VESPORA_TESTS_PIPELINE_SIMPROFILER_H
#define VESPORA_TESTS_PIPELINE_SIMPROFILER_H

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/pipeline/perfring.h"
#include "tests/simhost/simhost.h"

namespace vespora::sim {

using Settings = std::vector<std::pair<std::string, std::string>>;

class SimProfiler {
 public:
  static constexpr int kAuxPages = 16;

  // midr, when given, is what every configured CPU's midr_el1 file holds at set-up.
  explicit SimProfiler(const Settings& settings = {}, bool debug = false, bool timing = false,
                       const char* midr = nullptr) {
    if (midr != nullptr) {
      for (int cpu = 0; cpu < configuredCpuCount(); ++cpu) writeMidr(cpu, midr);
    }
    env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
    for (const auto& [name, value] : settings) env.set(name, value);
    // Set-up's debug lines are not what these tests look at.
    simhost::FdCapture quiet(2);
    profiler = std::make_unique<SPEProfiler>(false, false, debug, "", currentThreadId(), &error,
                                             timing, CLOCK_MONOTONIC);
    quiet.release();
    if (profiler->isInitialised()) {
      memory = host.mapEvent(profiler->getCpuProfilers().front().fd());
    }
  }

  bool ready() const { return profiler->isInitialised() && memory.isMapped(); }
  // The CPU's Main ID Register as sysfs shows it ("0x00000000410fd0c1").
  void writeMidr(int cpu, const std::string& midr) const {
    host.writeFile("host/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                       "/regs/identification/midr_el1",
                   midr + "\n");
  }
  int cpu() const { return profiler->getCpuProfilers().front().cpu(); }

  // Writes bytes into the AUX area at offset and announces them with a PERF_RECORD_AUX.
  void announce(const std::vector<uint8_t>& bytes, uint64_t offset = 0, uint64_t flags = 0) {
    if (!bytes.empty()) std::memcpy(memory.aux() + offset, bytes.data(), bytes.size());
    PerfRingWriter ring(memory.metadata());
    ring.auxRecord(offset + bytes.size(), bytes.size(), flags, uint32_t(cpu()));
    ring.publish();
  }

  simhost::SimHost host;
  simhost::ScopedEnvironment env;
  std::string error;
  std::unique_ptr<SPEProfiler> profiler;
  simhost::CpuMemory memory;
};

// SPE packets for hand-built regions.
namespace packet {

// An instruction address packet; attributes fill the top byte: non-secure (0x80) and the
// exception level in bits 6:5.
inline std::vector<uint8_t> pc(uint64_t address, uint8_t attributes = 0x80) {
  std::vector<uint8_t> bytes{0xB0};
  const uint64_t value = (address & ((uint64_t(1) << 56) - 1)) | uint64_t(attributes) << 56;
  for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
  return bytes;
}
inline std::vector<uint8_t> events(std::initializer_list<int> bits) {
  uint32_t mask = 0;
  for (int bit : bits) mask |= uint32_t(1) << bit;
  return {0x62, uint8_t(mask), uint8_t(mask >> 8), uint8_t(mask >> 16), uint8_t(mask >> 24)};
}
inline std::vector<uint8_t> end() { return {0x01}; }
inline std::vector<uint8_t> timestamp(uint64_t value) {
  std::vector<uint8_t> bytes{0x71};
  for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
  return bytes;
}
// An Operation Type packet: class 0 other, 1 load/store (payload bit 0: store), 2 branch.
inline std::vector<uint8_t> operation(uint8_t operationClass, uint8_t subclass) {
  return {uint8_t(0x48 | operationClass), subclass};
}
inline std::vector<uint8_t> load() { return operation(1, 0x00); }
inline std::vector<uint8_t> store() { return operation(1, 0x01); }
// A Counter packet (index 0 total, 1 issue, 2 translation latency); extended: the two-byte
// header form, which also reaches indexes above 7.
inline std::vector<uint8_t> counter(unsigned index, uint16_t value, bool extended = false) {
  std::vector<uint8_t> bytes;
  if (extended || index > 7) bytes.push_back(uint8_t(0x20 | ((index >> 3) & 0x3)));
  bytes.push_back(uint8_t(0x98 | (index & 0x7)));
  bytes.push_back(uint8_t(value));
  bytes.push_back(uint8_t(value >> 8));
  return bytes;
}
inline std::vector<uint8_t> totalLatency(uint16_t cycles) { return counter(0, cycles); }
inline std::vector<uint8_t> issueLatency(uint16_t cycles) { return counter(1, cycles); }
inline std::vector<uint8_t> translationLatency(uint16_t cycles) { return counter(2, cycles); }
// A Data Source packet of one byte, or of two (as for a value above 0xff).
inline std::vector<uint8_t> dataSource(uint16_t value, bool twoBytes = false) {
  if (twoBytes || value > 0xff) return {0x53, uint8_t(value), uint8_t(value >> 8)};
  return {0x43, uint8_t(value)};
}
// Data virtual (index 2) and physical (index 3) address packets.
inline std::vector<uint8_t> dataAddress(unsigned index, uint64_t value) {
  std::vector<uint8_t> bytes{uint8_t(0xB0 | index)};
  for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
  return bytes;
}
inline std::vector<uint8_t> dataVirtual(uint64_t address) { return dataAddress(2, address); }
inline std::vector<uint8_t> dataPhysical(uint64_t address) { return dataAddress(3, address); }
inline std::vector<uint8_t> bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace packet
}  // namespace vespora::sim

#endif  // VESPORA_TESTS_PIPELINE_SIMPROFILER_H
