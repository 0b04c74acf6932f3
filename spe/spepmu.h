// An SPE performance-monitoring unit as Linux publishes it in sysfs: its directory
// "arm_spe_N" under the perf event sources, the dynamic PMU type number in "type", one file
// per configurable field in "format" naming the configuration word and bit that carry it, and
// the CPUs it serves in "cpumask". The driver registers one unit per group of CPUs that share
// an SPE implementation, so a host with two kinds of cores has two.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "spe/perfconfig.h"

namespace vespora {

// The signed 32-bit number on the first line of a text file (strtol, base 10). An empty file
// gives 0 without error; a file that cannot be opened gives 0 and, when error is not null,
// "Unable to open file <path> for reading".
// The format field of the minimum-latency filter, a number of cycles (config2:0-11 as the
// Linux SPE driver publishes it). Not every unit need publish it.
inline constexpr char kMinLatencyField[] = "min_latency";

int32_t readIntFromFile(const std::string& path, std::string* error);

// The names of the SPE units under devicesDirectory: every entry "arm_spe_" followed by a
// decimal number, in ascending number. The driver numbers its units as it probes them, and a
// unit that fails to register or goes away leaves its number unused, so numbers can be missing.
std::vector<std::string> findSpeUnits(const char* devicesDirectory);

class SPEPmu {
 public:
  // Word index of a field that no configuration word carries.
  static constexpr int32_t kNoConfigWord = 3;

  // One run of a cpumask: its first and its last CPU.
  using CpuRange = std::pair<int, int>;

  // Discovers the unit arm_spe_0 under devicesDirectory. Afterwards *error is empty exactly
  // when the object is valid; on failure it holds the text of the last step that failed.
  SPEPmu(std::string* error, const char* devicesDirectory);
  // The same for the unit of this name (as findSpeUnits gives it).
  SPEPmu(std::string* error, const char* devicesDirectory, const std::string& unitName);

  bool isValid() const { return valid; }
  int32_t getType() const { return type; }
  std::string getDirectory() const { return directory; }
  const std::string& getName() const { return name; }
  // Whether the unit published a cpumask; without one it serves every CPU.
  bool hasCpumask() const { return cpumaskPublished; }
  // Whether an event of this unit may be opened on cpu: the driver refuses any CPU outside
  // its cpumask.
  bool servesCpu(int cpu) const;
  int32_t getEventFilterWord() const { return eventFilterWord; }
  const std::map<std::string, PerfConfig>& getFormatFields() const { return formatFields; }
  // The fields that hold a number, with every bit they span; only those the unit publishes.
  const std::map<std::string, PerfConfig>& getValueFields() const { return valueFields; }
  // Whether the unit publishes this option or value field.
  bool hasFormatField(const std::string& field) const;

  void setBranchFilter(bool value) { branchFilter = value; }
  void setJitter(bool value) { jitter = value; }
  void setLoadFilter(bool value) { loadFilter = value; }
  void setPaEnable(bool value) { paEnable = value; }
  void setPctEnable(bool value) { pctEnable = value; }
  void setStoreFilter(bool value) { storeFilter = value; }
  void setTsEnable(bool value) { tsEnable = value; }
  void setEventFilter(uint64_t value) { eventFilter = value; }
  // Cycles for the min_latency field; 0 places nothing. A non-zero value needs the field and
  // at most its maximum (fieldMaximum of its masks).
  void setMinLatency(uint64_t value) { minLatency = value; }

  // The configuration words for the options and event filter set; zero for an invalid PMU.
  PerfConfig perfConfig() const;

  // Which word (0 config, 1 config1, 2 config2) the first line of the field's format file
  // names; kNoConfigWord and an error text on failure.
  int32_t findConfigWord(const std::string& field, std::string* error) const;
  // Parses the field's format file into formatFields.
  void readFormatField(const std::string& field, std::string* error);
  // Parses the format file of a field that holds a number into valueFields, with every bit of
  // its runs ("config2:0-11", "config:0-3,8-11"). A missing file is no error: the unit then
  // lacks the field.
  void readValueField(const std::string& field, std::string* error);
  // Reads the unit's cpumask, a CPU list such as "0-3,8"; a unit without the file serves
  // every CPU.
  void readCpumask(std::string* error);

 private:
  std::string formatPath(const std::string& field) const;

  bool valid = false;
  int32_t type = -1;
  bool branchFilter = false;
  bool jitter = false;
  bool loadFilter = false;
  bool paEnable = false;
  bool pctEnable = false;
  bool storeFilter = false;
  bool tsEnable = false;
  uint64_t eventFilter = 0;
  uint64_t minLatency = 0;
  int32_t eventFilterWord = kNoConfigWord;
  std::string name;
  std::string directory;
  std::map<std::string, PerfConfig> formatFields;
  std::map<std::string, PerfConfig> valueFields;
  bool cpumaskPublished = false;
  std::vector<CpuRange> cpuRanges;
};

}  // namespace vespora
