#include "tests/pipeline/simulatedspe.h"

#include <cstring>

#include "bench/decoder/spedatagenerator.h"

namespace vespora::sim {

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
    if (header == 0x01) {          // end
      endRecord(at);
      continue;
    }
    if (header < 0x20) continue;
    bool pcPacket = header == 0xB0;
    if (header < 0x40) {
      if (at >= length) break;
      const uint8_t second = data[at++];
      pcPacket = header == 0x20 && second == 0xB0;
      header = second;
    }
    const size_t size = size_t(1) << ((header >> 4) & 3);
    if (length - at < size) break;  // cut inside the payload
    uint64_t value = 0;
    std::memcpy(&value, data + at, size);
    at += size;
    if (pcPacket) {
      pc = value & 0x00FFFFFFFFFFFFFFull;
    } else if ((header & 0xCF) == 0x42) {  // events, 1 to 8 bytes: bits 0-23 kept
      events = uint32_t(value & 0xFFFFFF);
    } else if (header == 0x71) {  // timestamp ends the record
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

SimulatedSpe::SimulatedSpe(perf_event_mmap_page* metadata, uint8_t* aux, uint64_t auxBytes,
                           uint32_t cpu, uint64_t seed)
    : metadata_(metadata),
      aux_(aux),
      auxBytes_(auxBytes),
      cpu_(cpu),
      ring_(metadata),
      source_(size_t(1) << 20, seed) {}

bool SimulatedSpe::writeRegion(size_t bytes, bool truncate) {
  std::vector<uint8_t> region = source_.next(bytes);
  if (region.size() > auxBytes_) region.resize(auxBytes_);
  uint64_t length = region.size();
  // Overwrite mode: the hardware writes on without waiting for the reader.
  if (auxPosition_ + length > auxBytes_) auxPosition_ = 0;
  std::memcpy(aux_ + auxPosition_, region.data(), length);
  // The last record ends with an 8-byte timestamp payload: cutting 3 bytes leaves the region
  // ending inside that packet.
  if (truncate) length -= 3;
  if (!ring_.auxRecord(auxPosition_ + length, length, 0, cpu_)) return false;
  auxPosition_ += region.size();

  ++regionsWritten_;
  batchHasRegion_ = true;
  batchLastTruncated_ = truncate;
  batchLast_ = referenceCount(region.data(), length);
  return true;
}

bool SimulatedSpe::writeOtherRecord(uint32_t type, uint16_t payloadBytes) {
  if (!ring_.record(type, uint16_t(8 + payloadBytes + kSampleIdBytes))) return false;
  ++otherRecords_[type];
  return true;
}

void SimulatedSpe::publish() {
  ring_.publish();
  if (batchHasRegion_) {
    ++regionsKept_;
    if (batchLastTruncated_) ++regionsTruncated_;
    kept_.add(batchLast_);
  }
  batchHasRegion_ = false;
  batchLastTruncated_ = false;
}

bool SimulatedSpe::consumed() const {
  return __atomic_load_n(&metadata_->data_tail, __ATOMIC_ACQUIRE) == ring_.head();
}

uint64_t SimulatedSpe::otherRecords(uint32_t type) const {
  const auto it = otherRecords_.find(type);
  return it == otherRecords_.end() ? 0 : it->second;
}

}  // namespace vespora::sim
