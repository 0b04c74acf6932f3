#include "tests/simhost/neoverseunit.h"

#include <chrono>

#include "tests/spe-standin/spe_standin_mix.h"

namespace vespora::simhost {

RecordValues neoverseN1Sample(uint64_t sample, bool physical) {
  spe_standin_record op;
  spe_standin_operation(sample, physical ? 1 : 0, &op);
  RecordValues v;
  v.pc = op.pc;
  v.events = op.events;
  v.hasOperation = (op.has & SPE_STANDIN_HAS_OP) != 0;
  v.operationClass = OperationClass(op.op_class);
  v.operationSubclass = op.op_subclass;
  v.hasTotalLatency = (op.has & SPE_STANDIN_HAS_TOTAL) != 0;
  v.hasIssueLatency = (op.has & SPE_STANDIN_HAS_ISSUE) != 0;
  v.hasTranslationLatency = (op.has & SPE_STANDIN_HAS_TRANSLATION) != 0;
  v.totalLatency = op.total_latency;
  v.issueLatency = op.issue_latency;
  v.translationLatency = op.translation_latency;
  v.extendedCounters = op.extended;
  v.hasDataSource = (op.has & SPE_STANDIN_HAS_DATA_SOURCE) != 0;
  v.dataSource = op.data_source;
  v.hasDataVirtualAddress = (op.has & SPE_STANDIN_HAS_DATA_VA) != 0;
  v.dataVirtualAddress = op.data_va;
  v.hasDataPhysicalAddress = (op.has & SPE_STANDIN_HAS_DATA_PA) != 0;
  v.dataPhysicalAddress = op.data_pa;
  return v;
}

NeoverseN1Unit::NeoverseN1Unit(SpeDriver& driver, uint64_t firstSample)
    : driver_(driver), next_(firstSample) {}

size_t NeoverseN1Unit::writeRecords(size_t count, bool waitWhileStopped) {
  const bool physical = (driver_.attr().config & 2) != 0;
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    const RecordValues values = neoverseN1Sample(next_++, physical);
    const uint64_t now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::vector<uint8_t> bytes = encodeRecord(values, driver_.timestamps(), now);
    if (!driver_.writeRecord(bytes.data(), bytes.size(), values_.size(), waitWhileStopped)) continue;
    values_.push_back(values);
    ++written;
  }
  return written;
}

std::vector<WrittenRecord> NeoverseN1Unit::records() const {
  std::vector<WrittenRecord> out;
  for (const RecordState& state : driver_.records()) {
    if (state.tag < values_.size()) out.push_back(WrittenRecord{values_[state.tag], state.fate});
  }
  return out;
}

}  // namespace vespora::simhost
