// One CPU's SPE event against the simulated host: open, mappings, start, move, release.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "spe/perfevent.h"
#include "spe/specpuprofiler.h"
#include "tests/simhost/simhost.h"

namespace vespora {
namespace {

using simhost::CpuBehaviour;
using simhost::SimHost;

// Read at run time, so the sizes expected below hold for kernels with larger pages too.
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// F_GETFD changes nothing and fails with EBADF on a closed number, which makes it a plain test for
// a leaked descriptor.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Counts the mappings by the name of the events' memory file, so a test's own mapEvent mappings
// are included as well as the profiler's.
int eventMappings() { return simhost::countMappings(simhost::kEventMemfdName); }

class CpuProfilerTest : public ::testing::Test {
 protected:
  // The values here come back in the attribute checks of the first test: type 8, config 0x10000,
  // config1 0x20 and a period of 4096. The ring is 3 pages, one for the metadata and two for data,
  // and the AUX area is 16 pages.
  SPECpuProfiler open(int cpu, std::string* error) {
    return SPECpuProfiler(cpu, 8, PerfConfig{0x10000, 0x20, 0}, 4096, 3 * kPage, 16 * kPage,
                          true, false, error);
  }

  // GoogleTest builds a new fixture for each test, so behaviours, limits and recorded calls do not
  // carry over from one test to the next.
  SimHost host{3};
};

TEST_F(CpuProfilerTest, OpensAndMapsRingAndAux) {
  std::string error;
  SPECpuProfiler profiler = open(1, &error);
  ASSERT_TRUE(profiler.isReady()) << error;
  EXPECT_EQ(error, "");

  const simhost::SimEvent* event = host.eventForFd(profiler.fd());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->cpu, 1);
  EXPECT_EQ(event->pid, 0);
  EXPECT_EQ(event->flags, static_cast<unsigned long>(PERF_FLAG_FD_CLOEXEC));
  EXPECT_EQ(event->attr.type, 8u);
  EXPECT_EQ(event->attr.config, 0x10000u);
  EXPECT_EQ(event->attr.config1, 0x20u);
  EXPECT_EQ(event->attr.sample_period, 4096u);
  EXPECT_EQ(event->attr.exclude_kernel, 1u);
  EXPECT_EQ(event->attr.exclude_hv, 0u);
  // The division rounds down: 65536 / 3 is 21845.33.
  EXPECT_EQ(event->attr.aux_watermark, 16 * kPage / 3);  // 21845 with 4 KiB pages
  // Threads inherit the event, child processes do not.
  EXPECT_EQ(event->attr.inherit, 1u);
  EXPECT_EQ(event->attr.inherit_thread, 1u);
  EXPECT_FALSE(profiler.inheritsToChildProcesses());
  // One call shows that the first attempt, with inherit_thread, was accepted; a fallback would
  // make it two.
  EXPECT_EQ(host.openCalls(), 1);

  // The data area the kernel reported, and the AUX area one whole page beyond its end.
  const perf_event_mmap_page* metadata = profiler.metadataPage();
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->data_offset, kPage);
  EXPECT_EQ(metadata->data_size, 2 * kPage);
  // The data area fills pages 1 and 2 and ends at page 3. Page 3 stays unused, and the AUX area
  // begins at page 4; with 4 KiB pages it runs from 16384 to 81920.
  EXPECT_EQ(metadata->aux_offset, 4 * kPage);  // 16384 with 4 KiB pages
  EXPECT_EQ(metadata->aux_size, 16 * kPage);
  EXPECT_NE(fcntl(profiler.fd(), F_GETFL) & O_NONBLOCK, 0);

  // The AUX mapping shows what the "kernel" writes at the AUX offset of the descriptor.
  simhost::CpuMemory memory = host.mapEvent(profiler.fd());
  ASSERT_TRUE(memory.isMapped());
  memory.aux()[0] = 0x5a;
  memory.aux()[16 * kPage - 1] = 0xa5;
  memory.metadata()->data_head = 40;
  // The value was written through the test's mapping and is read through the profiler's, which
  // works only if both share the same pages. A private mapping of the ring would fail here.
  EXPECT_EQ(metadata->data_head, 40u);
  EXPECT_EQ(eventMappings(), 4);  // the module's two and the test's two
}

