#include "spe/armcores.h"

#include <cstdio>

namespace vespora {

namespace {

constexpr CoreFeature kHas = CoreFeature::Implemented;
constexpr CoreFeature kLacks = CoreFeature::Absent;
constexpr CoreFeature kUnsure = CoreFeature::Unknown;

struct KnownCore {
  uint32_t implementer;
  uint32_t part;
  const char* name;
  CoreFeature spe;
  CoreFeature e0pd;
};

// Part numbers as the cores' MIDR_EL1 gives them; SPE and E0PD from each core's Technical
// Reference Manual (ID_AA64DFR0_EL1.PMSVer, ID_AA64MMFR2_EL1.E0PD, and its chapter on SPE
// support). Where the architecture settles a field it needs no manual: SPE is an Armv8.2
// extension, so Armv8.0 and Armv8.1 cores lack it, and E0PD is permitted from Armv8.4 and
// mandatory from Armv8.5 (every Armv9 core has it), so Armv8.0 to Armv8.3 cores lack it.
// A field we could not confirm stays unknown rather than guessed: such a core is shown but
// judged neither way.
constexpr KnownCore kKnownCores[] = {
    // Arm, Armv8.0 cores.
    {0x41, 0xd02, "Cortex-A34", kLacks, kLacks},
    {0x41, 0xd03, "Cortex-A53", kLacks, kLacks},
    {0x41, 0xd04, "Cortex-A35", kLacks, kLacks},
    {0x41, 0xd07, "Cortex-A57", kLacks, kLacks},
    {0x41, 0xd08, "Cortex-A72", kLacks, kLacks},
    {0x41, 0xd09, "Cortex-A73", kLacks, kLacks},
    // Arm, Armv8.2 cores: SPE optional, no E0PD. Cortex-A55 and A75 (the first DynamIQ
    // generation) implement no SPE (PMSVer 0); Neoverse N1, the A78 family and X1 do.
    {0x41, 0xd05, "Cortex-A55", kLacks, kLacks},
    {0x41, 0xd06, "Cortex-A65", kUnsure, kLacks},
    {0x41, 0xd0a, "Cortex-A75", kLacks, kLacks},
    {0x41, 0xd0b, "Cortex-A76", kUnsure, kLacks},
    {0x41, 0xd0c, "Neoverse N1", kHas, kLacks},
    {0x41, 0xd0d, "Cortex-A77", kUnsure, kLacks},
    {0x41, 0xd0e, "Cortex-A76AE", kUnsure, kLacks},
    {0x41, 0xd41, "Cortex-A78", kHas, kLacks},
    {0x41, 0xd42, "Cortex-A78AE", kHas, kLacks},
    {0x41, 0xd43, "Cortex-A65AE", kUnsure, kLacks},
    {0x41, 0xd44, "Cortex-X1", kHas, kLacks},
    {0x41, 0xd4a, "Neoverse E1", kUnsure, kLacks},
    {0x41, 0xd4b, "Cortex-A78C", kHas, kLacks},
    {0x41, 0xd4c, "Cortex-X1C", kHas, kLacks},
    // Arm, Armv8.4: SPE version 1.1, E0PD not implemented.
    {0x41, 0xd40, "Neoverse V1", kHas, kLacks},
    // Arm, Armv9 cores: E0PD always; SPE in every big and middle core.
    {0x41, 0xd46, "Cortex-A510", kUnsure, kHas},
    {0x41, 0xd47, "Cortex-A710", kHas, kHas},
    {0x41, 0xd48, "Cortex-X2", kHas, kHas},
    {0x41, 0xd49, "Neoverse N2", kHas, kHas},
    {0x41, 0xd4d, "Cortex-A715", kHas, kHas},
    {0x41, 0xd4e, "Cortex-X3", kHas, kHas},
    {0x41, 0xd4f, "Neoverse V2", kHas, kHas},
    {0x41, 0xd80, "Cortex-A520", kUnsure, kHas},
    {0x41, 0xd81, "Cortex-A720", kHas, kHas},
    {0x41, 0xd82, "Cortex-X4", kHas, kHas},
    {0x41, 0xd83, "Neoverse V3AE", kUnsure, kHas},
    {0x41, 0xd84, "Neoverse V3", kHas, kHas},
    {0x41, 0xd85, "Cortex-X925", kHas, kHas},
    {0x41, 0xd87, "Cortex-A725", kHas, kHas},
    {0x41, 0xd88, "Cortex-A520AE", kUnsure, kHas},
    {0x41, 0xd89, "Cortex-A720AE", kHas, kHas},
    {0x41, 0xd8b, "C1-Pro", kUnsure, kHas},
    {0x41, 0xd8c, "C1-Ultra", kUnsure, kHas},
    {0x41, 0xd8e, "Neoverse N3", kHas, kHas},
    {0x41, 0xd90, "C1-Premium", kUnsure, kHas},
    // Broadcom and Cavium, Armv8.0 and Armv8.1 cores.
    {0x42, 0x100, "Brahma-B53", kLacks, kLacks},
    {0x42, 0x516, "Vulcan", kLacks, kLacks},
    {0x43, 0x0a1, "ThunderX", kLacks, kLacks},
    {0x43, 0x0a2, "ThunderX 81xx", kLacks, kLacks},
    {0x43, 0x0a3, "ThunderX 83xx", kLacks, kLacks},
    {0x43, 0x0af, "ThunderX2", kLacks, kLacks},
};

struct Implementer {
  uint32_t code;
  const char* name;
};

// MIDR_EL1.Implementer codes, for naming the cores we do not list.
constexpr Implementer kImplementers[] = {
    {0x41, "Arm"},       {0x42, "Broadcom"},  {0x43, "Cavium"}, {0x46, "Fujitsu"},
    {0x48, "HiSilicon"}, {0x4e, "NVIDIA"},    {0x50, "APM"},    {0x51, "Qualcomm"},
    {0x61, "Apple"},     {0x6d, "Microsoft"}, {0xc0, "Ampere"},
};

}  // namespace

CoreIdentity identifyCore(uint64_t midr) {
  const uint32_t implementer = midrImplementer(midr);
  const uint32_t part = midrPart(midr);
  for (const KnownCore& core : kKnownCores) {
    if (core.implementer == implementer && core.part == part) {
      return {core.name, core.spe, core.e0pd};
    }
  }
  const char* maker = nullptr;
  for (const Implementer& known : kImplementers) {
    if (known.code == implementer) maker = known.name;
  }
  char name[64];
  if (maker != nullptr) {
    std::snprintf(name, sizeof name, "implementer 0x%02x (%s) part 0x%03x", implementer, maker,
                  part);
  } else {
    std::snprintf(name, sizeof name, "implementer 0x%02x part 0x%03x", implementer, part);
  }
  return {name, CoreFeature::Unknown, CoreFeature::Unknown};
}

}  // namespace vespora
