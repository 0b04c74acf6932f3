#include "spe-record-parser/spememoryrecord.h"

#include <ostream>
#include <string>

namespace vespora {
namespace {

constexpr size_t kLabelWidth = 24;  // the quotes count

std::ostream& label(std::ostream& out, const char* text) {
  const std::string quoted = std::string("\"") + text + "\"";
  out << "    " << quoted;
  for (size_t i = quoted.size(); i < kLabelWidth; ++i) out << ' ';
  return out << ": ";
}

std::ostream& hexValue(std::ostream& out, uint64_t value) {
  return out << "\"0x" << std::hex << value << std::dec << "\"\n";
}

// A field the record did not carry shows as an empty value.
std::ostream& latency(std::ostream& out, const char* text, bool present, uint16_t value) {
  label(out, text) << '"';
  if (present) out << value;
  return out << "\"\n";
}

const char* operationName(const SPEMemoryRecord& record) {
  if (!record.hasOperation()) return "";
  if (record.isLoad()) return "load";
  if (record.isStore()) return "store";
  if (record.isBranch()) return "branch";
  return "other";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SPEMemoryRecord& record) {
  out << "{\n";
  label(out, "under construction") << '"' << record.isUnderConstruction() << "\"\n";
  label(out, "timestamp") << '"' << record.getTimestamp() << "\"\n";
  label(out, "issued instruction");
  hexValue(out, record.getIssuedInstruction().address);
  label(out, "events") << '"' << record.getEvents() << "\"\n";
  label(out, "operation") << '"' << operationName(record);
  if (record.hasOperation()) {
    out << " 0x" << std::hex << unsigned(record.getOperationSubclass()) << std::dec;
  }
  out << "\"\n";
  latency(out, "total latency", record.hasTotalLatency(), record.getTotalLatency());
  latency(out, "issue latency", record.hasIssueLatency(), record.getIssueLatency());
  latency(out, "translation latency", record.hasTranslationLatency(),
          record.getTranslationLatency());
  label(out, "data source") << '"';
  if (record.hasDataSource()) out << "0x" << std::hex << record.getDataSource() << std::dec;
  out << "\"\n";
  label(out, "data virtual address") << '"';
  if (record.hasDataVirtualAddress()) {
    out << "0x" << std::hex << record.getDataVirtualAddress() << " tag 0x"
        << unsigned(record.getDataVirtualAddressTag()) << std::dec;
  }
  out << "\"\n";
  label(out, "data physical address") << '"';
  if (record.hasDataPhysicalAddress()) {
    out << "0x" << std::hex << record.getDataPhysicalAddress() << std::dec;
  }
  out << "\"\n";
  return out << "  }";
}

}  // namespace vespora
