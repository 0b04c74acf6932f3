// The processor cores a host reports by their Main ID Register (midr_el1), named where we know
// them, with what each implements of what SPE depends on: SPE itself, and E0PD, without which
// KASLR turns on the kernel page-table isolation under which the SPE driver refuses to work.
// Neither field (ID_AA64DFR0_EL1.PMSVer, ID_AA64MMFR2_EL1.E0PD) is shown to user space, so the
// core's name is the best a user-side check has.
#pragma once

#include <cstdint>
#include <string>

namespace vespora {

enum class CoreFeature {
  Unknown,      // a core we do not list, or one whose manual we could not confirm it from
  Implemented,  // the core has it
  Absent,       // the core predates it or lacks it
};
// The older name, from when SPE was the only feature listed.
using CoreSpe = CoreFeature;

struct CoreIdentity {
  // "Neoverse N1"; for an unlisted core "implementer 0x48 (HiSilicon) part 0xd01", the
  // implementer's name only where it is known.
  std::string name;
  CoreFeature spe = CoreFeature::Unknown;
  CoreFeature e0pd = CoreFeature::Unknown;
};

// The fields of a MIDR value that name a core: implementer bits 31:24, part number bits 15:4.
constexpr uint32_t midrImplementer(uint64_t midr) {
  return static_cast<uint32_t>(midr >> 24) & 0xff;
}
constexpr uint32_t midrPart(uint64_t midr) {
  return static_cast<uint32_t>(midr >> 4) & 0xfff;
}

// The core a MIDR value names.
CoreIdentity identifyCore(uint64_t midr);

}  // namespace vespora
