/*
 * Renders a decoded record as diagnostic text. The record's operator writes one padded label per
 * field and passes the event bits to the other operator, which looks up their names in a constant
 * table.
 */
#include "spe-record-parser/speminimalrecord.h"

#include <ostream>
#include <string>

namespace vespora {
namespace {

struct EventName {
  unsigned bit;
  const char* name;
};

// Ascending bit order here sets the order of the printed names; a set bit without an entry, such
// as 12, prints nothing.
constexpr EventName kEventNames[] = {
    {SPEEvents::kException, "exception"},   {SPEEvents::kRetired, "retired"},
    {SPEEvents::kL1dAccess, "l1d-access"},  {SPEEvents::kL1dRefill, "l1d-refill"},
    {SPEEvents::kTlbAccess, "tlb-access"},  {SPEEvents::kTlbWalk, "tlb-walk"},
    {SPEEvents::kNotTaken, "not-taken"},    {SPEEvents::kMispredict, "mispredict"},
    {SPEEvents::kLlcAccess, "llc-access"},  {SPEEvents::kLlcMiss, "llc-miss"},
    {SPEEvents::kRemoteAccess, "remote-access"}, {SPEEvents::kAlignLatency, "align-latency"},
    {SPEEvents::kSvePartial, "sve-partial"}, {SPEEvents::kSveEmpty, "sve-empty"},
};

constexpr size_t kLabelWidth = 20;  // the quotes count

std::ostream& label(std::ostream& out, const char* text) {
  const std::string quoted = std::string("\"") + text + "\"";
  out << "    " << quoted;
  // Aligns the colons: "timestamp" with its quotes takes 11 characters and gets 9 spaces, "under
  // construction" takes 20 and gets none.
  for (size_t i = quoted.size(); i < kLabelWidth; ++i) out << ' ';
  return out << ": ";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SPEEvents& events) {
  const char* separator = "";
  for (const EventName& event : kEventNames) {
    if (events.test(event.bit)) {
      out << separator << event.name;
      separator = " ";
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const SPEMinimalRecord& record) {
  out << "{\n";
  label(out, "under construction") << '"' << record.isUnderConstruction() << "\"\n";
  label(out, "timestamp") << '"' << record.getTimestamp() << "\"\n";
  // Shows address bits 55:0 as packed, not the result of instructionVirtualAddress. std::hex
  // persists on the caller's stream, hence std::dec.
  label(out, "issued instruction") << "\"0x" << std::hex << record.getIssuedInstruction().address
                                   << std::dec << "\"\n";
  label(out, "events") << '"' << record.getEvents() << "\"\n";
  return out << "  }";
}

}  // namespace vespora
