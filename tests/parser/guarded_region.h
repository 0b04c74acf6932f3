// A byte region placed at the very end of a readable page, followed by an inaccessible page,
// so that any read past the region's end faults in every build, sanitized or not.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

class GuardedRegion {
 public:
  explicit GuardedRegion(const std::vector<uint8_t>& bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    pages_ = (bytes.size() + page - 1) / page + 1;
    length_ = pages_ * page;
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(base);
    uint8_t* guard = base_ + length_ - page;
    if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    begin_ = guard - bytes.size();
    if (!bytes.empty()) std::memcpy(begin_, bytes.data(), bytes.size());
    end_ = guard;
  }
  GuardedRegion(const GuardedRegion&) = delete;
  GuardedRegion& operator=(const GuardedRegion&) = delete;
  ~GuardedRegion() { munmap(base_, length_); }

  const uint8_t* begin() const { return begin_; }
  const uint8_t* end() const { return end_; }

 private:
  uint8_t* base_ = nullptr;
  size_t pages_ = 0;
  size_t length_ = 0;
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
};
