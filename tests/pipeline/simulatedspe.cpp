#include "tests/pipeline/simulatedspe.h"

#include <cstring>

#include "bench/decoder/spedatagenerator.h"

namespace vespora::sim {

namespace {

constexpr uint8_t kPcHeader = 0xB0;
constexpr uint8_t kEndHeader = 0x01;
constexpr uint8_t kTimestampHeader = 0x71;
constexpr size_t kTimestampPacketBytes = 9;
// Instruction address payload: bits 55:0 the address, bit 63 non-secure, bits 62:61 the
// exception level.
constexpr uint64_t kAddressBits = 0x00FFFFFFFFFFFFFFull;
constexpr uint64_t kNonSecure = uint64_t{1} << 63;
constexpr unsigned kElShift = 61;
constexpr uint64_t kKernelText = 0xffff800010000000ull;

uint64_t instructionAddress(uint64_t payload) {
  uint64_t address = payload & kAddressBits;
  const unsigned el = unsigned(payload >> kElShift) & 3;
  // Kernel (EL1) and hypervisor (EL2) addresses of the non-secure world read with the top
  // byte filled.
  if ((payload & kNonSecure) != 0 && (el == 1 || el == 2)) address |= ~kAddressBits;
  return address;
}

}  // namespace

void GroundTruth::add(const GroundTruth& other) {
  records += other.records;
  issuedRecords += other.issuedRecords;
  for (const auto& [address, count] : other.issued) issued[address] += count;
  for (int bit = 0; bit < 24; ++bit) {
    for (const auto& [address, count] : other.byEvent[bit]) byEvent[bit][address] += count;
  }
}

GroundTruth referenceCount(const uint8_t* data, size_t length, std::vector<size_t>* recordEnds) {
  GroundTruth truth;
  uint64_t pc = 0;
  uint32_t events = 0;
  auto endRecord = [&](size_t end) {
    ++truth.records;
    if (recordEnds != nullptr) recordEnds->push_back(end);
    if (pc != 0) {
      ++truth.issuedRecords;
      ++truth.issued[pc];
      for (int bit = 0; bit < 24; ++bit) {
        if (events >> bit & 1) ++truth.byEvent[bit][pc];
      }
    }
    pc = 0;
    events = 0;
  };
  size_t at = 0;
  while (at < length) {
    uint8_t header = data[at++];
    if (header == 0x00) continue;  // padding
    if (header == kEndHeader) {
      endRecord(at);
      continue;
    }
    if (header < 0x20) continue;
    bool pcPacket = header == kPcHeader;
    if (header < 0x40) {
      if (at >= length) break;
      const uint8_t second = data[at++];
      pcPacket = header == 0x20 && second == kPcHeader;
      header = second;
    }
    const size_t size = size_t(1) << ((header >> 4) & 3);
    if (length - at < size) break;  // cut inside the payload
    uint64_t value = 0;
    std::memcpy(&value, data + at, size);
    at += size;
    if (pcPacket) {
      pc = instructionAddress(value);
    } else if ((header & 0xCF) == 0x42) {  // events, 1 to 8 bytes: bits 0-23 kept
      events = uint32_t(value & 0xFFFFFF);
    } else if (header == kTimestampHeader) {  // timestamp ends the record
      endRecord(at);
    }
  }
  return truth;
}

SpeRecordSource::SpeRecordSource(size_t bytes, uint64_t seed)
    : stream_(bench::generateSpeStream(bytes, seed)) {
  referenceCount(stream_.data(), stream_.size(), &ends_);
}

std::vector<uint8_t> SpeRecordSource::next(size_t bytes) {
  if (record_ >= ends_.size()) record_ = 0;
  const size_t begin = record_ == 0 ? 0 : ends_[record_ - 1];
  size_t end = ends_[record_++];
  while (record_ < ends_.size() && ends_[record_] - begin <= bytes) end = ends_[record_++];
  return std::vector<uint8_t>(stream_.begin() + begin, stream_.begin() + end);
}

std::vector<uint8_t> SpeRecordSource::nextRecord() {
  if (record_ >= ends_.size()) record_ = 0;
  size_t begin = record_ == 0 ? 0 : ends_[record_ - 1];
  const size_t end = ends_[record_++];
  while (begin < end && stream_[begin] == 0x00) ++begin;
  return std::vector<uint8_t>(stream_.begin() + begin, stream_.begin() + end);
}

SimulatedSpe::SimulatedSpe(simhost::SpeDriver& driver, uint64_t seed)
    : driver_(driver), source_(size_t(1) << 20, seed) {}

// The generator's records start with the PC packet and end with a timestamp. Without ts_enable
// the hardware ends them with End instead; with kernel sampling every third one is a kernel PC.
std::vector<uint8_t> SimulatedSpe::shape(std::vector<uint8_t> record) {
  const bool endsWithTimestamp = record.size() > kTimestampPacketBytes &&
                                 record[record.size() - kTimestampPacketBytes] == kTimestampHeader;
  if (!driver_.timestamps() && endsWithTimestamp) {
    record.resize(record.size() - kTimestampPacketBytes);
    record.push_back(kEndHeader);
  }
  if (driver_.kernelSampling() && shaped_ % 3 == 0 && record.size() > 9 && record[0] == kPcHeader) {
    uint64_t payload = 0;
    std::memcpy(&payload, record.data() + 1, 8);
    const uint64_t kernelPc = kKernelText + (payload & 0xFFFFFC);
    payload = (kernelPc & kAddressBits) | kNonSecure | (uint64_t{1} << kElShift);  // NS EL1
    std::memcpy(record.data() + 1, &payload, 8);
  }
  ++shaped_;
  return record;
}

size_t SimulatedSpe::writeRecords(size_t count, bool waitWhileStopped) {
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> record = shape(source_.nextRecord());
    const Sample sample = sampleOf(record);
    if (!driver_.writeRecord(record.data(), record.size(), samples_.size(), waitWhileStopped)) {
      // A waiting write failed only once the bound passed: the rest would wait as long.
      if (waitWhileStopped) break;
      continue;
    }
    samples_.push_back(sample);
    bytesWritten_ += record.size();
    ++written;
  }
  return written;
}