TEST_F(CpuProfilerTest, RefusedOpenIsDiagnosed) {
  // The behaviour has to be set before open(), because the constructor already makes the system
  // call.
  host.behaviour(0).openErrno = EBUSY;
  std::string error;
  SPECpuProfiler profiler = open(0, &error);
  EXPECT_FALSE(profiler.isReady());
  EXPECT_EQ(profiler.fd(), -1);
  EXPECT_EQ(profiler.metadataPage(), nullptr);
  EXPECT_EQ(error, "Another event already has exclusive access to the PMU");
}

TEST_F(CpuProfilerTest, OldKernelOpensWithoutInheritThread) {
  // Makes the host refuse the attribute with inherit_thread, so the profiler has to open a second
  // time without it. The event then has inherit alone, and child processes are counted too, which
  // inheritsToChildProcesses reports.
  host.limits().knowsInheritThread = false;
  std::string error;
  SPECpuProfiler profiler = open(0, &error);
  ASSERT_TRUE(profiler.isReady()) << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(profiler.inheritsToChildProcesses());
  EXPECT_EQ(host.openCalls(), 2);
  const simhost::SimEvent* event = host.eventForFd(profiler.fd());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->attr.inherit, 1u);
  EXPECT_EQ(event->attr.inherit_thread, 0u);
  EXPECT_EQ(host.events().size(), 1u) << "one event, not one per attempt";

  // The flag travels with the event. The source is read after the move on purpose: it must answer
  // false, since it no longer holds an event.
  SPECpuProfiler moved(std::move(profiler));
  EXPECT_TRUE(moved.inheritsToChildProcesses());
  EXPECT_FALSE(profiler.inheritsToChildProcesses());
}

TEST_F(CpuProfilerTest, EinvalForAnotherReasonIsDiagnosed) {
  // EINVAL is also how an old kernel answers inherit_thread, so one refusal does not tell the two
  // causes apart. Here the second attempt fails as well, and only then is the error reported.
  host.behaviour(0).openErrno = EINVAL;
  std::string error;
  SPECpuProfiler profiler = open(0, &error);
  EXPECT_FALSE(profiler.isReady());
  EXPECT_FALSE(profiler.inheritsToChildProcesses());
  EXPECT_EQ(host.openCalls(), 2) << "tried once more without inherit_thread, then gave up";
  EXPECT_EQ(error, describePerfEventOpenError(EINVAL));
}

TEST_F(CpuProfilerTest, RefusedRingMappingClosesDescriptor) {
  host.behaviour(0).ringMapFails = true;
  const int fdsBefore = simhost::countOpenFds();
  int fd;
  {
    std::string error;
    SPECpuProfiler profiler = open(0, &error);
    // The failed object keeps its descriptor until it is destroyed, so the number is read inside
    // the block, and the checks that it was closed come after the block.
    fd = profiler.fd();
    EXPECT_FALSE(profiler.isReady());
    EXPECT_EQ(error, "Failed to mmap perf buffer: " + std::string(std::strerror(EPERM)) +
                         " to fd " + std::to_string(fd) + "\n");
  }
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(simhost::countOpenFds(), fdsBefore);
}

TEST_F(CpuProfilerTest, RefusedAuxMappingReleasesRingAndDescriptor) {
  host.behaviour(2).auxMapFails = true;
  const int fdsBefore = simhost::countOpenFds();
  int fd;
  {
    std::string error;
    SPECpuProfiler profiler = open(2, &error);
    fd = profiler.fd();
    EXPECT_FALSE(profiler.isReady());
    // The system's text depends on how the refusal is reached; the frame around it does not.
    const std::string prefix = "Failed to mmap aux buffer: ";
    const std::string suffix = " to fd " + std::to_string(fd) + "\n";
    ASSERT_GT(error.size(), prefix.size() + suffix.size()) << error;
    EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix);
    // The first line break is also the last character, so the message is a single line.
    EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
    // The ring was mapped before the AUX area was refused and stays mapped as long as the object
    // lives. The destructor has to release it, which the count of 0 after the block proves.
    EXPECT_EQ(eventMappings(), 1);  // the ring
  }
  EXPECT_EQ(eventMappings(), 0);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(simhost::countOpenFds(), fdsBefore);
}

