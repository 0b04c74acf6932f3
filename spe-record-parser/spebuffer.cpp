#include "spe-record-parser/spebuffer.h"

#include <stdexcept>

namespace vespora {

SPEBuffer::SPEBuffer(int32_t capacity) : capacity_(capacity) {
  if (capacity < 0) throw std::length_error("vector::reserve");
  storage_.reserve(size_t(capacity));
}

void SPEBuffer::assign(const void* data, std::size_t length) {
  // Never grow: the storage was sized once for the largest region, and a reallocation here
  // would allocate inside the profiled process's periodic processing.
  if (length > size_t(capacity_)) throw SPERecordParserException(BufferTooSmall);
  const auto* bytes = static_cast<const uint8_t*>(data);
  storage_.assign(bytes, bytes + length);
  position_ = storage_.data();
  limit_ = position_ + length;
}

void SPEBuffer::clear() {
  storage_.clear();
  position_ = storage_.data();
  limit_ = position_;
}

std::size_t SPEBuffer::append(const void* data, std::size_t length) {
  if (length > size_t(capacity_) - storage_.size()) throw SPERecordParserException(BufferTooSmall);
  const std::size_t offset = storage_.size();
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Within the reserved capacity: no reallocation.
  storage_.insert(storage_.end(), bytes, bytes + length);
  position_ = storage_.data();
  limit_ = position_ + storage_.size();
  return offset;
}

}  // namespace vespora
