#include "spe/hostdiagnosis.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "spe/armcores.h"
#include "spe/hostpaths.h"
#include "spe/hoststring.h"
#include "spe/perfevent.h"

namespace vespora {

UnameFunction hostUname = &uname;

namespace {

// The driver's names: its module and platform driver, the platform device that ACPI firmware
// gets, and the device-tree binding.
constexpr char kDriverName[] = "arm_spe_pmu";
constexpr char kAcpiDeviceName[] = "arm,spe-v1";
constexpr char kDeviceTreeCompatible[] = "arm,statistical-profiling-extension-v1";

// More than any file read here holds (a kernel configuration is a few hundred KiB); a larger
// one is read only this far.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

std::string join(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

// A host string as a finding or an evidence line may show it.
std::string shown(const std::string& value) {
  return printableHostString(value);
}

// Reads the diagnosis's files and keeps a line of evidence for each one read.
class EvidenceReader {
 public:
  explicit EvidenceReader(std::vector<std::string>* log) : log_(log) {}

  // The file, up to kMaxFileBytes; false when it cannot be read.
  bool readFile(const std::string& path, std::string* contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    contents->clear();
    char chunk[16384];
    for (;;) {
      in.read(chunk, sizeof chunk);
      contents->append(chunk, static_cast<std::size_t>(in.gcount()));
      if (!in || contents->size() >= kMaxFileBytes) break;
    }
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

  // Both the source (a path may hold names the host chose) and the value are host strings.
  void note(const std::string& source, const std::string& value) {
    log_->push_back(shown(source) + ": " + shown(value));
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
// tree, ready to print; empty on bare metal and when nothing says.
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
      if (vendor.empty()) return shown(product);
      if (product.empty()) return shown(vendor);
      return shown(vendor) + " " + shown(product);
    }
  }

  const std::string hypervisor = join(deviceTreeDirectory, "hypervisor");
  std::string value;
  if (reader.readFile(join(hypervisor, "compatible"), &value)) {
    const std::vector<std::string> strings = propertyStrings(value);
    const std::string first = strings.empty() ? "" : strings.front();
    reader.note(join(hypervisor, "compatible"), first);
    return "device tree: hypervisor " + shown(first);
  }
  if (reader.readFile(join(deviceTreeDirectory, "compatible"), &value)) {
    const std::vector<std::string> strings = propertyStrings(value);
    std::string all;
    for (const std::string& s : strings) all += (all.empty() ? "" : " ") + s;
    reader.note(join(deviceTreeDirectory, "compatible"), all);
    // The platform that QEMU and other virtual machine monitors build for their guests.
    for (const std::string& s : strings) {
      if (s == "linux,dummy-virt") return "device tree: " + s;
    }
  }
  return "";
}

enum class DriverConfig { Unknown, BuiltIn, Module, NotSet };

// The kernel's build configuration, for the few symbols that decide here.
class KernelConfig {
 public:
  // Reads config-RELEASE; each wanted symbol's setting becomes evidence.
  void read(EvidenceReader& reader, const std::string& release) {
    if (release.empty()) return;
    path_ = join(kernelConfigDirectory, "config-" + release);
    std::string contents;
    if (!reader.readFile(path_, &contents)) return;
    readable_ = true;
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
      for (const char* symbol : kSymbols) {
        const std::string prefix = std::string("CONFIG_") + symbol + "=";
        if (line.rfind(prefix, 0) == 0 && line.size() == prefix.size() + 1) {
          settings_[symbol] = line.back();
        }
      }
    }
    for (const char* symbol : kSymbols) {
      const char value = setting(symbol);
      reader.note(path_, std::string("CONFIG_") + symbol +
                             (value == 'n' ? std::string(" not set") : std::string("=") + value));
    }
  }

  bool readable() const { return readable_; }
  // 'y' or 'm'; 'n' for a symbol the readable configuration does not set (or lacks: its
  // dependencies were not met, or the kernel predates it); '?' without a configuration.
  char setting(const char* symbol) const {
    if (!readable_) return '?';
    const auto found = settings_.find(symbol);
    return found == settings_.end() ? 'n' : found->second;
  }

  DriverConfig driver() const {
    switch (setting("ARM_SPE_PMU")) {
      case 'y':
        return DriverConfig::BuiltIn;
      case 'm':
        return DriverConfig::Module;
      case 'n':
        return DriverConfig::NotSet;
      default:
        return DriverConfig::Unknown;
    }
  }

 private:
  // The SPE driver; KASLR; the kernel's use of E0PD, without which KASLR turns on page-table
  // isolation.
  static constexpr const char* kSymbols[] = {"ARM_SPE_PMU", "RANDOMIZE_BASE", "ARM64_E0PD"};

  bool readable_ = false;
  std::string path_;
  std::map<std::string, char> settings_;
};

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

// What this kernel has of the SPE driver.
struct DriverState {
  // Loaded: a module has its /sys/module entry, a built-in platform driver only its driver
  // entry.
  bool loaded = false;
  KernelConfig kernel;
  DriverConfig config = DriverConfig::Unknown;
  // The installed module file, relative to the release's modules; looked for only when the
  // driver is neither loaded nor built in.
  std::string file;

