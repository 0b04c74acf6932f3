#include "spe/hostdiagnosis.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "spe/armcores.h"
#include "spe/hostpaths.h"
#include "spe/perfevent.h"

namespace vespora {

UnameFunction hostUname = &uname;

namespace {

// The driver's names: its module and platform driver, the platform device that ACPI firmware
// gets, and the device-tree binding.
constexpr char kDriverName[] = "arm_spe_pmu";
constexpr char kAcpiDeviceName[] = "arm,spe-v1";
constexpr char kDeviceTreeCompatible[] = "arm,statistical-profiling-extension-v1";

std::string join(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

// Reads the diagnosis's files and keeps a line of evidence for each one read.
class EvidenceReader {
 public:
  explicit EvidenceReader(std::vector<std::string>* log) : log_(log) {}

  // The whole file; false when it cannot be read.
  bool readFile(const std::string& path, std::string* contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
  }

  // The first line of a file, logged; false when it cannot be read.
  bool firstLine(const std::string& path, std::string* line) {
    std::string contents;
    if (!readFile(path, &contents)) return false;
    *line = contents.substr(0, contents.find('\n'));
    note(path, *line);
    return true;
  }

  // Whether the path exists (following links, as sysfs entries are), logged.
  bool exists(const std::string& path) {
    struct stat info;
    const bool present = stat(path.c_str(), &info) == 0;
    note(path, present ? "present" : "absent");
    return present;
  }

  void note(const std::string& source, const std::string& value) {
    log_->push_back(source + ": " + value);
  }

 private:
  std::vector<std::string>* log_;
};

// The strings of a device-tree property: a list of NUL-terminated strings.
std::vector<std::string> propertyStrings(const std::string& value) {
  std::vector<std::string> strings;
  std::string::size_type start = 0;
  while (start < value.size()) {
    std::string::size_type end = value.find('\0', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) strings.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return strings;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A virtual machine's own word for itself, from the firmware's system identity or the device
// tree; empty on bare metal and when nothing says.
std::string virtualMachineEvidence(EvidenceReader& reader) {
  std::string vendor, product;
  const bool haveVendor = reader.firstLine(join(dmiIdentityDirectory, "sys_vendor"), &vendor);
  const bool haveProduct = reader.firstLine(join(dmiIdentityDirectory, "product_name"), &product);
  if (haveVendor || haveProduct) {
    // Cloud providers publish one vendor for virtual and bare-metal instances alike; their
    // bare-metal types end in ".metal".
    const bool metal = endsWith(product, ".metal");
    const bool virtualVendor = vendor == "QEMU" || vendor == "Xen" || vendor == "innotek GmbH" ||
                               contains(vendor, "VMware") || contains(vendor, "Parallels") ||
                               (vendor == "Amazon EC2" && !metal);
    const bool virtualProduct = contains(product, "KVM") || contains(product, "Virtual Machine") ||
                                contains(product, "VirtualBox") || contains(product, "VMware") ||
                                product == "Google Compute Engine" ||
                                product == "Alibaba Cloud ECS";
    if (virtualVendor || virtualProduct) {
      if (vendor.empty()) return product;
      if (product.empty()) return vendor;
      return vendor + " " + product;
    }
  }

  const std::string hypervisor = join(deviceTreeDirectory, "hypervisor");
  std::string value;
  if (reader.readFile(join(hypervisor, "compatible"), &value)) {
    const std::vector<std::string> strings = propertyStrings(value);
    const std::string first = strings.empty() ? "" : strings.front();
    reader.note(join(hypervisor, "compatible"), first);
    return "device tree: hypervisor " + first;
  }
  if (reader.readFile(join(deviceTreeDirectory, "compatible"), &value)) {
    const std::vector<std::string> strings = propertyStrings(value);
    std::string shown;
    for (const std::string& s : strings) shown += (shown.empty() ? "" : " ") + s;
    reader.note(join(deviceTreeDirectory, "compatible"), shown);
    // The platform that QEMU and other virtual machine monitors build for their guests.
    for (const std::string& s : strings) {
      if (s == "linux,dummy-virt") return "device tree: " + s;
    }
  }
  return "";
}

enum class DriverConfig { Unknown, BuiltIn, Module, NotSet };

// CONFIG_ARM_SPE_PMU in the kernel's build configuration. A readable configuration without the
// symbol at all also means not set: its dependencies were not met.
DriverConfig driverConfig(EvidenceReader& reader, const std::string& release) {
  if (release.empty()) return DriverConfig::Unknown;
  const std::string path = join(kernelConfigDirectory, "config-" + release);
  std::string contents;
  if (!reader.readFile(path, &contents)) return DriverConfig::Unknown;
  std::istringstream lines(contents);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "CONFIG_ARM_SPE_PMU=y" || line == "CONFIG_ARM_SPE_PMU=m") {
      reader.note(path, line);
      return line.back() == 'y' ? DriverConfig::BuiltIn : DriverConfig::Module;
    }
  }
  reader.note(path, "CONFIG_ARM_SPE_PMU not set");
  return DriverConfig::NotSet;
}

// The driver's module file among the release's installed modules (any compression), relative
// to the release's directory; empty when there is none.
std::string moduleFile(EvidenceReader& reader, const std::string& release) {
  if (release.empty()) return "";
  namespace fs = std::filesystem;
  const fs::path root = fs::path(kernelModulesDirectory) / release;
  std::error_code failed;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, failed);
  if (failed) return "";
  const std::string wanted = std::string(kDriverName) + ".ko";
  for (const fs::recursive_directory_iterator end; it != end; it.increment(failed)) {
    if (failed) return "";
    const std::string name = it->path().filename().string();
    if (name == wanted || name.rfind(wanted + ".", 0) == 0) {
      const std::string relative = it->path().lexically_relative(root).string();
      reader.note(it->path().string(), "present");
      return relative;
    }
  }
  reader.note(root.string(), "no " + wanted + "*");
  return "";
}

struct SpeDevice {
  std::string name;  // the platform device's name; empty when there is none
  bool bound = false;
};

// The platform device that firmware describes for SPE: "arm,spe-v1" from ACPI, or a
// device-tree node whose compatible names the binding (its modalias lists each compatible
// after a 'C').
SpeDevice findSpeDevice(EvidenceReader& reader, bool* listed) {
  SpeDevice device;
  DIR* directory = opendir(platformDevicesDirectory);
  *listed = directory != nullptr;
  if (directory == nullptr) return device;
  const std::string deviceTreeAlias = std::string("C") + kDeviceTreeCompatible;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  (void)closedir(directory);
  for (const std::string& name : names) {
    const std::string path = join(platformDevicesDirectory, name);
    std::string alias;
    std::ifstream in(join(path, "modalias"));
    if (in) std::getline(in, alias);
    const bool matches = name == kAcpiDeviceName ||
                         alias == std::string("platform:") + kAcpiDeviceName ||
                         contains(alias, deviceTreeAlias.c_str());
    if (!matches) continue;
    if (!alias.empty()) reader.note(join(path, "modalias"), alias);
    device.name = name;
    device.bound = reader.exists(join(path, "driver"));
    return device;
  }
  reader.note(platformDevicesDirectory, "no SPE device");
  return device;
}

// The boot options that decide kernel page-table isolation.
struct IsolationOptions {
  bool forcedOn = false;   // kpti=1, y or on
  bool forcedOff = false;  // kpti=0, n or off
  bool noKaslr = false;
};

IsolationOptions isolationOptions(const std::string& commandLine) {
  IsolationOptions options;
  std::istringstream words(commandLine);
  std::string word;
  while (words >> word) {
    if (word.rfind("kpti=", 0) == 0) {
      // The kernel reads a boolean: y, Y, 1 or "on" turn it on; n, N, 0 or "off" off.
      const std::string value = word.substr(5);
      const char first = value.empty() ? '\0' : value[0];
      const char second = value.size() > 1 ? value[1] : '\0';
      const bool either = first == 'o' || first == 'O';
      const bool on = (first != '\0' && std::strchr("yY1", first) != nullptr) || (either && (second == 'n' || second == 'N'));
      const bool off = (first != '\0' && std::strchr("nN0", first) != nullptr) || (either && (second == 'f' || second == 'F'));
      options.forcedOn = on;
      options.forcedOff = off;
    } else if (word == "nokaslr") {
      options.noKaslr = true;
    }
  }
  return options;
}

// The SPE device is there and the driver is in the kernel, yet it did not take the device:
// the driver refuses to probe while the kernel is unmapped at EL0, where the profiling buffer
// would fault.
std::string unboundDeviceFinding(EvidenceReader& reader, const std::string& deviceName) {
  std::string meltdown, commandLine;
  const bool haveMeltdown =
      reader.firstLine(join(cpuDevicesDirectory, "vulnerabilities/meltdown"), &meltdown);
  const bool haveCommandLine = reader.firstLine(kernelCommandLinePath, &commandLine);
  const IsolationOptions options = isolationOptions(haveCommandLine ? commandLine : "");
  const std::string refusal = "and the SPE driver refuses the SPE device (" + deviceName +
                              ") under it: ";
  if ((haveMeltdown && meltdown == "Mitigation: PTI") || (!haveMeltdown && options.forcedOn)) {
    std::string evidence = haveMeltdown ? "meltdown: " + meltdown : "";
    if (options.forcedOn) evidence += std::string(evidence.empty() ? "" : ", ") + "kpti on the command line";
    return "kernel page-table isolation is on (" + evidence + "), " + refusal +
           (options.forcedOn ? "boot with kpti=off instead" : "boot with kpti=off");
  }
  // KASLR forces the isolation on cores that do not report Meltdown but lack E0PD (every core
  // before Armv8.5), unless the command line decides otherwise.
  if (haveMeltdown && meltdown == "Not affected" && haveCommandLine && !options.forcedOff &&
      !options.noKaslr) {
    return "kernel page-table isolation is probably on, as KASLR turns it on for cores without "
           "E0PD (meltdown: Not affected; no kpti=off or nokaslr on the command line), " +
           refusal + "boot with kpti=off, or nokaslr";
  }
  return "the SPE device (" + deviceName + ") has no driver though " + kDriverName +
         " is in this kernel: the kernel log says why (dmesg | grep -i spe, as root)";
}

// Each core's name from its MIDR, with how many there are, in order of the first CPU of each.
std::vector<std::pair<CoreIdentity, int>> hostCores(EvidenceReader& reader) {
  std::map<int, uint64_t> midrs;
  if (DIR* directory = opendir(cpuDevicesDirectory)) {
    while (const dirent* entry = readdir(directory)) {
      const char* name = entry->d_name;
      if (std::strncmp(name, "cpu", 3) != 0 || name[3] < '0' || name[3] > '9') continue;
      char* end = nullptr;
      const long cpu = std::strtol(name + 3, &end, 10);
      if (*end != '\0') continue;
      std::string value;
      const std::string path =
          join(join(cpuDevicesDirectory, name), "regs/identification/midr_el1");
      if (!reader.firstLine(path, &value)) continue;
      midrs[static_cast<int>(cpu)] = std::strtoull(value.c_str(), nullptr, 16);
    }
    (void)closedir(directory);
  }
  std::vector<std::pair<CoreIdentity, int>> cores;
  for (const auto& [cpu, midr] : midrs) {
    (void)cpu;
    const CoreIdentity core = identifyCore(midr);
    bool counted = false;
    for (auto& [known, count] : cores) {
      if (known.name == core.name) {
        ++count;
        counted = true;
      }
    }
    if (!counted) cores.emplace_back(core, 1);
  }
  return cores;
}

// No SPE device although the kernel has the driver: the cores lack SPE, or the firmware
// describes no SPE interrupt (ACPI's MADT, or the device tree's SPE node).
std::string missingDeviceFinding(EvidenceReader& reader) {
  const std::vector<std::pair<CoreIdentity, int>> cores = hostCores(reader);
  std::string list;
  bool allAbsent = !cores.empty();
  for (const auto& [core, count] : cores) {
    list += (list.empty() ? "" : ", ") + std::to_string(count) + " " + core.name;
    if (core.spe == CoreSpe::Absent) list += " (no SPE)";
    if (core.spe != CoreSpe::Absent) allAbsent = false;
  }
  if (allAbsent) {
    return "the cores do not implement SPE (" + list +
           "): SPE needs cores that have it, such as Neoverse N1, V1, N2 or V2";
  }
  return std::string("the firmware describes no SPE device (no ") + kAcpiDeviceName +
         " platform device or " + kDeviceTreeCompatible + " device-tree node" +
         (list.empty() ? "" : "; cores: " + list) +
         "): enable SPE in the firmware's settings or update the firmware";
}

const char* errnoName(int error) {
  switch (error) {
    case EPERM:
      return "EPERM";
    case EACCES:
      return "EACCES";
    case ENOSYS:
      return "ENOSYS";
    default:
      return std::strerror(error);
  }
}

}  // namespace

HostDiagnosis diagnoseMissingSpe() {
  HostDiagnosis diagnosis;
  EvidenceReader reader(&diagnosis.evidence);
  std::string machine, release;
  utsname name{};
  if (hostUname(&name) == 0) {
    machine = name.machine;
    release = name.release;
    reader.note("uname", machine + " " + release);
  }
  if (!machine.empty() && machine != "aarch64" && machine != "arm64") {
    diagnosis.findings.push_back("this is not a 64-bit Arm host (machine " + machine +
                                 "): SPE exists only on 64-bit Arm (AArch64) processors");
    return diagnosis;
  }
  const std::string virtualMachine = virtualMachineEvidence(reader);
  if (!virtualMachine.empty()) {
    diagnosis.findings.push_back("this is a virtual machine (" + virtualMachine +
                                 "): SPE is available only on bare-metal hosts");
    return diagnosis;
  }

  // The driver is in the kernel when it is loaded (a module has its /sys/module entry, a
  // built-in platform driver only its driver entry) or built in.
  const bool loaded = reader.exists(join(loadedModulesDirectory, kDriverName)) ||
                      reader.exists(join(platformDriversDirectory, kDriverName));
  const DriverConfig config = driverConfig(reader, release);
  if (!loaded && config != DriverConfig::BuiltIn) {
    const std::string file = moduleFile(reader, release);
    if (!file.empty()) {
      diagnosis.findings.push_back("the SPE driver is a module that is not loaded (" + file +
                                   " installed, no module " + kDriverName +
                                   " loaded): load it with modprobe " + kDriverName +
                                   " (as root)");
      return diagnosis;
    }
    if (config == DriverConfig::Module) {
      diagnosis.findings.push_back(
          "the SPE driver is built as a module that is not installed (CONFIG_ARM_SPE_PMU=m, no " +
          std::string(kDriverName) + ".ko for " + release +
          "): install the distribution's extra kernel modules package for this kernel, then "
          "modprobe " + kDriverName + " (as root)");
      return diagnosis;
    }
    if (config == DriverConfig::NotSet) {
      diagnosis.findings.push_back(
          "this kernel is built without the SPE driver (CONFIG_ARM_SPE_PMU not set in config-" +
          release + "): use a kernel built with CONFIG_ARM_SPE_PMU=y or =m");
      return diagnosis;
    }
  }

  bool listed = false;
  const SpeDevice device = findSpeDevice(reader, &listed);
  if (!device.name.empty()) {
    if (device.bound) return diagnosis;
    if (loaded || config == DriverConfig::BuiltIn) {
      diagnosis.findings.push_back(unboundDeviceFinding(reader, device.name));
    } else {
      diagnosis.findings.push_back("the SPE device (" + device.name + ") is there but no " +
                                   kDriverName + " driver is loaded: load it with modprobe " +
                                   kDriverName + " (as root)");
    }
    return diagnosis;
  }
  if (listed && (loaded || config != DriverConfig::Unknown)) {
    diagnosis.findings.push_back(missingDeviceFinding(reader));
  }
  return diagnosis;
}

HostDiagnosis diagnoseRefusedOpen(int error) {
  HostDiagnosis diagnosis;
  if (error != EPERM && error != EACCES && error != ENOSYS) return diagnosis;
  EvidenceReader reader(&diagnosis.evidence);
  std::string status;
  if (!reader.readFile(processStatusPath, &status)) return diagnosis;
  const std::string::size_type at = status.find("\nSeccomp:");
  if (at == std::string::npos) return diagnosis;
  const std::string line = status.substr(at + 1, status.find('\n', at + 1) - at - 1);
  reader.note(processStatusPath, line);
  const long mode = std::strtol(line.c_str() + std::strlen("Seccomp:"), nullptr, 10);

  if (mode == 2) {
    // Without attributes the kernel fails to copy them (EFAULT) before any permission check; a
    // filter never lets the call reach it.
    errno = 0;
    const int fd = perfEventOpen(nullptr, 0, -1, 0);
    const int answer = errno;
    if (fd >= 0) (void)closeFile(fd);
    reader.note("perf_event_open without attributes",
                fd >= 0 ? "opened" : std::string(errnoName(answer)));
    if (fd < 0 && answer != 0 && answer != EFAULT) {
      diagnosis.findings.push_back(
          std::string("a seccomp filter refuses perf_event_open (Seccomp: 2; the call fails ") +
          errnoName(answer) +
          " before the kernel sees it), as container runtimes install one: allow "
          "perf_event_open in the container's seccomp profile (docker run --security-opt "
          "seccomp=PROFILE)");
    }
  } else if (error == ENOSYS) {
    diagnosis.findings.push_back(
        "perf_event_open is not available here (ENOSYS, no seccomp filter): an emulator that "
        "lacks the call, or a kernel built without perf events (CONFIG_PERF_EVENTS); run "
        "natively on a kernel with perf events");
  }
  return diagnosis;
}

std::string findingLines(const HostDiagnosis& diagnosis) {
  std::string lines;
  for (const std::string& finding : diagnosis.findings) lines += "\nOn this host: " + finding;
  return lines;
}

}  // namespace vespora
