// The share of the records the stand-in SPE unit writes that a whole session counts, through
// the real kernel in the arm64 test machine: the unit runs free at 1, 4, 16, 64 and 256
// records per millisecond on every CPU, for one spinning thread per CPU alone and beside eight
// threads per CPU that sleep about a millisecond in a loop; the session has the sizes set-up
// chooses and is polled by its own timer (the default period) and the poll driver's early
// polls. The samples go round 4096 instruction addresses, as a program's hot code gives a
// sampling unit; at 256 per ms the sessions run again with an address of its own for every
// sample, the reader's worst case, as every sample then adds an entry to each map it is
// counted into. For each session: polls (early ones apart), the share of the session the polls took,
// the records the unit really wrote per millisecond and CPU, records written, overwritten before a poll, hidden behind a drop of the
// full ring, those the unit calls readable, those counted.
// The machine's tests run as root, whom the locked-memory limit does not bind (CAP_IPC_LOCK).
// Without a word the program runs three privilege cases, each in a child process that drops
// its rights before any thread exists: root (256 per ms only), without CAP_IPC_LOCK (every
// rate: set-up then chooses the sizes an ordinary user gets) and also without real-time
// priority (CAP_SYS_NICE dropped, RLIMIT_RTPRIO 0: the poll driver's thread runs at normal
// priority; 256 per ms only). With keep-cap-ipc-lock or normal-priority it runs that one case
// at every rate.
// Usage (in the machine, the unit loaded):
//   standin_yield [SECONDS] [RUNS] [keep-cap-ipc-lock] [normal-priority]
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spe/spepolldriver.h"
#include "spe/speprofiler.h"
#include "tests/spe-standin/spe_standin_uapi.h"
#include "tests/standin/cpuload.h"

namespace {

using namespace vespora;

struct Yield {
  uint64_t written = 0;
  uint64_t readable = 0;
  uint64_t counted = 0;
  uint64_t overwritten = 0;
  uint64_t hidden = 0;  // behind a PERF_RECORD_AUX the full ring dropped
  uint64_t unread = 0;  // not settled by the session's stop: the truth would be wrong
  uint64_t polls = 0;
  uint64_t earlyPolls = 0;
  double freeRunSeconds = 0;  // from the unit's start to its stop
  double processingShare = 0;  // the polls' time over the session's
  size_t cpus = 0;
  int ringPages = 0;
  int auxPages = 0;
  bool pollRealTime = false;  // the poll driver's thread got SCHED_FIFO
};

double secondsNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "standin_yield: %s\n", what.c_str());
  std::exit(1);
}

Yield session(int device, unsigned rate, unsigned text, int sleepersPerCpu, double seconds) {
  if (ioctl(device, SPE_STANDIN_IOC_RESET) != 0) fail("the unit still has areas mapped");
  if (ioctl(device, SPE_STANDIN_IOC_TEXT, text) != 0) fail("the unit refused the text size");
  Yield yield;
  {
    SPEPollDriver driver;
    std::string error;
    // Timed, so that the table shows how much of the session the polls took.
    SPEProfiler profiler(false, false, false, "", driver.threadId(), &error, true);
    if (!profiler.isInitialised() || !profiler.start(&error)) fail("set-up failed: " + error);
    driver.startPolling(profiler);
    yield.ringPages = profiler.getPerfBufferPages();
    yield.auxPages = profiler.getAuxBufferPages();
    yield.pollRealTime = driver.isRealTime();
    for (const SPECpuProfiler& c : profiler.getCpuProfilers()) {
      spe_standin_ring ring{};
      ring.address = reinterpret_cast<uintptr_t>(c.metadataPage());
      ring.pages = uint32_t(profiler.getPerfBufferPages());
      ring.cpu = c.cpu();
      if (ioctl(device, SPE_STANDIN_IOC_RING, &ring) != 0) fail("the unit could not see a ring");
    }
    yield.cpus = profiler.getCpuProfilers().size();
    const double begin = secondsNow();
    if (ioctl(device, SPE_STANDIN_IOC_FREE_RUN, rate) != 0) fail("the unit did not run free");
    {
      CpuLoad load(int(profiler.getCpuProfilers().size()), sleepersPerCpu);
      const timespec wait{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
      nanosleep(&wait, nullptr);
    }
    (void)ioctl(device, SPE_STANDIN_IOC_FREE_RUN, 0);
    yield.freeRunSeconds = secondsNow() - begin;
    driver.stopPolling();
    yield.polls = driver.pollCount();
    yield.earlyPolls = driver.earlyPollCount();
    profiler.stop();
    const timespec busy = profiler.getProcessingTime();
    const timespec runtime = profiler.profilingRuntime();
    const double runtimeNs = double(runtime.tv_sec) * 1e9 + double(runtime.tv_nsec);
    yield.processingShare =
        runtimeNs > 0 ? (double(busy.tv_sec) * 1e9 + double(busy.tv_nsec)) / runtimeNs : 0;
    for (const auto& [pc, n] : profiler.getIssuedMetric().addressCounts) yield.counted += n;
    // The unit went round the addresses it was given, or the rows would not say what they do.
    if (text != 0 && profiler.getIssuedMetric().addressCounts.size() > text) {
      fail("the unit wrote more instruction addresses than it was given");
    }
    std::vector<spe_standin_record> chunk(1 << 16);
    for (off_t at = 0;;) {
      const ssize_t got = pread(device, chunk.data(), chunk.size() * sizeof chunk[0], at);
      if (got <= 0) break;
      at += got;
      for (size_t i = 0; i < size_t(got) / sizeof chunk[0]; ++i) {
        ++yield.written;
        yield.readable += chunk[i].fate == SPE_STANDIN_READABLE;
        yield.overwritten += chunk[i].fate == SPE_STANDIN_OVERWRITTEN;
        yield.hidden += chunk[i].fate == SPE_STANDIN_HIDDEN;
        yield.unread += chunk[i].fate == SPE_STANDIN_UNREAD;
      }
    }
  }
  return yield;
}

// Clears a capability from the effective set, before any thread is created (threads take
// the creator's credentials).
void dropCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) fail("capget failed");
  data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
  if (syscall(SYS_capset, &header, data) != 0) fail("capset failed");
}