  bool inKernel() const { return loaded || config == DriverConfig::BuiltIn; }
  // Whether anything says the kernel has the driver or can load it.
  bool available() const { return inKernel() || config == DriverConfig::Module || !file.empty(); }
};

DriverState driverState(EvidenceReader& reader, const std::string& release) {
  DriverState driver;
  driver.loaded = reader.exists(join(loadedModulesDirectory, kDriverName)) ||
                  reader.exists(join(platformDriversDirectory, kDriverName));
  driver.kernel.read(reader, release);
  driver.config = driver.kernel.driver();
  if (!driver.inKernel()) driver.file = moduleFile(reader, release);
  return driver;
}

struct SpeDevice {
  std::string name;  // the platform device's name; empty when there is none
  bool bound = false;
};

// The platform device that firmware describes for SPE: "arm,spe-v1", made by the kernel from
// ACPI's MADT, or a device-tree node whose compatible names the binding, a device named after
// the node (its modalias lists each compatible after a 'C').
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
      const bool on = (first != '\0' && std::strchr("yY1", first) != nullptr) ||
                      (either && (second == 'n' || second == 'N'));
      const bool off = (first != '\0' && std::strchr("nN0", first) != nullptr) ||
                       (either && (second == 'f' || second == 'F'));
      options.forcedOn = on;
      options.forcedOff = off;
    } else if (word == "nokaslr") {
      options.noKaslr = true;
    }
  }
  return options;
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

using CoreCounts = std::vector<std::pair<CoreIdentity, int>>;

// What the host's cores together have of a feature: Absent when any core is known to lack it,
// Implemented when every core is known to have it, otherwise (or with no core read) Unknown.
CoreFeature coresHave(const CoreCounts& cores, CoreFeature CoreIdentity::*feature) {
  if (cores.empty()) return CoreFeature::Unknown;
  bool all = true;
  for (const auto& [core, count] : cores) {
    (void)count;
    if (core.*feature == CoreFeature::Absent) return CoreFeature::Absent;
    if (core.*feature != CoreFeature::Implemented) all = false;
  }
  return all ? CoreFeature::Implemented : CoreFeature::Unknown;
}

// "4 Cortex-A72 (no SPE), 2 implementer 0x61 (Apple) part 0x022": each core with its count,
// and a mark on those known to lack the feature.
std::string coreList(const CoreCounts& cores, CoreFeature CoreIdentity::*feature,
                     const char* lacking) {
  std::string list;
  for (const auto& [core, count] : cores) {
    list += (list.empty() ? "" : ", ") + std::to_string(count) + " " + core.name;
    if (core.*feature == CoreFeature::Absent) list += std::string(" (") + lacking + ")";
  }
  return list;
}

