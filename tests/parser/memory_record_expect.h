// What a test expects of a record decoded into the memory record, and the records the
// iterator delivers for some bytes, for the decoder's tables and the published records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "spe-record-parser/spebufferiterator.h"
#include "spe-record-parser/spememoryrecord.h"

namespace vespora {
namespace testing_memory {

using Bytes = std::vector<uint8_t>;

enum class Kind { None, Load, Store, Branch, Other };

// What a record should hold; an empty optional is a field the record must not carry.
struct Expected {
  std::optional<uint8_t> operationClass = std::nullopt;
  uint8_t operationSubclass = 0;
  Kind kind = Kind::None;
  std::optional<uint16_t> total = std::nullopt;
  std::optional<uint16_t> issue = std::nullopt;
  std::optional<uint16_t> translation = std::nullopt;
  std::optional<uint64_t> dataSource = std::nullopt;
  std::optional<uint64_t> dataVirtual = std::nullopt;
  uint8_t tag = 0;
  std::optional<uint64_t> dataPhysical = std::nullopt;
};

inline void expectRecord(const SPEMemoryRecord& record, const Expected& e) {
  EXPECT_FALSE(record.isUnderConstruction());
  EXPECT_EQ(record.hasOperation(), e.operationClass.has_value());
  EXPECT_EQ(record.getOperationClass(), e.operationClass.value_or(0));
  EXPECT_EQ(record.getOperationSubclass(), e.operationSubclass);
  EXPECT_EQ(record.isLoad(), e.kind == Kind::Load);
  EXPECT_EQ(record.isStore(), e.kind == Kind::Store);
  EXPECT_EQ(record.isBranch(), e.kind == Kind::Branch);
  EXPECT_EQ(record.hasTotalLatency(), e.total.has_value());
  EXPECT_EQ(record.getTotalLatency(), e.total.value_or(0));
  EXPECT_EQ(record.hasIssueLatency(), e.issue.has_value());
  EXPECT_EQ(record.getIssueLatency(), e.issue.value_or(0));
  EXPECT_EQ(record.hasTranslationLatency(), e.translation.has_value());
  EXPECT_EQ(record.getTranslationLatency(), e.translation.value_or(0));
  EXPECT_EQ(record.hasDataSource(), e.dataSource.has_value());
  EXPECT_EQ(record.getDataSource(), e.dataSource.value_or(0));
  EXPECT_EQ(record.hasDataVirtualAddress(), e.dataVirtual.has_value());
  EXPECT_EQ(record.getDataVirtualAddress(), e.dataVirtual.value_or(0));
  EXPECT_EQ(record.getDataVirtualAddressTag(), e.tag);
  EXPECT_EQ(record.hasDataPhysicalAddress(), e.dataPhysical.has_value());
  EXPECT_EQ(record.getDataPhysicalAddress(), e.dataPhysical.value_or(0));
}

// The records the iterator delivers for the bytes, copied as region processing does.
inline std::vector<SPEMemoryRecord> decode(const Bytes& bytes) {
  std::vector<SPEMemoryRecord> records;
  for (SPEBufferIterator<SPEMemoryRecord> it(bytes.data(), bytes.data() + bytes.size()), end;
       it != end; ++it) {
    records.push_back(*it);
  }
  return records;
}

}  // namespace testing_memory
}  // namespace vespora
