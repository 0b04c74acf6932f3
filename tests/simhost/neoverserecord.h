// SPE records as a Neoverse core writes them, and what each carries: the simulated host's
// Neoverse unit builds its records from these values, and a test reads them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vespora::simhost {

// The operation class of the Operation Type packet (its header bits 1:0).
enum class OperationClass : uint8_t { Other = 0, LoadStore = 1, Branch = 2 };

// What one record carries, as written; a value counts only with its has* flag.
struct RecordValues {
  uint64_t pc = 0;  // the instruction address (written as EL0, non-secure)
  uint32_t events = 0;
  bool hasOperation = false;
  OperationClass operationClass = OperationClass::Other;
  uint8_t operationSubclass = 0;  // the payload byte; for a load or store, bit 0 set: a store
  bool hasTotalLatency = false;
  bool hasIssueLatency = false;
  bool hasTranslationLatency = false;
  uint16_t totalLatency = 0;  // cycles; 0xfff: a saturated 12-bit counter
  uint16_t issueLatency = 0;
  uint16_t translationLatency = 0;
  // Bit i: counter i (0 total, 1 issue, 2 translation) written with the extended header.
  uint8_t extendedCounters = 0;
  bool hasDataSource = false;
  uint8_t dataSource = 0;
  bool hasDataVirtualAddress = false;
  uint64_t dataVirtualAddress = 0;  // the payload as written: bits 63:56 the tag
  bool hasDataPhysicalAddress = false;
  uint64_t dataPhysicalAddress = 0;  // bits 55:0 (the packet adds the non-secure bit)

  bool isLoad() const;
  bool isStore() const;
  bool isBranch() const;
};

// A 12-bit counter at its maximum.
inline constexpr uint16_t kSaturatedLatency = 0xfff;

// The record, in a Neoverse core's packet order: PC, operation type, events, issue and total
// latency, data address, translation latency, physical address, data source; closed by a
// timestamp when timestamp is set, by End otherwise.
std::vector<uint8_t> encodeRecord(const RecordValues& values, bool timestamp = false,
                                  uint64_t timestampValue = 0);

// The values of one record's packets, by a plain walk of the packet format (the instruction
// address as its payload's bits 55:0). Packets it does not know are skipped.
RecordValues decodeRecord(const uint8_t* bytes, size_t length);

}  // namespace vespora::simhost
