// The processor cores a host reports by their Main ID Register (midr_el1), named where we know
// them, with whether they implement SPE. The SPE version field itself (ID_AA64DFR0_EL1.PMSVer)
// is not shown to user space, so the core's name is the best a user-side check has.
#pragma once

#include <cstdint>
#include <string>

namespace vespora {

enum class CoreSpe {
  Unknown,      // a core we do not list
  Implemented,  // the core has SPE
  Absent,       // the core predates SPE or lacks it
};

struct CoreIdentity {
  std::string name;  // "Neoverse N1"; for an unlisted core "implementer 0x48 part 0xd01"
  CoreSpe spe = CoreSpe::Unknown;
};

// The core a MIDR value names: implementer bits 31:24 and part number bits 15:4.
CoreIdentity identifyCore(uint64_t midr);

}  // namespace vespora
