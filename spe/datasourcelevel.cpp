// The data-source encodings by core and the level names of their values.
//
// The Data Source packet's values are IMPLEMENTATION DEFINED. The cores below and their
// encodings are those the Linux kernel's perf tool (tools/perf/util/arm-spe.c,
// arm-spe-decoder.h) decodes, with the part numbers of the kernel's cputype.h, which the
// cores' technical reference manuals give in their MIDR_EL1 descriptions:
//   one encoding shared by Neoverse N1 (0xd0c), N2 (0xd49), V1 (0xd40), V2 (0xd4f) and the
//   Cortex cores that follow them, Cortex-X1C (0xd4c), X3 (0xd4e), A720 (0xd81),
//   X925 (0xd85), A725 (0xd87), all of implementer Arm (0x41): 0x0 L1D, 0x8 L2, 0x9 peer
//   core, 0xa local cluster, 0xb system cache, 0xc peer cluster, 0xd remote, 0xe DRAM;
//   AmpereOne (implementer Ampere 0xc0, part 0xac4), its own: 0x0 local chip cache or
//   device, 0x3 system-level cache, 0x5 remote chip cache, 0x7 DDR, 0x8 L1D, 0x9 L2D.
// Every variant and revision of a part shares its encoding. The names are short and stable:
// reports and the results buffer carry them.
#include "spe/datasourcelevel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "spe/armcores.h"
#include "spe/hostpaths.h"

namespace vespora {

namespace {

struct CorePart {
  uint8_t implementer;
  uint16_t part;
  SPEDataSourceEncoding encoding;
};

constexpr uint8_t kImplementerArm = 0x41;
constexpr uint8_t kImplementerAmpere = 0xc0;

constexpr CorePart kCoreParts[] = {
    {kImplementerArm, 0xd0c, SPEDataSourceEncoding::NeoverseCommon},  // Neoverse N1
    {kImplementerArm, 0xd49, SPEDataSourceEncoding::NeoverseCommon},  // Neoverse N2
    {kImplementerArm, 0xd40, SPEDataSourceEncoding::NeoverseCommon},  // Neoverse V1
    {kImplementerArm, 0xd4f, SPEDataSourceEncoding::NeoverseCommon},  // Neoverse V2
    {kImplementerArm, 0xd4c, SPEDataSourceEncoding::NeoverseCommon},  // Cortex-X1C
    {kImplementerArm, 0xd4e, SPEDataSourceEncoding::NeoverseCommon},  // Cortex-X3
    {kImplementerArm, 0xd81, SPEDataSourceEncoding::NeoverseCommon},  // Cortex-A720
    {kImplementerArm, 0xd85, SPEDataSourceEncoding::NeoverseCommon},  // Cortex-X925
    {kImplementerArm, 0xd87, SPEDataSourceEncoding::NeoverseCommon},  // Cortex-A725
    {kImplementerAmpere, 0xac4, SPEDataSourceEncoding::AmpereOne},    // AmpereOne
};

struct Level {
  uint64_t source;
  const char* name;
};

constexpr Level kNeoverseLevels[] = {
    {0x0, "L1"},           {0x8, "L2"},           {0x9, "peer core"},
    {0xa, "local cluster"}, {0xb, "system cache"}, {0xc, "peer cluster"},
    {0xd, "remote"},       {0xe, "DRAM"},
};

constexpr Level kAmpereOneLevels[] = {
    {0x0, "local chip cache or device"},
    {0x3, "system cache"},
    {0x5, "remote chip cache"},
    {0x7, "DRAM"},
    {0x8, "L1"},
    {0x9, "L2"},
};

template <std::size_t N>
const char* find(const Level (&levels)[N], uint64_t source) {
  for (const Level& level : levels) {
    if (level.source == source) return level.name;
  }
  return nullptr;
}

}  // namespace

SPEDataSourceEncoding dataSourceEncodingForMidr(uint64_t midr) {
  for (const CorePart& core : kCoreParts) {
    if (core.implementer == midrImplementer(midr) && core.part == midrPart(midr)) {
      return core.encoding;
    }
  }
  return SPEDataSourceEncoding::Unknown;
}

const char* dataSourceLevelName(SPEDataSourceEncoding encoding, uint64_t source) {
  switch (encoding) {
    case SPEDataSourceEncoding::NeoverseCommon:
      return find(kNeoverseLevels, source);
    case SPEDataSourceEncoding::AmpereOne:
      return find(kAmpereOneLevels, source);
    case SPEDataSourceEncoding::Unknown:
      break;
  }
  return nullptr;
}

SPEDataSourceEncoding readCpuDataSourceEncoding(int cpu) {
  const std::string path = std::string(cpuDevicesDirectory) + "/cpu" + std::to_string(cpu) +
                           "/regs/identification/midr_el1";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SPEDataSourceEncoding::Unknown;
  char text[32] = {};
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return SPEDataSourceEncoding::Unknown;
  char* end = nullptr;
  const uint64_t midr = std::strtoull(text, &end, 16);
  if (end == text) return SPEDataSourceEncoding::Unknown;
  return dataSourceEncodingForMidr(midr);
}

}  // namespace vespora
