#include "spe/samplersettings.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "spe/spepmu.h"

namespace vespora {

namespace {

constexpr const char* kPrefixes[] = {"QEB_", "KYL_", "VESPORA_"};
constexpr char kDefaultPrefix[] = "ORVEX_";

// The rows in the order names are compared and listed.
constexpr HardwareFilter kHardwareFilters[] = {
    {"", 0, true, true, true, true, true, true},
    {"tlb-walk", 0x20, false, false, false, true, false, false},
    {"mispredict", 0x80, false, false, true, false, false, false},
    {"l1d-refill", 0x8, true, true, false, false, false, false},
    // Event bit 3 (level 1 data refill): the hardware filters on it, the counts on bit 9.
    {"llc-miss", 0x8, true, false, false, false, false, false},
    {"sve-partial", 0x20000, false, false, false, false, true, true},
    {"sve-empty", 0x40000, false, false, false, false, false, true},
};

constexpr int32_t kMaxBytes = std::numeric_limits<int32_t>::max();

bool isPowerOfTwo(int64_t value) { return value > 0 && (value & (value - 1)) == 0; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text without the blanks around it.
std::string trimmed(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

}  // namespace

std::string samplerSettingName(const char* suffix) {
  for (const char* prefix : kPrefixes) {
    std::string name = std::string(prefix) + suffix;
    if (std::getenv(name.c_str()) != nullptr) return name;
  }
  return std::string(kDefaultPrefix) + suffix;
}

const char* samplerSettingValue(const char* suffix) {
  return std::getenv(samplerSettingName(suffix).c_str());
}

int32_t parseInt32Setting(const char* text) {
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

uint64_t parseUint64Setting(const char* text) { return std::strtoul(text, nullptr, 10); }

const HardwareFilter* findHardwareFilter(const std::string& name) {
  for (const HardwareFilter& filter : kHardwareFilters) {
    if (name == filter.name) return &filter;
  }
  return nullptr;
}

std::string invalidHardwareFilterText(const std::string& filter) {
  std::string text = "SPE filtering set to an invalid value: " + filter + ", expected one of ";
  const char* separator = "";
  for (const HardwareFilter& row : kHardwareFilters) {
    if (row.name[0] == '\0') continue;
    text += separator;
    text += "'" + std::string(row.name) + "'";
    separator = ", ";
  }
  return text;
}

bool parseOperationFilter(const char* text, uint32_t* bits, std::string* unknown) {
  *bits = 0;
  const std::string list = trimmed(text);
  if (list.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string item =
        trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const OperationType* type = nullptr;
    for (const OperationType& candidate : kOperationTypes) {
      if (item == candidate.name) type = &candidate;
    }
    if (type == nullptr) {
      *bits = 0;
      *unknown = item;
      return false;
    }
    *bits |= type->bit;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::string operationFilterNames(uint32_t bits) {
  std::string names;
  for (const OperationType& type : kOperationTypes) {
    if ((bits & type.bit) == 0) continue;
    if (!names.empty()) names += ",";
    names += type.name;
  }
  return names;
}

std::string invalidOperationFilterText(const std::string& name, const std::string& unknown) {
  return name + " should be a comma-separated list of 'load', 'store' and 'branch': '" + unknown +
         "' is not one of them";
}

bool parseMinLatency(const char* text, uint64_t* cycles) {
  *cycles = 0;
  const std::string digits = trimmed(text);
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (*cycles > (UINT64_MAX - digit) / 10) {
      *cycles = UINT64_MAX;
      break;
    }
    *cycles = *cycles * 10 + digit;
  }
  return true;
}

std::string invalidMinLatencyText(const std::string& name, const std::string& text) {
  return name + " should be a number of cycles in decimal digits: '" + text + "' is not one";
}

std::string minLatencyTooLargeText(const std::string& name, const std::string& text,
                                   uint64_t maximum, const std::string& unitDirectory) {
  return name + " should be at most " + std::to_string(maximum) + " cycles, the largest " +
         kMinLatencyField + " of " + unitDirectory + ": '" + trimmed(text) + "' is too large";
}

std::string missingMinLatencyFieldText(const std::string& name, const std::string& unitDirectory) {
  return name + " needs the format field " + kMinLatencyField + ", which " + unitDirectory +
         " does not publish: that SPE unit cannot filter samples by latency";
}

int64_t floorPowerOfTwo(int64_t value) {
  int64_t result = 1;
  while (result <= value / 2) result *= 2;
  return result;
}

bool isPerfBufferPagesValid(int32_t pages) { return isPowerOfTwo(int64_t{pages} - 1); }
bool isAuxBufferPagesValid(int32_t pages) { return isPowerOfTwo(pages); }

std::string invalidPerfBufferPagesText(const std::string& name) {
  return name + " should be a size in pages and " + "be 1 + a power of 2 (e.g. 3, 5, 9, 17 ...)";
}

std::string invalidAuxBufferPagesText(const std::string& name) {
  return name + " should be a size in pages and " + "be a power of 2 (e.g. 1, 2, 4, 8 etc)";
}

std::string tooSmallAuxBufferPagesText(const std::string& name) {
  return name + " should be at least 2 pages: the SPE driver refuses an AUX buffer of 1 page";
}

int32_t maxAuxBufferPages(int32_t pageSize) {
  if (pageSize <= 0) return 0;
  return static_cast<int32_t>(floorPowerOfTwo(kMaxBytes / pageSize));
}

int32_t maxPerfBufferPages(int32_t pageSize) {
  if (pageSize <= 0 || kMaxBytes / pageSize < 2) return 0;
  return static_cast<int32_t>(floorPowerOfTwo(kMaxBytes / pageSize - 1) + 1);
}

std::string oversizedBufferText(const std::string& name, int32_t maxPages, int32_t pageSize) {
  const int64_t maxKiB = int64_t{maxPages} * pageSize / 1024;
  return name + " should be a size in pages and be at most " + std::to_string(maxPages) +
         " pages (" + std::to_string(maxKiB) + " KiB) with " + std::to_string(pageSize) +
         "-byte pages, so that the buffer's size in bytes stays below 2 GiB";
}

timespec processingIntervalFromSetting(const char* text) {
  if (text == nullptr) return timespec{0, 100000000};
  int64_t milliseconds = parseInt32Setting(text);
  if (milliseconds < 1) milliseconds = 1;
  const int64_t nanoseconds = milliseconds * 1000000;
  return timespec{static_cast<time_t>(nanoseconds / 1000000000),
                  static_cast<long>(nanoseconds % 1000000000)};
}

}  // namespace vespora
