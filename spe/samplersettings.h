// The sampler settings read from the environment: the name lookup over the four product
// prefixes, parsing and validation of each setting and the hardware filters. The default
// buffer sizes are chosen in bufferbudget.h.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace vespora {

// Suffixes of the setting names; the full name is one of the prefixes followed by these.
inline constexpr char kPerfBufferSizeSetting[] = "SAMPLER_SPE_PERF_BUFFER_SIZE";
inline constexpr char kAuxBufferSizeSetting[] = "SAMPLER_SPE_AUX_BUFFER_SIZE";
inline constexpr char kSamplingIntervalSetting[] = "SAMPLER_SPE_INTERVAL";
inline constexpr char kProcessingIntervalSetting[] = "SAMPLER_SPE_PROCESSING_INTERVAL";
inline constexpr char kHwFilterSetting[] = "SAMPLER_SPE_HW_FILTER";
inline constexpr char kCountAllIssuedSetting[] = "SAMPLER_SPE_COUNT_ALL_ISSUED";
inline constexpr char kCorruptBufferWarningThresholdSetting[] =
    "SAMPLER_SPE_CORRUPT_BUFFER_WARNING_THRESHOLD";
inline constexpr char kOperationFilterSetting[] = "SAMPLER_SPE_OPERATION_FILTER";
inline constexpr char kMinLatencySetting[] = "SAMPLER_SPE_MIN_LATENCY";

// "QEB_", "KYL_" or "VESPORA_" followed by suffix, the first that is defined in the
// environment (an empty value counts), otherwise "ORVEX_" followed by suffix.
std::string samplerSettingName(const char* suffix);
// The value of the setting named by samplerSettingName; null when none is defined.
const char* samplerSettingValue(const char* suffix);

// Decimal with strtol semantics, keeping the low 32 bits.
int32_t parseInt32Setting(const char* text);
// Decimal with strtoul semantics.
uint64_t parseUint64Setting(const char* text);

// A hardware filter: the SPE event filter it sets and the metrics it counts.
struct HardwareFilter {
  const char* name;
  uint64_t eventFilter;
  bool countLlcMiss, countL1dRefill, countBranchMispredict, countTlbWalk, countSvePartial,
      countSveEmpty;
};
// The filter of that exact (case-sensitive) name; the empty name is "no filter". Null when
// the name is not one of them.
const HardwareFilter* findHardwareFilter(const std::string& name);
std::string invalidHardwareFilterText(const std::string& filter);

// The operation types an operation filter may select, as bits of one mask. The unit then
// writes only records of the selected types (any of them).
inline constexpr uint32_t kOperationFilterLoad = 1;
inline constexpr uint32_t kOperationFilterStore = 2;
inline constexpr uint32_t kOperationFilterBranch = 4;

// An operation type's name in the setting and its bit. Set-up places each bit through the
// unit's format field of that type (load_filter, store_filter, branch_filter).
struct OperationType {
  const char* name;
  uint32_t bit;
};
// In the order of their bits.
inline constexpr OperationType kOperationTypes[] = {
    {"load", kOperationFilterLoad},
    {"store", kOperationFilterStore},
    {"branch", kOperationFilterBranch},
};

// A comma-separated list of operation type names, blanks around each name ignored; an empty
// (or blank) text selects none. False, with the offending name in *unknown, when a name is
// not one of them (an empty name between two commas included).
bool parseOperationFilter(const char* text, uint32_t* bits, std::string* unknown);
// The names of the selected types in bit order, separated by commas ("" for none).
std::string operationFilterNames(uint32_t bits);
std::string invalidOperationFilterText(const std::string& name, const std::string& unknown);

// Decimal digits with blanks around them; an empty (or blank) text is 0 (no minimum). A
// number beyond 64 bits reads as UINT64_MAX, which no field holds. False when the text is not
// such a number.
bool parseMinLatency(const char* text, uint64_t* cycles);
std::string invalidMinLatencyText(const std::string& name, const std::string& text);
std::string minLatencyTooLargeText(const std::string& name, const std::string& text,
                                   uint64_t maximum, const std::string& unitDirectory);

// A minimum latency for a unit that publishes no min_latency format field.
std::string missingMinLatencyFieldText(const std::string& name, const std::string& unitDirectory);

// Perf ring pages (metadata page included) must be 1 + a power of 2; AUX pages a power of 2.
bool isPerfBufferPagesValid(int32_t pages);
bool isAuxBufferPagesValid(int32_t pages);
std::string invalidPerfBufferPagesText(const std::string& name);
std::string invalidAuxBufferPagesText(const std::string& name);
// The SPE driver refuses an AUX area of fewer pages (it needs two halves to alternate).
inline constexpr int32_t kMinAuxBufferPages = 2;
std::string tooSmallAuxBufferPagesText(const std::string& name);

// Largest power of two not above value (value >= 1).
int64_t floorPowerOfTwo(int64_t value);

// Buffer byte sizes are signed 32-bit values: the largest valid page counts whose byte size
// (pages times pageSize) stays within that range.
int32_t maxPerfBufferPages(int32_t pageSize);
int32_t maxAuxBufferPages(int32_t pageSize);
// The text for a valid page count whose byte size leaves that range.
std::string oversizedBufferText(const std::string& name, int32_t maxPages, int32_t pageSize);

// The polling period for a setting in milliseconds (values below 1 become 1); 100 ms when the
// setting is not defined (null).
timespec processingIntervalFromSetting(const char* text);

}  // namespace vespora