// Points the module's open and map seams elsewhere for one test, over the simulated host's.
class SeamOverride {
 public:
  // The current functions are saved in the initialiser list, before the body replaces them. A null
  // map leaves the mapping function as it is, so only the open is replaced.
  SeamOverride(PerfEventOpenFunction open, PerfEventMmapFunction map)
      : savedOpen_(perfEventOpen), savedMmap_(perfEventMmap) {
    perfEventOpen = open;
    if (map != nullptr) perfEventMmap = map;
  }
  // As a local of the test, the override ends before the fixture's host does, so the host's
  // functions are back in place when the host is destroyed.
  ~SeamOverride() {
    perfEventOpen = savedOpen_;
    perfEventMmap = savedMmap_;
  }
  // A copy would restore the saved functions a second time, possibly in the middle of a test that
  // still needs the replacement.
  SeamOverride(const SeamOverride&) = delete;
  SeamOverride& operator=(const SeamOverride&) = delete;

 private:
  PerfEventOpenFunction savedOpen_;
  PerfEventMmapFunction savedMmap_;
};

// The replacement opens are passed as plain function pointers, so their lambdas cannot capture
// anything; they hand the descriptor to the test through this variable.
int handedOutFd = -1;

// An open that returns a descriptor but leaves errno set counts as refused: the diagnosis is
// that errno's, and the descriptor is not leaked.
TEST_F(CpuProfilerTest, OpenReturningDescriptorWithErrnoIsRefused) {
  const SeamOverride seams(
      [](const perf_event_attr*, int, int, unsigned long) {
        handedOutFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Set after ::open has succeeded, so the caller gets a valid descriptor together with an
        // error number.
        errno = ENODEV;
        return handedOutFd;
      },
      nullptr);
  const int fdsBefore = simhost::countOpenFds();
  {
    std::string error;
    SPECpuProfiler profiler = open(0, &error);
    EXPECT_FALSE(profiler.isReady());
    EXPECT_EQ(profiler.metadataPage(), nullptr);
    EXPECT_EQ(error, "Event filter requires a feature not provided by your current hardware");
    // Makes sure the replacement ran and opened something. With -1 the check below that the
    // descriptor is closed would pass without proving anything.
    ASSERT_GE(handedOutFd, 0);
  }
  EXPECT_FALSE(isOpen(handedOutFd));
  EXPECT_EQ(simhost::countOpenFds(), fdsBefore);
}

