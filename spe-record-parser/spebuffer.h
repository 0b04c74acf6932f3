// The parse buffer: receives one AUX region at a time into storage reserved once, up front,
// so that copying a region never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spe-record-parser/spebufferiterator.h"
#include "spe-record-parser/speminimalrecord.h"

namespace vespora {

class SPEBuffer {
 public:
  // Reserves capacity bytes; a negative capacity throws std::length_error("vector::reserve").
  explicit SPEBuffer(int32_t capacity);
  SPEBuffer(const SPEBuffer&) = delete;
  SPEBuffer& operator=(const SPEBuffer&) = delete;

  // Replaces the content with a copy of [data, data + length). A region larger than the
  // capacity throws SPERecordParserException(BufferTooSmall) and leaves the content as it was.
  // Iterators obtained before are invalid afterwards.
  void assign(const void* data, std::size_t length);
  // Empties the content; the storage stays.
  void clear();
  // Adds a copy of [data, data + length) after the content and returns its offset from
  // data(). Over the capacity it throws SPERecordParserException(BufferTooSmall) and leaves
  // the content as it was. Several regions can so be gathered and decoded one by one later.
  std::size_t append(const void* data, std::size_t length);
  const uint8_t* data() const { return storage_.data(); }
  std::size_t size() const { return storage_.size(); }

  template <typename Record = SPEMinimalRecord>
  SPEBufferIterator<Record> begin() const {
    return SPEBufferIterator<Record>(position_, limit_);
  }
  template <typename Record = SPEMinimalRecord>
  SPEBufferIterator<Record> end() const {
    return SPEBufferIterator<Record>();
  }

  const uint8_t* position() const { return position_; }
  const uint8_t* limit() const { return limit_; }
  int32_t capacity() const { return capacity_; }

 private:
  const uint8_t* position_ = nullptr;
  const uint8_t* limit_ = nullptr;
  std::vector<uint8_t> storage_;
  int32_t capacity_;
};

}  // namespace vespora
