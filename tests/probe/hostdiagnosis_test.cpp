// What spe-probe's reasons add about the host: each host state laid out as the kernel publishes
// it (firmware identity, device tree, platform device and driver links, loaded and installed
// modules, kernel configuration, vulnerabilities, command line, MIDR registers, process status)
// gives its own "On this host:" line after the unchanged reason, and no other.
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe/hoststring.h"
#include "spe/perfevent.h"
#include "spe/speprofiler.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using simhost::FdCapture;
using simhost::ScopedEnvironment;
using simhost::SimHost;

std::string release() {
  utsname name{};
  uname(&name);
  return name.release;
}

// The host's files as Linux lays them out, written below the simulated host's tree.
class HostLayout {
 public:
  explicit HostLayout(SimHost& host) : host_(host) {}

  void file(const std::string& realPath, const std::string& contents) const {
    host_.writeFile("host" + realPath, contents);
  }
  void directory(const std::string& realPath) const {
    std::filesystem::create_directories(host_.hostPath(realPath));
  }
  // A link at realPath to target (relative, as sysfs makes them).
  void link(const std::string& realPath, const std::string& target) const {
    const std::filesystem::path at = host_.hostPath(realPath);
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_directory_symlink(target, at);
  }

  void dmi(const std::string& vendor, const std::string& product) const {
    file("/sys/class/dmi/id/sys_vendor", vendor + "\n");
    file("/sys/class/dmi/id/product_name", product + "\n");
  }
  // A platform device: its directory under /sys/devices/platform, the bus's link to it, its
  // modalias and, when bound, its link to the driver.
  void platformDevice(const std::string& name, const std::string& modalias, bool bound) const {
    file("/sys/devices/platform/" + name + "/modalias", modalias + "\n");
    link("/sys/bus/platform/devices/" + name, "../../../devices/platform/" + name);
    if (bound) {
      directory("/sys/bus/platform/drivers/arm_spe_pmu");
      link("/sys/devices/platform/" + name + "/driver", "../../../bus/platform/drivers/arm_spe_pmu");
    }
  }
  void acpiSpeDevice(bool bound) const {
    platformDevice("arm,spe-v1", "platform:arm,spe-v1", bound);
  }
  void deviceTreeSpeNode(bool bound) const {
    platformDevice("spe-pmu", "of:Nspe-pmuT(null)Carm,statistical-profiling-extension-v1", bound);
  }
  // Another platform device, so that the bus lists something.
  void otherPlatformDevice() const {
    file("/sys/devices/platform/serial8250/modalias", "platform:serial8250\n");
    link("/sys/bus/platform/devices/serial8250", "../../../devices/platform/serial8250");
  }
  void moduleLoaded() const {
    file("/sys/module/arm_spe_pmu/initstate", "live\n");
    directory("/sys/bus/platform/drivers/arm_spe_pmu");
  }
  void moduleInstalled() const {
    file("/lib/modules/" + release() + "/kernel/drivers/perf/arm_spe_pmu.ko.xz", "\xfd" "7zXZ");
    file("/lib/modules/" + release() + "/kernel/drivers/perf/arm_pmu.ko.xz", "\xfd" "7zXZ");
  }
  void config(const std::string& line) const {
    file("/boot/config-" + release(),
         "CONFIG_ARM64=y\nCONFIG_PERF_EVENTS=y\n" + line + "\nCONFIG_ARM_PMU=y\n");
  }
  void meltdown(const std::string& state) const {
    file("/sys/devices/system/cpu/vulnerabilities/meltdown", state + "\n");
  }
  void commandLine(const std::string& line) const { file("/proc/cmdline", line + "\n"); }
  void midr(int cpu, const std::string& value) const {
    file("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/regs/identification/midr_el1",
         value + "\n");
  }

 private:
  SimHost& host_;
};

class HostDiagnosisTest : public ::testing::Test {
 protected:
  std::unique_ptr<SPEProfiler> setUp(bool debug) {
    FdCapture capture(2);
    auto profiler = std::make_unique<SPEProfiler>(true, true, debug, "", gettid(), &error);
    stderrText = capture.release();
    return profiler;
  }