// The SPE device is there and the driver is in the kernel, yet it did not take the device:
// the driver refuses to probe while the kernel is unmapped at EL0, where the profiling buffer
// would fault; any other refusal is in the kernel log.
std::string unboundDeviceFinding(EvidenceReader& reader, const std::string& deviceName,
                                 const KernelConfig& kernel, const std::string& release) {
  std::string meltdown, commandLine;
  const bool haveMeltdown =
      reader.firstLine(join(cpuDevicesDirectory, "vulnerabilities/meltdown"), &meltdown);
  const bool haveCommandLine = reader.firstLine(kernelCommandLinePath, &commandLine);
  const IsolationOptions options = isolationOptions(haveCommandLine ? commandLine : "");
  const std::string device = shown(deviceName);
  const std::string refusal =
      "and the SPE driver refuses the SPE device (" + device + ") under it: ";
  if ((haveMeltdown && meltdown == "Mitigation: PTI") || (!haveMeltdown && options.forcedOn)) {
    std::string evidence = haveMeltdown ? "meltdown: " + shown(meltdown) : "";
    if (options.forcedOn) {
      evidence += std::string(evidence.empty() ? "" : ", ") + "kpti on the command line";
    }
    return "kernel page-table isolation is on (" + evidence + "), " + refusal +
           (options.forcedOn ? "boot with kpti=off instead" : "boot with kpti=off");
  }
  // The kernel reports Meltdown as "Not affected" on cores that are not vulnerable even when
  // KASLR turned the isolation on anyway, which it does on cores without E0PD unless the
  // command line decides otherwise: E0PD alone keeps EL0 from probing the kernel's addresses.
  // A kernel built without E0PD support (or before it, 5.5 and older) does so on every core.
  bool kaslrPossible = false;
  if ((!haveMeltdown || meltdown == "Not affected") && !options.forcedOff && !options.noKaslr &&
      kernel.setting("RANDOMIZE_BASE") != 'n') {
    const CoreCounts cores = hostCores(reader);
    const CoreFeature e0pd = coresHave(cores, &CoreIdentity::e0pd);
    const bool e0pdUnused = kernel.setting("ARM64_E0PD") == 'n';
    const std::string known =
        "(meltdown: Not affected; no kpti=off or nokaslr on the command line; ";
    if (haveMeltdown && haveCommandLine && e0pd == CoreFeature::Absent) {
      return "kernel page-table isolation is probably on, as KASLR turns it on for cores without "
             "E0PD " +
             known + "cores: " + coreList(cores, &CoreIdentity::e0pd, "no E0PD") + "), " + refusal +
             "boot with kpti=off, or nokaslr";
    }
    if (haveMeltdown && haveCommandLine && e0pdUnused) {
      return "kernel page-table isolation is probably on, as KASLR turns it on where the kernel "
             "does not use E0PD " +
             known + "CONFIG_ARM64_E0PD not set in config-" + shown(release) + "), " + refusal +
             "boot with kpti=off, or nokaslr";
    }
    kaslrPossible = e0pdUnused || e0pd != CoreFeature::Implemented;
  }
  // The probe's own messages, and the one the kernel prints when KASLR forces the isolation.
  return "the SPE device (" + device + ") has no driver though " + kDriverName +
         " is in this kernel: the kernel log says why (dmesg | grep -i spe, as root): \"IRQ "
         "index 0 not found\", \"expected PPI but got SPI\" or \"failed to get PPI partition\" "
         "mean the firmware gives SPE no usable interrupt, to be fixed in the firmware" +
         (kaslrPossible ? "; \"kernel page table isolation forced ON by KASLR\" (dmesg | grep -i "
                          "isolation) means booting with kpti=off, or nokaslr"
                        : "");
}

// The SPE device is there but has no driver, as the driver is not in the kernel.
std::string driverMissingFinding(EvidenceReader& reader, const DriverState& driver,
                                 const std::string& deviceName, const std::string& release) {
  const std::string device = shown(deviceName);
  if (driver.inKernel()) return unboundDeviceFinding(reader, deviceName, driver.kernel, release);
  if (!driver.file.empty()) {
    return "the SPE driver is a module that is not loaded (" + shown(driver.file) +
           " installed, no module " + kDriverName + " loaded), so the SPE device (" + device +
           ") has no driver: load it with modprobe " + kDriverName + " (as root)";
  }
  if (driver.config == DriverConfig::Module) {
    return "the SPE driver is built as a module that is not installed (CONFIG_ARM_SPE_PMU=m, no " +
           std::string(kDriverName) + ".ko for " + shown(release) +
           "): install the distribution's extra kernel modules package for this kernel, then "
           "modprobe " +
           kDriverName + " (as root)";
  }
  if (driver.config == DriverConfig::NotSet) {
    return "this kernel is built without the SPE driver (CONFIG_ARM_SPE_PMU not set in config-" +
           shown(release) + "), so the SPE device (" + device +
           ") has no driver: use a kernel built with CONFIG_ARM_SPE_PMU=y or =m";
  }
  return "the SPE device (" + device + ") is there but no " + kDriverName +
         " driver is loaded: load it with modprobe " + kDriverName + " (as root)";
}

