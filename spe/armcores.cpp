#include "spe/armcores.h"

#include <cstdio>

namespace vespora {

namespace {

struct KnownCore {
  uint32_t implementer;
  uint32_t part;
  const char* name;
  CoreSpe spe;
};

// SPE arrived with Armv8.2, so every Armv8.0 and Armv8.1 core lacks it. Later cores are listed
// only where their manuals say they have it; other Armv8.2+ cores, where it is optional, stay
// unknown rather than guessed.
constexpr KnownCore kKnownCores[] = {
    {0x41, 0xd03, "Cortex-A53", CoreSpe::Absent},
    {0x41, 0xd04, "Cortex-A35", CoreSpe::Absent},
    {0x41, 0xd07, "Cortex-A57", CoreSpe::Absent},
    {0x41, 0xd08, "Cortex-A72", CoreSpe::Absent},
    {0x41, 0xd09, "Cortex-A73", CoreSpe::Absent},
    {0x41, 0xd0c, "Neoverse N1", CoreSpe::Implemented},
    {0x41, 0xd40, "Neoverse V1", CoreSpe::Implemented},
    {0x41, 0xd49, "Neoverse N2", CoreSpe::Implemented},
    {0x41, 0xd4f, "Neoverse V2", CoreSpe::Implemented},
    {0x42, 0x516, "Vulcan", CoreSpe::Absent},
    {0x43, 0x0a1, "ThunderX", CoreSpe::Absent},
    {0x43, 0x0a2, "ThunderX 81xx", CoreSpe::Absent},
    {0x43, 0x0a3, "ThunderX 83xx", CoreSpe::Absent},
    {0x43, 0x0af, "ThunderX2", CoreSpe::Absent},
};

}  // namespace

CoreIdentity identifyCore(uint64_t midr) {
  const uint32_t implementer = static_cast<uint32_t>(midr >> 24) & 0xff;
  const uint32_t part = static_cast<uint32_t>(midr >> 4) & 0xfff;
  for (const KnownCore& core : kKnownCores) {
    if (core.implementer == implementer && core.part == part) return {core.name, core.spe};
  }
  char name[48];
  std::snprintf(name, sizeof name, "implementer 0x%02x part 0x%03x", implementer, part);
  return {name, CoreSpe::Unknown};
}

}  // namespace vespora