  std::string missingDirectoryReason() const {
    return "No " + host.devicesDirectory() +
           "/arm_spe_0 directory exists.\nCurrent hardware and/or Linux kernel (" + release() +
           ") does not support SPE\nSPE requires hardware implementing Armv8.2 and a Linux "
           "kernel 4.16 - 4.19 or > 5.1-RC5";
  }

  ScopedEnvironment environment;
  SimHost host;
  HostLayout layout{host};
  std::string error = "stale";
  std::string stderrText;
};

struct MissingCase {
  const char* name;
  std::function<void(SimHost&, const HostLayout&)> arrange;
  std::string finding;  // empty: the host shows nothing
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

const std::string kR = release();

// MIDR values as the cores report them (implementer, variant, architecture, part, revision).
constexpr char kCortexA53[] = "0x00000000410fd034";
constexpr char kCortexA72[] = "0x00000000410fd083";
constexpr char kNeoverseN1[] = "0x00000000413fd0c1";
constexpr char kNeoverseN2[] = "0x00000000410fd490";
constexpr char kAppleIcestorm[] = "0x00000000611f0221";
constexpr char kAppleFirestorm[] = "0x00000000611f0231";
constexpr char kQualcommOryon[] = "0x00000000511f0011";

const std::string kAcpiFirmwareNoSpe =
    "its ACPI MADT gives the cores no SPE interrupt, so there is no arm,spe-v1 platform device";
const std::string kDeviceTreeNoSpe =
    "the device tree has no node compatible with arm,statistical-profiling-extension-v1";
const std::string kUnknownCoresAdvice =
    ", not known here to have SPE or not): SPE needs cores that implement it and firmware that "
    "describes it; ask the system's vendor whether it has SPE, and enable it in the firmware's "
    "settings if it does";
const std::string kKernelLog =
    " has no driver though arm_spe_pmu is in this kernel: the kernel log says why (dmesg | grep "
    "-i spe, as root): \"IRQ index 0 not found\", \"expected PPI but got SPI\" or \"failed to "
    "get PPI partition\" mean the firmware gives SPE no usable interrupt, to be fixed in the "
    "firmware";
const std::string kKaslrInTheLog =
    "; \"kernel page table isolation forced ON by KASLR\" (dmesg | grep -i isolation) means "
    "booting with kpti=off, or nokaslr";
const std::string kMany(64 * 1024, 'A');

// Bare-metal boards and servers as their firmware names them: a device tree, or DMI (whose
// kernel booted from ACPI and so shows no device tree).
void raspberryPi4(const HostLayout& l) {
  l.file("/proc/device-tree/compatible",
         std::string("raspberrypi,4-model-b\0brcm,bcm2711\0", 35));
}
void honeycombLx2(const HostLayout& l) { l.dmi("SolidRun", "HoneyComb LX2"); }
void appleM1(const HostLayout& l) {
  l.file("/proc/device-tree/compatible",
         std::string("apple,j274\0apple,t8103\0apple,arm-platform\0", 42));
}

const MissingCase kMissingCases[] = {
    {"NothingToSay", [](SimHost&, const HostLayout&) {}, ""},
    {"NotArm", [](SimHost& host, const HostLayout&) { host.setMachine("x86_64"); },
     "this is not a 64-bit Arm host (machine x86_64): SPE exists only on 64-bit Arm (AArch64) "
     "processors"},
    // What the arm64 machine's firmware tells a KVM guest; the guest's driver state is moot.
    {"QemuKvm",
     [](SimHost&, const HostLayout& l) {
       l.dmi("QEMU", "KVM Virtual Machine");
       l.moduleInstalled();
     },
     "this is a virtual machine (QEMU KVM Virtual Machine): SPE is available only on bare-metal "
     "hosts"},
    {"CloudInstance", [](SimHost&, const HostLayout& l) { l.dmi("Amazon EC2", "c7g.2xlarge"); },
     "this is a virtual machine (Amazon EC2 c7g.2xlarge): SPE is available only on bare-metal "
     "hosts"},
    {"CloudMetalInstanceIsBareMetal",
     [](SimHost&, const HostLayout& l) { l.dmi("Amazon EC2", "c7g.metal"); }, ""},
    {"DeviceTreeHypervisorNode",
     [](SimHost&, const HostLayout& l) {
       l.file("/proc/device-tree/hypervisor/compatible", std::string("xen,xen-4.17\0xen,xen\0", 21));
     },
     "this is a virtual machine (device tree: hypervisor xen,xen-4.17): SPE is available only on "
     "bare-metal hosts"},
    {"VirtualPlatform",
     [](SimHost&, const HostLayout& l) {
       l.file("/proc/device-tree/compatible", std::string("linux,dummy-virt\0", 17));
     },
     "this is a virtual machine (device tree: linux,dummy-virt): SPE is available only on "
     "bare-metal hosts"},
    {"BoardDeviceTreeIsBareMetal",
     [](SimHost&, const HostLayout& l) {
       l.file("/proc/device-tree/compatible", std::string("arm,juno-r2\0arm,juno\0arm,vexpress\0", 34));
     },
     ""},

    // The device is there, without its driver: the driver's state decides.
    {"ModuleNotLoaded",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleInstalled();
       l.config("CONFIG_ARM_SPE_PMU=m");
     },
     "the SPE driver is a module that is not loaded (kernel/drivers/perf/arm_spe_pmu.ko.xz "
     "installed, no module arm_spe_pmu loaded), so the SPE device (arm,spe-v1) has no driver: "
     "load it with modprobe arm_spe_pmu (as root)"},
    // The kernel names a device-tree node's platform device after the node.
    {"DeviceTreeNodeModuleNotLoaded",
     [](SimHost&, const HostLayout& l) {
       raspberryPi4(l);
       l.otherPlatformDevice();
       l.platformDevice("spe", "of:NspeT(null)Carm,statistical-profiling-extension-v1", false);
       l.moduleInstalled();
       l.config("CONFIG_ARM_SPE_PMU=m");
       l.midr(0, kNeoverseN2);
     },
     "the SPE driver is a module that is not loaded (kernel/drivers/perf/arm_spe_pmu.ko.xz "
     "installed, no module arm_spe_pmu loaded), so the SPE device (spe) has no driver: load it "
     "with modprobe arm_spe_pmu (as root)"},
    {"ModuleNotInstalled",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.config("CONFIG_ARM_SPE_PMU=m");
       l.directory("/lib/modules/" + kR + "/kernel/drivers/perf");
     },
     "the SPE driver is built as a module that is not installed (CONFIG_ARM_SPE_PMU=m, no "
     "arm_spe_pmu.ko for " + kR + "): install the distribution's extra kernel modules package "
     "for this kernel, then modprobe arm_spe_pmu (as root)"},
    {"DriverNotBuilt",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.config("# CONFIG_ARM_SPE_PMU is not set");
     },
     "this kernel is built without the SPE driver (CONFIG_ARM_SPE_PMU not set in config-" + kR +
         "), so the SPE device (arm,spe-v1) has no driver: use a kernel built with "
         "CONFIG_ARM_SPE_PMU=y or =m"},
    {"NothingKnownOfTheDriver", [](SimHost&, const HostLayout& l) { l.acpiSpeDevice(false); },
     "the SPE device (arm,spe-v1) is there but no arm_spe_pmu driver is loaded: load it with "
     "modprobe arm_spe_pmu (as root)"},

    // The driver is in the kernel and refused the device.
    {"IsolationForMeltdown",
     [](SimHost&, const HostLayout& l) {
       l.deviceTreeSpeNode(false);
       l.moduleLoaded();
       l.meltdown("Mitigation: PTI");
       l.commandLine("BOOT_IMAGE=/vmlinuz root=/dev/nvme0n1p2 ro quiet");
     },
     "kernel page-table isolation is on (meltdown: Mitigation: PTI), and the SPE driver refuses "
     "the SPE device (spe-pmu) under it: boot with kpti=off"},
    {"IsolationAskedFor",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.config("CONFIG_ARM_SPE_PMU=y");
       l.meltdown("Mitigation: PTI");
       l.commandLine("root=/dev/sda2 kpti=1");
     },
     "kernel page-table isolation is on (meltdown: Mitigation: PTI, kpti on the command line), "
     "and the SPE driver refuses the SPE device (arm,spe-v1) under it: boot with kpti=off "
     "instead"},
    {"IsolationForKaslrOnCoresWithoutE0pd",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleLoaded();
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro");
       for (int cpu = 0; cpu < 4; ++cpu) l.midr(cpu, kNeoverseN1);
     },
     "kernel page-table isolation is probably on, as KASLR turns it on for cores without E0PD "
     "(meltdown: Not affected; no kpti=off or nokaslr on the command line; cores: 4 Neoverse N1 "
     "(no E0PD)), and the SPE driver refuses the SPE device (arm,spe-v1) under it: boot with "
     "kpti=off, or nokaslr"},
    // E0PD stands in for the isolation under KASLR: the refusal is something else.
    {"KaslrOnNeoverseN2IsNotBlamed",
     [](SimHost&, const HostLayout& l) {
       honeycombLx2(l);
       l.acpiSpeDevice(false);
       l.moduleLoaded();
       l.config("CONFIG_ARM_SPE_PMU=m\nCONFIG_RANDOMIZE_BASE=y\nCONFIG_ARM64_E0PD=y");
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro");
       for (int cpu = 0; cpu < 8; ++cpu) l.midr(cpu, kNeoverseN2);
     },
     "the SPE device (arm,spe-v1)" + kKernelLog},
    // A kernel without E0PD support (5.5 and older have no such symbol) isolates every core.
    {"KaslrOnNeoverseN2WithoutE0pdSupport",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleLoaded();
       l.config("CONFIG_ARM_SPE_PMU=m\nCONFIG_RANDOMIZE_BASE=y");
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro");
       for (int cpu = 0; cpu < 8; ++cpu) l.midr(cpu, kNeoverseN2);
     },
     "kernel page-table isolation is probably on, as KASLR turns it on where the kernel does not "
     "use E0PD (meltdown: Not affected; no kpti=off or nokaslr on the command line; "
     "CONFIG_ARM64_E0PD not set in config-" + kR + "), and the SPE driver refuses the SPE device "
     "(arm,spe-v1) under it: boot with kpti=off, or nokaslr"},
    {"KernelWithoutKaslr",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleLoaded();
       l.config("CONFIG_ARM_SPE_PMU=m\n# CONFIG_RANDOMIZE_BASE is not set");
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro");
       l.midr(0, kNeoverseN1);
     },
     "the SPE device (arm,spe-v1)" + kKernelLog},
    {"KaslrOnUnknownCoresIsAPossibility",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleLoaded();
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro");
       l.midr(0, kQualcommOryon);
     },
     "the SPE device (arm,spe-v1)" + kKernelLog + kKaslrInTheLog},
    {"UnboundWithoutIsolation",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleLoaded();
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro kpti=off");
       l.midr(0, kNeoverseN1);
     },
     "the SPE device (arm,spe-v1)" + kKernelLog},
    {"BoundDeviceSaysNothing",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(true);
       l.moduleLoaded();
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro");
     },
     ""},

    // No device: the cores, then the firmware. The module is no cause here, loaded or not.
    {"CoresWithoutSpe",
     [](SimHost&, const HostLayout& l) {
       l.otherPlatformDevice();
       l.config("CONFIG_ARM_SPE_PMU=y");
       for (int cpu = 0; cpu < 4; ++cpu) l.midr(cpu, kCortexA72);
     },
     "the cores do not implement SPE (4 Cortex-A72 (no SPE)): SPE needs cores that have it, such "
     "as Neoverse N1, V1, N2 or V2"},
    {"CortexA72ByDeviceTreeModuleNotLoaded",
     [](SimHost&, const HostLayout& l) {
       raspberryPi4(l);
       l.otherPlatformDevice();
       l.moduleInstalled();
       l.config("CONFIG_ARM_SPE_PMU=m");
       for (int cpu = 0; cpu < 4; ++cpu) l.midr(cpu, kCortexA72);
     },
     "the cores do not implement SPE (4 Cortex-A72 (no SPE)): SPE needs cores that have it, such "
     "as Neoverse N1, V1, N2 or V2"},
    {"CortexA72ByAcpiModuleNotLoaded",
     [](SimHost&, const HostLayout& l) {
       honeycombLx2(l);
       l.otherPlatformDevice();
       l.moduleInstalled();
       l.config("CONFIG_ARM_SPE_PMU=m");
       for (int cpu = 0; cpu < 16; ++cpu) l.midr(cpu, kCortexA72);
     },
     "the cores do not implement SPE (16 Cortex-A72 (no SPE)): SPE needs cores that have it, "
     "such as Neoverse N1, V1, N2 or V2"},
    {"AppleCoresWithoutDevice",
     [](SimHost&, const HostLayout& l) {
       appleM1(l);
       l.otherPlatformDevice();
       l.moduleInstalled();
       l.config("CONFIG_ARM_SPE_PMU=m");
       for (int cpu = 0; cpu < 4; ++cpu) l.midr(cpu, kAppleIcestorm);
       for (int cpu = 4; cpu < 8; ++cpu) l.midr(cpu, kAppleFirestorm);
     },
     "the firmware describes no SPE device (" + kDeviceTreeNoSpe +
         "; cores: 4 implementer 0x61 (Apple) part 0x022, 4 implementer 0x61 (Apple) part "
         "0x023" + kUnknownCoresAdvice},
    {"QualcommCoresWithoutDevice",
     [](SimHost&, const HostLayout& l) {
       l.dmi("LENOVO", "21BX0015US");
       l.otherPlatformDevice();
       l.moduleInstalled();
       l.config("CONFIG_ARM_SPE_PMU=m");
       for (int cpu = 0; cpu < 12; ++cpu) l.midr(cpu, kQualcommOryon);
     },
     "the firmware describes no SPE device (" + kAcpiFirmwareNoSpe +
         "; cores: 12 implementer 0x51 (Qualcomm) part 0x001" + kUnknownCoresAdvice},
    {"FirmwareWithoutSpe",
     [](SimHost&, const HostLayout& l) {
       l.otherPlatformDevice();
       l.moduleLoaded();
       l.midr(0, kNeoverseN1);
       l.midr(1, kNeoverseN1);
     },
     "the firmware describes no SPE device (" + kAcpiFirmwareNoSpe +
         "; cores: 2 Neoverse N1): enable SPE in the firmware's settings or update the "
         "firmware"},
    {"DeviceTreeWithoutSpeNode",
     [](SimHost&, const HostLayout& l) {
       l.file("/proc/device-tree/compatible", std::string("arm,juno-r2\0arm,juno\0", 22));
       l.otherPlatformDevice();
       l.midr(0, kNeoverseN2);
     },
     "the firmware describes no SPE device (" + kDeviceTreeNoSpe +
         "; cores: 1 Neoverse N2): enable SPE in the firmware's settings, or boot with a device "
         "tree that has the SPE node and its interrupt"},
    {"FirmwareWithUnlistedAndOldCores",
     [](SimHost&, const HostLayout& l) {
       l.otherPlatformDevice();
       l.config("CONFIG_ARM_SPE_PMU=m");
       l.moduleLoaded();
       l.midr(0, "0x00000000481fd010");
       l.midr(1, kCortexA53);
     },
     "the firmware describes no SPE device (" + kAcpiFirmwareNoSpe +
         "; cores: 1 implementer 0x48 (HiSilicon) part 0xd01, 1 Cortex-A53 (no SPE)" +
         kUnknownCoresAdvice},
    // From ACPI the kernel makes the device only when it has the driver.
    {"AcpiKernelWithoutDriver",
     [](SimHost&, const HostLayout& l) {
       l.otherPlatformDevice();
       l.config("# CONFIG_ARM_SPE_PMU is not set");
       l.midr(0, kNeoverseN1);
     },
     "this kernel is built without the SPE driver (CONFIG_ARM_SPE_PMU not set in config-" + kR +
         "), and without it the kernel makes no arm,spe-v1 device from the ACPI tables: use a "
         "kernel built with CONFIG_ARM_SPE_PMU=y or =m"},
    {"AcpiWithNothingKnownOfTheDriverSaysNothing",
     [](SimHost&, const HostLayout& l) {
       l.otherPlatformDevice();
       l.midr(0, kNeoverseN1);
     },
     ""},

    // What the firmware or the host wrote is shown escaped and cut, and the advice after it
    // stays.
    {"EscapeSequencesInFirmwareStrings",
     [](SimHost&, const HostLayout& l) {
       l.dmi("VMware\x1b]0;owned\x07\x1b[2J\x1b[1;1H, Inc.", "VMware7,1");
     },
     "this is a virtual machine (VMware\\x1b]0;owned\\x07\\x1b[2J\\x1b[1;1H, Inc. VMware7,1): "
     "SPE is available only on bare-metal hosts"},
    {"NulInFirmwareString",
     [](SimHost&, const HostLayout& l) { l.dmi("QEMU", std::string("KVM Virtual\0Machine", 19)); },
     "this is a virtual machine (QEMU KVM Virtual\\x00Machine): SPE is available only on "
     "bare-metal hosts"},
    {"HugeFirmwareString",
     [](SimHost&, const HostLayout& l) { l.dmi("QEMU", "KVM " + kMany); },
     "this is a virtual machine (QEMU KVM " + std::string(196, 'A') +
         "...[cut, 65540 bytes]): SPE is available only on bare-metal hosts"},
    {"InvalidUtf8InDeviceTree",
     [](SimHost&, const HostLayout& l) {
       l.file("/proc/device-tree/hypervisor/compatible", std::string("xen,\xff\xfe\xc0\xaf\0", 9));
     },
     "this is a virtual machine (device tree: hypervisor xen,\\xff\\xfe\\xc0\\xaf): SPE is "
     "available only on bare-metal hosts"},
    {"HostileDeviceName",
     [](SimHost&, const HostLayout& l) {
       l.platformDevice("spe\x1b[2J", "of:NspeT(null)Carm,statistical-profiling-extension-v1",
                        false);
       l.moduleInstalled();
     },
     "the SPE driver is a module that is not loaded (kernel/drivers/perf/arm_spe_pmu.ko.xz "
     "installed, no module arm_spe_pmu loaded), so the SPE device (spe\\x1b[2J) has no driver: "
     "load it with modprobe arm_spe_pmu (as root)"},
    {"HostileModuleFileName",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.file("/lib/modules/" + kR + "/extra/arm_spe_pmu.ko.\x1b[2J\x07", "");
     },
     "the SPE driver is a module that is not loaded (extra/arm_spe_pmu.ko.\\x1b[2J\\x07 "
     "installed, no module arm_spe_pmu loaded), so the SPE device (arm,spe-v1) has no driver: "
     "load it with modprobe arm_spe_pmu (as root)"},
};

