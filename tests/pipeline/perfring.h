// The kernel's side of a perf ring buffer, for tests, fuzzing, benchmarks and the simulated SPE
// hardware: appends records at data_head (wrapping at the end of the data area), honours the
// reader's data_tail and publishes the head the way the kernel does.
#ifndef VESPORA_TESTS_PIPELINE_PERFRING_H
#define VESPORA_TESTS_PIPELINE_PERFRING_H

#include <linux/perf_event.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vespora::sim {

// Sample-identity trailer of every non-sample record for sample_type
// PERF_SAMPLE_CPU | PERF_SAMPLE_IDENTIFIER with sample_id_all: {u32 cpu, u32 res}, {u64 id}.
constexpr uint64_t kSampleIdBytes = 16;
// PERF_RECORD_AUX payload: aux_offset, aux_size, flags, then the trailer.
constexpr uint16_t kAuxRecordBytes = 8 + 24 + kSampleIdBytes;

class PerfRingWriter {
 public:
  explicit PerfRingWriter(perf_event_mmap_page* page)
      : page_(page), head_(__atomic_load_n(&page->data_head, __ATOMIC_RELAXED)) {}

  uint8_t* data() const { return reinterpret_cast<uint8_t*>(page_) + page_->data_offset; }
  uint64_t size() const { return page_->data_size; }
  // Bytes written so far, published or not.
  uint64_t head() const { return head_; }

  // Free space as the kernel computes it. The acquire pairs with the reader's store-release of
  // data_tail: the reader is done with the bytes it handed back before they are overwritten.
  uint64_t space() const {
    const uint64_t tail = __atomic_load_n(&page_->data_tail, __ATOMIC_ACQUIRE);
    return size() - (head_ - tail);
  }

  // Copies bytes at the head, wrapping; with checkSpace the ring refuses what does not fit,
  // as the kernel does when the reader lags (it then drops the record).
  bool write(const void* bytes, uint64_t n, bool checkSpace = true) {
    if (checkSpace && n > space()) return false;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    for (uint64_t done = 0; done < n;) {
      const uint64_t at = (head_ + done) % size();
      const uint64_t chunk = std::min<uint64_t>(n - done, size() - at);
      std::memcpy(data() + at, in + done, chunk);
      done += chunk;
    }
    head_ += n;
    return true;
  }

  // A record of the given type whose header says size bytes (at least 8); the payload is
  // filled with the given byte. Size may be below 8 to make an invalid header.
  bool record(uint32_t type, uint16_t size, uint8_t fill = 0xA5, bool checkSpace = true) {
    std::vector<uint8_t> bytes(size < 8 ? 8 : size, fill);
    perf_event_header header{type, 0, size};
    std::memcpy(bytes.data(), &header, sizeof header);
    return write(bytes.data(), bytes.size(), checkSpace);
  }

  // PERF_RECORD_AUX with its three words and the sample-identity trailer; recordSize may be
  // made shorter than the standard 48 bytes to make a short record.
  bool auxRecord(uint64_t auxOffset, uint64_t auxSize, uint64_t flags, uint32_t cpu = 0,
                 uint16_t recordSize = kAuxRecordBytes, bool checkSpace = true) {
    uint8_t bytes[kAuxRecordBytes] = {};
    const perf_event_header header{PERF_RECORD_AUX, 0, recordSize};
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes + 8, &auxOffset, 8);
    std::memcpy(bytes + 16, &auxSize, 8);
    std::memcpy(bytes + 24, &flags, 8);
    std::memcpy(bytes + 32, &cpu, 4);
    const uint64_t id = 0x1d;
    std::memcpy(bytes + 40, &id, 8);
    const bool written =
        write(bytes, recordSize < kAuxRecordBytes ? recordSize : kAuxRecordBytes, checkSpace);
    // The kernel moves the area's head at every end of output, whether the record fit or not.
    __atomic_store_n(&page_->aux_head, auxOffset, __ATOMIC_RELEASE);
    return written;
  }

  // Where the kernel last ended the hardware's output in the AUX area (the metadata page's
  // aux_head), for output that no PERF_RECORD_AUX announced.
  void auxHead(uint64_t offset) { __atomic_store_n(&page_->aux_head, offset, __ATOMIC_RELEASE); }

  // The kernel stores data_head with release semantics after the record bytes.
  void publish() { __atomic_store_n(&page_->data_head, head_, __ATOMIC_RELEASE); }

 private:
  perf_event_mmap_page* page_;
  uint64_t head_;
};

// A metadata page and a data area in ordinary memory, laid out as the kernel maps them.
class MemoryRing {
 public:
  static constexpr uint64_t kMetadataBytes = 4096;

  explicit MemoryRing(uint64_t dataSize) : words_((kMetadataBytes + dataSize) / 8 + 1, 0) {
    page()->data_offset = kMetadataBytes;
    page()->data_size = dataSize;
  }
  perf_event_mmap_page* page() { return reinterpret_cast<perf_event_mmap_page*>(words_.data()); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()) + kMetadataBytes; }
  uint64_t tail() { return __atomic_load_n(&page()->data_tail, __ATOMIC_ACQUIRE); }
  // Places both counters, as if this many bytes had already gone through the ring.
  void setPosition(uint64_t counter) {
    page()->data_head = counter;
    page()->data_tail = counter;
  }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace vespora::sim

#endif  // VESPORA_TESTS_PIPELINE_PERFRING_H
