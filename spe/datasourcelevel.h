// Where a load's data came from: the encoding a core gives the SPE Data Source packet, chosen
// by its Main ID Register, and the memory level each value of that encoding names.
#pragma once

#include <cstdint>

#include "spe/spelatencycounts.h"

namespace vespora {

// The encoding the core with this MIDR (midr_el1) writes; Unknown for a core not listed.
SPEDataSourceEncoding dataSourceEncodingForMidr(uint64_t midr);

// The level a data-source value names under the encoding ("L1", "DRAM", ...); null when the
// encoding is Unknown or the value is not one it defines.
const char* dataSourceLevelName(SPEDataSourceEncoding encoding, uint64_t source);

// The encoding of one CPU, from cpuDevicesDirectory + "/cpuN/regs/identification/midr_el1"
// (hexadecimal text, "0x..."). Unknown when the file is missing or unreadable.
SPEDataSourceEncoding readCpuDataSourceEncoding(int cpu);

}  // namespace vespora
