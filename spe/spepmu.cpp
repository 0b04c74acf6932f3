#include "spe/spepmu.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace vespora {

namespace {

// The option fields in the order their flags are declared and their files are read.
constexpr const char* kOptionFields[] = {"branch_filter", "jitter",       "load_filter", "pa_enable",
                                         "pct_enable",    "store_filter", "ts_enable"};
constexpr const char kEventFilterField[] = "event_filter";
constexpr const char kUnitPrefix[] = "arm_spe_";
constexpr const char kFirstUnit[] = "arm_spe_0";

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

// A number of at most nine decimal digits, nothing else (no sign, no blanks): it fits an int.
bool parseNumber(const std::string& text, int* value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

// The number of a unit's directory name, or -1 when the name is not "arm_spe_" and a number
// as the driver writes it (no leading zero).
int unitNumber(const std::string& name) {
  const std::size_t prefix = sizeof kUnitPrefix - 1;
  if (name.compare(0, prefix, kUnitPrefix) != 0) return -1;
  const std::string digits = name.substr(prefix);
  int number = -1;
  if (!parseNumber(digits, &number) || (digits[0] == '0' && digits.size() > 1)) return -1;
  return number;
}

// The kernel's CPU list format: runs separated by commas, each a CPU or "first-last", for
// example "0-3,8,10-11". An empty list is an empty mask.
bool parseCpuList(const std::string& line, std::vector<SPEPmu::CpuRange>* ranges) {
  const std::size_t end = line.find_last_not_of(" \t\r\n");
  const std::string list = end == std::string::npos ? std::string() : line.substr(0, end + 1);
  if (list.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string run =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t dash = run.find('-');
    int first = 0;
    int last = 0;
    if (dash == std::string::npos) {
      if (!parseNumber(run, &first)) return false;
      last = first;
    } else if (!parseNumber(run.substr(0, dash), &first) ||
               !parseNumber(run.substr(dash + 1), &last) || last < first) {
      return false;
    }
    ranges->emplace_back(first, last);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The bits of a format field's runs, such as "0-11" or "0-3,8-11" (the CPU list's form), as
// a mask of one word. False for anything else, for no bit, or for a bit beyond 63.
bool parseBitRuns(const std::string& text, uint64_t* mask) {
  std::vector<SPEPmu::CpuRange> runs;
  if (!parseCpuList(text, &runs) || runs.empty()) return false;
  *mask = 0;
  for (const auto& [first, last] : runs) {
    if (last > 63) return false;
    for (int bit = first; bit <= last; ++bit) *mask |= uint64_t{1} << bit;
  }
  return true;
}

// An option field's bit: only the first number of the bit range counts ("0-63" gives bit 0),
// and the low six bits of it select the bit.
bool parseFirstBit(const std::string& text, uint64_t* mask) {
  *mask = uint64_t{1} << (static_cast<uint32_t>(parseDecimal(text)) & 63u);
  return true;
}

// Reads a format file's "word:bits" lines into one mask per config word, each line's bits by
// bitsOf. Lines of an unknown word are passed over with the error text set; false, with the
// error text, when the file cannot be read, when bitsOf refuses a line or when no line counts.
bool readConfigMasks(const std::string& path, bool (*bitsOf)(const std::string&, uint64_t*),
                     PerfConfig* masks, std::string* error) {
  std::ifstream in(path);
  if (!in.is_open()) {
    setError(error, "Unable to open file '" + path + "' for reading");
    return false;
  }
  bool recognised = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string word = line.substr(0, colon);
    const int32_t index = configWordIndex(word);
    if (index == SPEPmu::kNoConfigWord) {
      setError(error, unknownWordText(word, path));
      continue;
    }
    uint64_t mask = 0;
    if (!bitsOf(line.substr(colon + 1), &mask)) {
      setError(error, "Failed to read bit range from '" + path + "'");
      return false;
    }
    (index == 0 ? masks->config : index == 1 ? masks->config1 : masks->config2) = mask;
    recognised = true;
  }
  if (!recognised) {
    setError(error, "Failed to read config info from '" + path + "'");
    return false;
  }
  return true;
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

std::vector<std::string> findSpeUnits(const char* devicesDirectory) {
  std::vector<std::pair<int, std::string>> found;
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(devicesDirectory), &closedir);
  if (!directory) return {};
  while (const dirent* entry = readdir(directory.get())) {
    const int number = unitNumber(entry->d_name);
    if (number >= 0) found.emplace_back(number, entry->d_name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& unit : found) names.push_back(std::move(unit.second));
  return names;
}

SPEPmu::SPEPmu(std::string* error, const char* devicesDirectory)
    : SPEPmu(error, devicesDirectory, kFirstUnit) {}

SPEPmu::SPEPmu(std::string* error, const char* devicesDirectory, const std::string& unitName)
    : name(unitName), directory(std::string(devicesDirectory) + "/" + unitName) {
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
  readValueField(kMinLatencyField, stepError);
  readCpumask(stepError);
  valid = stepError->empty();
}

void SPEPmu::readCpumask(std::string* error) {
  const std::string path = directory + "/cpumask";
  // A unit without the file (an older driver, a fixture tree) leaves the choice to the kernel.
  struct stat info;
  errno = 0;
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) return;
  std::ifstream in(path);
  if (!in.is_open()) {
    setError(error, "Unable to open file '" + path + "' for reading");
    return;
  }
  std::string line;
  std::getline(in, line);
  std::vector<CpuRange> ranges;
  if (!parseCpuList(line, &ranges)) {
    setError(error, "Failed to read cpu list from '" + path + "'");
    return;
  }
  cpumaskPublished = true;
  cpuRanges = std::move(ranges);
}

bool SPEPmu::servesCpu(int cpu) const {
  if (!cpumaskPublished) return true;
  return std::any_of(cpuRanges.begin(), cpuRanges.end(), [cpu](const CpuRange& range) {
    return cpu >= range.first && cpu <= range.second;
  });
}

std::string SPEPmu::formatPath(const std::string& field) const {
  return directory + "/format/" + field;
}

void SPEPmu::readFormatField(const std::string& field, std::string* error) {
  PerfConfig masks;
  if (readConfigMasks(formatPath(field), parseFirstBit, &masks, error)) formatFields[field] = masks;
}

void SPEPmu::readValueField(const std::string& field, std::string* error) {
  const std::string path = formatPath(field);
  // Older drivers and other units may lack the field; only a filter that needs it fails.
  struct stat info;
  errno = 0;
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) return;
  PerfConfig masks;
  if (readConfigMasks(path, parseBitRuns, &masks, error)) valueFields[field] = masks;
}

bool SPEPmu::hasFormatField(const std::string& field) const {
  return formatFields.count(field) != 0 || valueFields.count(field) != 0;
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
  // After the event filter, which takes its whole word: a latency is never dropped by it.
  if (minLatency != 0) result |= placeInField(valueFields.at(kMinLatencyField), minLatency);
  return result;
}

}  // namespace vespora