bool hasWord(int argc, char** argv, const char* word) {
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], word) == 0) return true;
  }
  return false;
}

double percent(uint64_t part, uint64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0; }

struct Privileges {
  const char* name;
  bool keepCapIpcLock;
  bool normalPriority;
};

// One privilege case at these rates, in this process: call it before any thread exists.
int runCase(const Privileges& privileges, const std::vector<unsigned>& rates, double seconds,
            int runs) {
  if (!privileges.keepCapIpcLock) dropCapability(CAP_IPC_LOCK);
  if (privileges.normalPriority) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) fail("setrlimit failed");
    dropCapability(CAP_SYS_NICE);
  }
  const int device = open("/dev/spe_standin", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    std::perror("/dev/spe_standin");
    return 1;
  }
  struct Load {
    const char* name;
    int sleepersPerCpu;
  };
  const Load loads[] = {{"one busy thread per CPU", 0},
                        {"8 threads per CPU sleeping 1 ms beside one spinner", 8}};
  // The hot code's size in instruction addresses; 0: one address per sample.
  constexpr unsigned kHotText = 4096;
  for (const Load& load : loads) {
    for (unsigned rate : rates) {
      // A 2 s session at 256 per ms on two CPUs would reach the unit's record limit (2^20).
      const double length = rate >= 256 && seconds > 1.5 ? 1.5 : seconds;
      for (unsigned text : {kHotText, 0u}) {
        if (text == 0 && rate < 256) continue;
        for (int run = 1; run <= runs; ++run) {
          const Yield y = session(device, rate, text, load.sleepersPerCpu, length);
          const double writtenRate =
              y.freeRunSeconds > 0 && y.cpus > 0
                  ? double(y.written) / (y.freeRunSeconds * 1000.0 * double(y.cpus))
                  : 0;
          const std::string addresses = text != 0 ? std::to_string(text) : "one per sample";
          std::printf("| %s | %s | %s | %u | %.0f | %d | %.2f | %d, %d | %s | %llu (%llu early) | "
                      "%.0f %% | %llu | %llu | %llu | %llu | %llu | %.1f %% | %.1f %% |%s\n",
                      privileges.name, load.name, addresses.c_str(), rate, writtenRate, run,
                      length, y.ringPages, y.auxPages, y.pollRealTime ? "SCHED_FIFO" : "normal",
                      (unsigned long long)y.polls, (unsigned long long)y.earlyPolls,
                      100.0 * y.processingShare, (unsigned long long)y.written,
                      (unsigned long long)y.overwritten, (unsigned long long)y.hidden,
                      (unsigned long long)y.readable, (unsigned long long)y.counted,
                      percent(y.counted, y.written), percent(y.counted, y.readable),
                      y.unread ? (" " + std::to_string(y.unread) + " left unread").c_str() : "");
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // The sizes and the polling period are the ones set-up chooses.
  unsetenv("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE");
  unsetenv("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE");
  unsetenv("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL");
  setenv("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "", 1);
  std::printf("| privileges | load | instruction addresses | records/ms/CPU asked | "
              "written/ms/CPU | run | seconds | ring, AUX pages | poll thread | polls | polling | "
              "written | overwritten | hidden | readable | counted | counted / written | "
              "counted / readable |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  const bool keep = hasWord(argc, argv, "keep-cap-ipc-lock");
  const bool normal = hasWord(argc, argv, "normal-priority");
  const std::vector<unsigned> everyRate = {1, 4, 16, 64, 256};
  if (keep || normal) {
    const Privileges one{keep ? (normal ? "root at normal priority" : "root")
                              : "without CAP_IPC_LOCK, normal priority",
                         keep, normal};
    return runCase(one, everyRate, seconds, runs);
  }
  const struct {
    Privileges privileges;
    std::vector<unsigned> rates;
  } cases[] = {
      {{"root", true, false}, {256}},
      {{"without CAP_IPC_LOCK", false, false}, everyRate},
      {{"also without real-time priority", false, true}, {256}},
  };
  int status = 0;
  for (const auto& c : cases) {
    const pid_t child = fork();
    if (child < 0) fail("fork failed");
    if (child == 0) _exit(runCase(c.privileges, c.rates, seconds, runs));
    int childStatus = 0;
    if (waitpid(child, &childStatus, 0) != child || !WIFEXITED(childStatus) ||
        WEXITSTATUS(childStatus) != 0) {
      status = 1;
    }
  }
  return status;
}