class MissingSpeTest : public HostDiagnosisTest,
                       public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingSpeTest, ReasonThenWhatTheHostShows) {
  GetParam().arrange(host, layout);
  host.removePmu();
  auto profiler = setUp(false);
  EXPECT_FALSE(profiler->isInitialised());
  const std::string finding = GetParam().finding;
  EXPECT_EQ(error, missingDirectoryReason() + (finding.empty() ? "" : "\nOn this host: " + finding));
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(host.openCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(HostStates, MissingSpeTest, ::testing::ValuesIn(kMissingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With debug, each piece of evidence read, one line each, before the verdict.
TEST_F(HostDiagnosisTest, DebugShowsEachPieceOfEvidence) {
  layout.file("/proc/device-tree/compatible", std::string("linux,dummy-virt\0", 17));
  host.removePmu();
  auto profiler = setUp(true);
  EXPECT_EQ(stderrText,
            "Tovrin Orvex sampler: SPE hardware filtering is disabled, no filter specified\n"
            "Tovrin Orvex sampler: Host evidence: uname: aarch64 " + kR + "\n"
            "Tovrin Orvex sampler: Host evidence: " + host.hostPath("/proc/device-tree/compatible") +
            ": linux,dummy-virt\n");
  EXPECT_EQ(error, missingDirectoryReason() +
                       "\nOn this host: this is a virtual machine (device tree: linux,dummy-virt): "
                       "SPE is available only on bare-metal hosts");
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The debug lines show the host's strings as the findings do: no control byte or NUL reaches
// the terminal, a huge value is cut, and every line is still whole.
TEST_F(HostDiagnosisTest, DebugEvidenceIsEscapedAndCut) {
  layout.dmi(std::string("Evil\x1b[2J\x1b]0;owned\x07\0Corp", 23), "Board " + kMany);
  layout.otherPlatformDevice();
  layout.platformDevice("spe\x1b[5m", "of:NspeT(null)Carm,statistical-profiling-extension-v1",
                        false);
  layout.moduleLoaded();
  layout.meltdown("Not affected");
  layout.commandLine("root=/dev/sda2 ro \x9b" "2J");
  layout.midr(0, std::string("0x413fd0c1\0\x1b[2J", 15));
  host.removePmu();
  auto profiler = setUp(true);
  for (const char raw : {'\x1b', '\x07', '\0', '\x9b'}) {
    EXPECT_EQ(stderrText.find(raw), std::string::npos) << int(raw) << " in\n" << stderrText;
    EXPECT_EQ(error.find(raw), std::string::npos) << int(raw) << " in\n" << error;
  }
  for (const std::string& shown :
       {std::string("sys_vendor: Evil\\x1b[2J\\x1b]0;owned\\x07\\x00Corp\n"),
        "product_name: Board " + std::string(194, 'A') + "...[cut, 65542 bytes]\n",
        std::string("/spe\\x1b[5m/driver: absent\n"),
        std::string("cmdline: root=/dev/sda2 ro \\x9b2J\n"),
        std::string("midr_el1: 0x413fd0c1\\x00\\x1b[2J\n")}) {
    EXPECT_NE(stderrText.find(shown), std::string::npos) << shown << " not in\n" << stderrText;
  }
  for (const std::string& line : linesOf(stderrText)) {
    EXPECT_EQ(line.rfind("Tovrin Orvex sampler: ", 0), 0u) << line;
    EXPECT_LT(line.size(), 600u) << line;
  }
  EXPECT_EQ(error, missingDirectoryReason() +
                       "\nOn this host: kernel page-table isolation is probably on, as KASLR "
                       "turns it on for cores without E0PD (meltdown: Not affected; no kpti=off "
                       "or nokaslr on the command line; cores: 1 Neoverse N1 (no E0PD)), and the "
                       "SPE driver refuses the SPE device (spe\\x1b[5m) under it: boot with "
                       "kpti=off, or nokaslr");
}

struct PrintableCase {
  const char* name;
  std::string value;
  std::string shown;
  std::size_t limit = kHostStringLimit;
};

void PrintTo(const PrintableCase& c, std::ostream* out) { *out << c.name; }

const PrintableCase kPrintableCases[] = {
    {"AsciiKept", "Ampere(R) Altra(R) Max", "Ampere(R) Altra(R) Max"},
    {"Utf8Kept", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80",
     "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"TerminalControls", "\x1b]0;title\x07\x1b[2J\r\n\t",
     "\\x1b]0;title\\x07\\x1b[2J\\x0d\\x0a\\x09"},
    {"Nul", std::string("a\0b", 3), "a\\x00b"},
    {"Delete", "\x7f", "\\x7f"},
    {"EightBitCsi", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
    {"BidiOverride", "abc\xe2\x80\xae" "fed", "abc\\xe2\\x80\\xaefed"},
    {"LineSeparator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},
    {"StrayContinuationByte", "\x80x", "\\x80x"},
    {"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"SequenceCutShort", "ok\xe2\x82", "ok\\xe2\\x82"},
    {"Latin1", "caf\xe9", "caf\\xe9"},
    {"BackslashCannotForgeAnEscape", "\\x1b", "\\\\x1b"},
    {"AtTheLimit", "abcd", "abcd", 4},
    {"CutPastTheLimit", "abcdef", "abcd...[cut, 6 bytes]", 4},
    {"CutKeepsACharacterWhole", "ab\xc3\xa9", "ab...[cut, 4 bytes]", 3},
    {"CutKeepsAnEscapeWhole", "a\x1b\x1b", "a\\x1b...[cut, 3 bytes]", 6},
};

class PrintableHostStringTest : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableHostStringTest, ShowsTheValueSafely) {
  EXPECT_EQ(printableHostString(GetParam().value, GetParam().limit), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Values, PrintableHostStringTest, ::testing::ValuesIn(kPrintableCases),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr char kNoCpu[] = "SPE monitoring could not be initialized on any cpu using hardware filter :\n";
constexpr char kSeccompStatus[] =
    "Name:\tspe-probe\nState:\tR (running)\nNoNewPrivs:\t1\nSeccomp:\t2\nSeccomp_filters:\t1\n";
constexpr char kNoSeccompStatus[] = "Name:\tspe-probe\nState:\tR (running)\nSeccomp:\t0\n";

struct RefusalCase {
  const char* name;
  int seccompErrno;       // a filter answers every perf_event_open with it (0: none)
  const char* status;     // the process status written without a filter (null: none)
  int kernelErrno;        // the kernel's own refusal, without a filter
  std::string finding;    // empty: the host shows nothing
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const RefusalCase kRefusalCases[] = {
    {"FilterAnswersEperm", EPERM, nullptr, 0,
     "a seccomp filter refuses perf_event_open (Seccomp: 2; the call fails EPERM before the "
     "kernel sees it), as container runtimes install one: allow perf_event_open in the "
     "container's seccomp profile (docker run --security-opt seccomp=PROFILE)"},
    {"FilterAnswersEacces", EACCES, nullptr, 0,
     "a seccomp filter refuses perf_event_open (Seccomp: 2; the call fails EACCES before the "
     "kernel sees it), as container runtimes install one: allow perf_event_open in the "
     "container's seccomp profile (docker run --security-opt seccomp=PROFILE)"},
    {"FilterAnswersEnosys", ENOSYS, nullptr, 0,
     "a seccomp filter refuses perf_event_open (Seccomp: 2; the call fails ENOSYS before the "
     "kernel sees it), as container runtimes install one: allow perf_event_open in the "
     "container's seccomp profile (docker run --security-opt seccomp=PROFILE)"},
    // A filter that lets the call through: the paranoid level refused it, as the reason says.
    {"FilterAllowsThePermissionRefusal", 0, kSeccompStatus, EACCES, ""},
    {"NoFilterPermissionRefusal", 0, kNoSeccompStatus, EPERM, ""},
    {"NoFilterNoSystemCall", 0, kNoSeccompStatus, ENOSYS,
     "perf_event_open is not available here (ENOSYS, no seccomp filter): an emulator that lacks "
     "the call, or a kernel built without perf events (CONFIG_PERF_EVENTS); run natively on a "
     "kernel with perf events"},
    {"UnreadableStatusSaysNothing", 0, nullptr, ENOSYS, ""},
    {"OtherRefusalsSayNothing", 0, kSeccompStatus, EBUSY, ""},
};

class RefusedOpenTest : public HostDiagnosisTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedOpenTest, ReasonThenWhatTheHostShows) {
  const RefusalCase& c = GetParam();
  const int refusal = c.seccompErrno != 0 ? c.seccompErrno : c.kernelErrno;
  if (c.seccompErrno != 0) {
    host.installSeccompRefusal(c.seccompErrno);
  } else {
    if (c.status != nullptr) layout.file("/proc/self/status", c.status);
    host.setAllCpus(get_nprocs_conf(), simhost::CpuBehaviour{c.kernelErrno});
  }
  auto profiler = setUp(false);
  EXPECT_FALSE(profiler->isInitialised());
  EXPECT_EQ(error, kNoCpu + describePerfEventOpenError(refusal) +
                       (c.finding.empty() ? "" : "\nOn this host: " + c.finding));
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedOpenTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vespora
