#include "spe/spepmu.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace vespora {

namespace {

// The option fields in the order their flags are declared and their files are read.
constexpr const char* kOptionFields[] = {"branch_filter", "jitter",       "load_filter", "pa_enable",
                                         "pct_enable",    "store_filter", "ts_enable"};
constexpr const char kEventFilterField[] = "event_filter";

// strtol in base 10 (leading blanks and a sign accepted, stops at the first non-digit),
// truncated to 32 bits.
int32_t parseDecimal(const std::string& text) {
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Word index of "config", "config1" or "config2"; kNoConfigWord for any other word.
int32_t configWordIndex(const std::string& word) {
  if (word == "config") return 0;
  if (word == "config1") return 1;
  if (word == "config2") return 2;
  return SPEPmu::kNoConfigWord;
}

std::string unknownWordText(const std::string& word, const std::string& path) {
  return "Failed to identify config field from '" + word + "' in '" + path + "'";
}

}  // namespace

int32_t readIntFromFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in.is_open()) {
    setError(error, "Unable to open file " + path + " for reading");
    return 0;
  }
  std::string line;
  std::getline(in, line);
  return parseDecimal(line);
}

SPEPmu::SPEPmu(std::string* error, const char* devicesDirectory)
    : directory(std::string(devicesDirectory) + "/arm_spe_0") {
  setError(error, "");
  struct stat info;
  // stat follows the symbolic link by which sysfs publishes the PMU.
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    setError(error, directory + " does not exist or is not a directory");
    return;
  }
  std::string localError;
  std::string* stepError = error != nullptr ? error : &localError;
  type = readIntFromFile(directory + "/type", stepError);
  if (!stepError->empty()) return;
  for (const char* field : kOptionFields) readFormatField(field, stepError);
  eventFilterWord = findConfigWord(kEventFilterField, stepError);
  valid = stepError->empty();
}

std::string SPEPmu::formatPath(const std::string& field) const {
  return directory + "/format/" + field;
}

void SPEPmu::readFormatField(const std::string& field, std::string* error) {
  const std::string path = formatPath(field);
  std::ifstream in(path);
  if (!in.is_open()) {
    setError(error, "Unable to open file '" + path + "' for reading");
    return;
  }
  PerfConfig masks;
  bool recognised = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string word = line.substr(0, colon);
    // Only the first number of the bit range counts ("0-63" gives bit 0); the low
    // six bits of it select the bit.
    const uint32_t bit = static_cast<uint32_t>(parseDecimal(line.substr(colon + 1))) & 63u;
    const uint64_t mask = uint64_t{1} << bit;
    switch (configWordIndex(word)) {
      case 0:
        masks.config = mask;
        break;
      case 1:
        masks.config1 = mask;
        break;
      case 2:
        masks.config2 = mask;
        break;
      default:
        setError(error, unknownWordText(word, path));
        continue;
    }
    recognised = true;
  }
  if (!recognised) {
    setError(error, "Failed to read config info from '" + path + "'");
    return;
  }
  formatFields[field] = masks;
}

int32_t SPEPmu::findConfigWord(const std::string& field, std::string* error) const {
  const std::string path = formatPath(field);
  std::ifstream in(path);
  if (!in.is_open()) {
    setError(error, "Unable to open file '" + path + "' for reading");
    return kNoConfigWord;
  }
  std::string line;
  if (!std::getline(in, line)) {
    setError(error, "Failed to read line from  '" + path + "'");
    return kNoConfigWord;
  }
  const std::string word = line.substr(0, line.find(':'));
  const int32_t index = configWordIndex(word);
  if (index == kNoConfigWord) setError(error, unknownWordText(word, path));
  return index;
}

PerfConfig SPEPmu::perfConfig() const {
  PerfConfig result;
  if (!valid) return result;
  const bool flags[] = {branchFilter, jitter, loadFilter, paEnable, pctEnable, storeFilter, tsEnable};
  for (std::size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i) {
    if (flags[i]) result |= formatFields.at(kOptionFields[i]);
  }
  // The filter takes its whole word: the kernel's event_filter field spans all 64 bits.
  if (eventFilter != 0) {
    switch (eventFilterWord) {
      case 0:
        result.config = eventFilter;
        break;
      case 1:
        result.config1 = eventFilter;
        break;
      case 2:
        result.config2 = eventFilter;
        break;
      default:
        break;
    }
  }
  return result;
}

}  // namespace vespora