// The instruction address and events of one whole record, by the same walk as referenceCount.
SimulatedSpe::Sample SimulatedSpe::sampleOf(const std::vector<uint8_t>& record) {
  Sample sample;
  size_t at = 0;
  while (at < record.size()) {
    const uint8_t header = record[at++];
    if (header == kEndHeader) {
      sample.complete = true;
      break;
    }
    if (header < 0x40) continue;  // padding and the packets this shaping never writes
    const size_t size = size_t(1) << ((header >> 4) & 3);
    if (record.size() - at < size) break;
    uint64_t value = 0;
    std::memcpy(&value, record.data() + at, size);
    at += size;
    if (header == kPcHeader) {
      sample.address = instructionAddress(value);
    } else if ((header & 0xCF) == 0x42) {
      sample.events = uint32_t(value & 0xFFFFFF);
    } else if (header == kTimestampHeader) {
      sample.complete = true;
      break;
    }
  }
  return sample;
}

bool SimulatedSpe::dataLoss(bool waitWhileStopped) {
  const std::vector<uint8_t> record = shape(source_.nextRecord());
  if (!driver_.dataLoss(record.data(), record.size() / 2, samples_.size(), waitWhileStopped)) {
    return false;
  }
  samples_.push_back(Sample{});
  return true;
}

void SimulatedSpe::contextSwitch() {
  driver_.scheduleOut();
  driver_.scheduleIn();
}

template <typename Keep>
GroundTruth SimulatedSpe::collect(Keep keep) const {
  GroundTruth truth;
  for (const simhost::RecordState& state : driver_.records()) {
    const Sample& sample = samples_.at(state.tag);
    if (!sample.complete || !keep(state.fate)) continue;
    ++truth.records;
    if (sample.address == 0) continue;
    ++truth.issuedRecords;
    ++truth.issued[sample.address];
    for (int bit = 0; bit < 24; ++bit) {
      if (sample.events >> bit & 1) ++truth.byEvent[bit][sample.address];
    }
  }
  return truth;
}

GroundTruth SimulatedSpe::truth() const { return collect(simhost::isReadable); }

GroundTruth SimulatedSpe::settledRead() const {
  return collect([](simhost::RecordFate fate) { return fate == simhost::RecordFate::Read; });
}

GroundTruth SimulatedSpe::written() const {
  return collect([](simhost::RecordFate fate) { return fate != simhost::RecordFate::Cut; });
}

}  // namespace vespora::sim