// No SPE device: the cores lack SPE, or the firmware describes none. The kernel makes the
// device from a device tree whatever drivers it has, but from ACPI's MADT (the SPE interrupt
// of each core's GIC entry) only when it is built with the driver, built in or as a module.
std::string missingDeviceFinding(EvidenceReader& reader, const DriverState& driver,
                                 const std::string& release) {
  const CoreCounts cores = hostCores(reader);
  const std::string list = coreList(cores, &CoreIdentity::spe, "no SPE");
  bool allLack = !cores.empty();
  bool anyHas = false;
  for (const auto& [core, count] : cores) {
    (void)count;
    allLack = allLack && core.spe == CoreFeature::Absent;
    anyHas = anyHas || core.spe == CoreFeature::Implemented;
  }
  if (allLack) {
    return "the cores do not implement SPE (" + list +
           "): SPE needs cores that have it, such as Neoverse N1, V1, N2 or V2";
  }
  // A kernel booted from a device tree shows it; one booted from ACPI has none.
  const bool deviceTree = reader.exists(deviceTreeDirectory);
  if (!deviceTree) {
    if (driver.config == DriverConfig::NotSet) {
      return "this kernel is built without the SPE driver (CONFIG_ARM_SPE_PMU not set in "
             "config-" +
             shown(release) + "), and without it the kernel makes no " + kAcpiDeviceName +
             " device from the ACPI tables: use a kernel built with "
             "CONFIG_ARM_SPE_PMU=y or =m";
    }
    if (!driver.available()) return "";
  }
  const std::string where =
      deviceTree
          ? std::string("the device tree has no node compatible with ") + kDeviceTreeCompatible
          : std::string("its ACPI MADT gives the cores no SPE interrupt, so there is no ") +
                kAcpiDeviceName + " platform device";
  const std::string coresPart = list.empty() ? "" : "; cores: " + list;
  if (anyHas) {
    return "the firmware describes no SPE device (" + where + coresPart + "): " +
           (deviceTree ? "enable SPE in the firmware's settings, or boot with a device tree that "
                         "has the SPE node and its interrupt"
                       : "enable SPE in the firmware's settings or update the firmware");
  }
  return "the firmware describes no SPE device (" + where + coresPart +
         (list.empty() ? "" : ", not known here to have SPE or not") +
         "): SPE needs cores that implement it and firmware that describes it; ask the system's "
         "vendor whether it has SPE, and enable it in the firmware's settings if it does";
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
    diagnosis.findings.push_back("this is not a 64-bit Arm host (machine " + shown(machine) +
                                 "): SPE exists only on 64-bit Arm (AArch64) processors");
    return diagnosis;
  }
  const std::string virtualMachine = virtualMachineEvidence(reader);
  if (!virtualMachine.empty()) {
    diagnosis.findings.push_back("this is a virtual machine (" + virtualMachine +
                                 "): SPE is available only on bare-metal hosts");
    return diagnosis;
  }

  // In the kernel's order: the firmware's device first, then the driver that would take it.
  // Without a device the driver's state is only evidence: loading it binds nothing.
  bool listed = false;
  const SpeDevice device = findSpeDevice(reader, &listed);
  const DriverState driver = driverState(reader, release);
  std::string finding;
  if (!device.name.empty()) {
    if (!device.bound) finding = driverMissingFinding(reader, driver, device.name, release);
  } else if (listed) {
    finding = missingDeviceFinding(reader, driver, release);
  }
  if (!finding.empty()) diagnosis.findings.push_back(finding);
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