// A descriptor that refuses F_SETFL (an O_PATH descriptor; its ring is an anonymous mapping)
// stops the set-up at the non-blocking step with the fcntl text.
TEST_F(CpuProfilerTest, RefusedFcntlIsReported) {
  const SeamOverride seams(
      [](const perf_event_attr*, int, int, unsigned long) {
        // An O_PATH descriptor answers F_SETFL with EBADF, which is the error expected below,
        // while F_GETFD still works on it, so isOpen can be used.
        handedOutFd = ::open("/", O_PATH | O_CLOEXEC);
        return handedOutFd;
      },
      [](void* address, size_t length, int protection, int, int, off_t) {
        // An O_PATH descriptor cannot be mapped, so the descriptor, flags and offset asked for are
        // ignored and zero-filled memory is returned. Without this the set-up would stop at the
        // ring and not reach the fcntl.
        return mmap(address, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      });
  const int fdsBefore = simhost::countOpenFds();
  {
    std::string error;
    SPECpuProfiler profiler = open(0, &error);
    ASSERT_GE(handedOutFd, 0) << std::strerror(errno);
    EXPECT_FALSE(profiler.isReady());
    EXPECT_NE(profiler.metadataPage(), nullptr) << "the ring was mapped before";
    EXPECT_EQ(error, "Failed to fcntl : " + std::string(std::strerror(EBADF)) + " fd " +
                         std::to_string(handedOutFd) + "\n");
  }
  EXPECT_FALSE(isOpen(handedOutFd));
  EXPECT_EQ(simhost::countOpenFds(), fdsBefore);
}

TEST_F(CpuProfilerTest, FailureWithoutErrorText) {
  host.behaviour(0).openErrno = EACCES;
  // The constructor and start both fail here with a null error pointer, so neither may write its
  // message without checking the pointer first.
  SPECpuProfiler profiler(0, 8, PerfConfig{}, 1, 3 * kPage, 16 * kPage, true, true, nullptr);
  EXPECT_FALSE(profiler.isReady());
  EXPECT_FALSE(profiler.start(nullptr));
}

TEST_F(CpuProfilerTest, StartResetsThenEnables) {
  std::string error;
  SPECpuProfiler profiler = open(0, &error);
  ASSERT_TRUE(profiler.isReady()) << error;
  ASSERT_TRUE(profiler.start(&error)) << error;
  const std::vector<std::pair<int, unsigned long>> expected = {
      {profiler.fd(), PERF_EVENT_IOC_RESET}, {profiler.fd(), PERF_EVENT_IOC_ENABLE}};
  // Comparing the whole list checks the order, that both calls went to this descriptor, and that
  // opening issued no ioctl of its own. The reset comes first so that counting starts from zero.
  EXPECT_EQ(host.ioctls(), expected);
}

TEST_F(CpuProfilerTest, StartOfFailedObjectIssuesNoIoctl) {
  host.behaviour(0).openErrno = ENODEV;
  std::string error;
  SPECpuProfiler profiler = open(0, &error);
  EXPECT_FALSE(profiler.start(&error));
  // The text from the refused open is replaced by the one from start, not extended.
  EXPECT_EQ(error, "Unable to start SPE monitoring SPE failed initialisation");
  EXPECT_TRUE(host.ioctls().empty());
}

// One refused ioctl of start: reset selects which of the two fails, and ioctls is the number of
// calls the host then records, the refused one included.
struct IoctlFailureCase {
  const char* name;
  bool reset;
  int error;
  const char* prefix;
  std::size_t ioctls;
};

// Test names show the case, not its bytes.
void PrintTo(const IoctlFailureCase& c, std::ostream* out) { *out << c.name; }

const IoctlFailureCase kIoctlFailures[] = {
    {"Reset", true, EIO, "Failed to ioctl (reset): ", 1},
    {"Enable", false, EINVAL, "Failed to ioctl (enable): ", 2},
};

class CpuStartFailureTest : public CpuProfilerTest,
                            public ::testing::WithParamInterface<IoctlFailureCase> {};

TEST_P(CpuStartFailureTest, RefusedIoctlIsReported) {
  const IoctlFailureCase& c = GetParam();
  (c.reset ? host.behaviour(0).resetErrno : host.behaviour(0).enableErrno) = c.error;
  std::string error;
  SPECpuProfiler profiler = open(0, &error);
  ASSERT_TRUE(profiler.isReady()) << error;
  EXPECT_FALSE(profiler.start(&error));
  EXPECT_EQ(error, c.prefix + std::string(std::strerror(c.error)) + " fd " +
                       std::to_string(profiler.fd()) + "\n");
  // A refused reset leaves one call, because start stops before the enable; a refused enable
  // leaves two.
  EXPECT_EQ(host.ioctls().size(), c.ioctls);
}

INSTANTIATE_TEST_SUITE_P(Ioctls, CpuStartFailureTest, ::testing::ValuesIn(kIoctlFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuProfilerTest, MoveLeavesSourceEmptyAndReleasesOnce) {
  std::string error;
  SPECpuProfiler source = open(3, &error);
  ASSERT_TRUE(source.isReady()) << error;
  const int fd = source.fd();
  perf_event_mmap_page* metadata = source.metadataPage();

  SPECpuProfiler moved(std::move(source));
  EXPECT_TRUE(moved.isReady());
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(moved.metadataPage(), metadata);
  EXPECT_FALSE(source.isReady());
  EXPECT_EQ(source.fd(), -1);
  EXPECT_EQ(source.metadataPage(), nullptr);
  // An emptied object must refuse to start instead of issuing ioctls on descriptor -1.
  EXPECT_FALSE(source.start(&error));

  SPECpuProfiler assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.fd(), fd);
  EXPECT_EQ(moved.fd(), -1);
  { SPECpuProfiler emptied(std::move(moved)); }
  // An object built from the emptied one has just been destroyed. The ring and the AUX area are
  // still mapped and the descriptor is still open, so destroying an empty object releases nothing.
  EXPECT_EQ(eventMappings(), 2);
  EXPECT_TRUE(isOpen(fd));

  // Assigning an empty object must release what assigned held by the end of the statement; the
  // checks run while assigned is still alive.
  assigned = SPECpuProfiler();
  EXPECT_EQ(eventMappings(), 0);
  EXPECT_FALSE(isOpen(fd));
}

}  // namespace
}  // namespace vespora
