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
    {"ModuleNotLoaded",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleInstalled();
       l.config("CONFIG_ARM_SPE_PMU=m");
     },
     "the SPE driver is a module that is not loaded (kernel/drivers/perf/arm_spe_pmu.ko.xz "
     "installed, no module arm_spe_pmu loaded): load it with modprobe arm_spe_pmu (as root)"},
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
         "): use a kernel built with CONFIG_ARM_SPE_PMU=y or =m"},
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
    {"IsolationForKaslr",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleLoaded();
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro");
     },
     "kernel page-table isolation is probably on, as KASLR turns it on for cores without E0PD "
     "(meltdown: Not affected; no kpti=off or nokaslr on the command line), and the SPE driver "
     "refuses the SPE device (arm,spe-v1) under it: boot with kpti=off, or nokaslr"},
    {"UnboundWithoutIsolation",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(false);
       l.moduleLoaded();
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro kpti=off");
     },
     "the SPE device (arm,spe-v1) has no driver though arm_spe_pmu is in this kernel: the kernel "
     "log says why (dmesg | grep -i spe, as root)"},
    {"BoundDeviceSaysNothing",
     [](SimHost&, const HostLayout& l) {
       l.acpiSpeDevice(true);
       l.moduleLoaded();
       l.meltdown("Not affected");
       l.commandLine("root=/dev/sda2 ro");
     },
     ""},
    {"CoresWithoutSpe",
     [](SimHost&, const HostLayout& l) {
       l.otherPlatformDevice();
       l.config("CONFIG_ARM_SPE_PMU=y");
       for (int cpu = 0; cpu < 4; ++cpu) l.midr(cpu, "0x00000000410fd083");
     },
     "the cores do not implement SPE (4 Cortex-A72 (no SPE)): SPE needs cores that have it, such "
     "as Neoverse N1, V1, N2 or V2"},
    {"FirmwareWithoutSpe",
     [](SimHost&, const HostLayout& l) {
       l.otherPlatformDevice();
       l.moduleLoaded();
       l.midr(0, "0x00000000413fd0c1");
       l.midr(1, "0x00000000413fd0c1");
     },
     "the firmware describes no SPE device (no arm,spe-v1 platform device or "
     "arm,statistical-profiling-extension-v1 device-tree node; cores: 2 Neoverse N1): enable "
     "SPE in the firmware's settings or update the firmware"},
    {"FirmwareWithUnlistedAndOldCores",
     [](SimHost&, const HostLayout& l) {
       l.otherPlatformDevice();
       l.config("CONFIG_ARM_SPE_PMU=m");
       l.moduleLoaded();
       l.midr(0, "0x00000000481fd010");
       l.midr(1, "0x00000000410fd034");
     },
     "the firmware describes no SPE device (no arm,spe-v1 platform device or "
     "arm,statistical-profiling-extension-v1 device-tree node; cores: 1 implementer 0x48 part "
     "0xd01, 1 Cortex-A53 (no SPE)): enable SPE in the firmware's settings or update the "
     "firmware"},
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
