// Figures through the real kernel, against the stand-in SPE unit of the arm64 test machine:
//  - how long each CPU's event stays disabled per poll (from the PERF_EVENT_IOC_DISABLE request
//    to the return of the PERF_EVENT_IOC_ENABLE one, timed at the module's ioctl seam), with 1
//    and with 64 threads of the process inheriting the events, as a share of the default 100 ms
//    polling period;
//  - one CPU's processing (disable, drain, copy, enable, decode, count) against copying,
//    decoding and counting the same bytes alone.
// The machine is emulated: only shares and ratios mean anything.
// Usage (in the machine, the unit loaded): standin_figures [POLLS]
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spe-record-parser/spebuffer.h"
#include "spe-record-parser/spebufferiterator.h"
#include "spe-record-parser/speminimalrecord.h"
#include "spe/perfevent.h"
#include "spe/speaddresscounts.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/spe-standin/spe_standin_uapi.h"

namespace {

using namespace vespora;

double nowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// The disabled window of each descriptor, from the disable request to the enable's return.
std::map<int, double> disabledSince;
std::vector<double> windows;

int timedIoctl(int fd, unsigned long request, unsigned long arg) {
  if (request == PERF_EVENT_IOC_DISABLE) disabledSince[fd] = nowUs();
  const int result = perfEventIoctlSyscall(fd, request, arg);
  if (request == PERF_EVENT_IOC_ENABLE) {
    const auto it = disabledSince.find(fd);
    if (it != disabledSince.end()) {
      windows.push_back(nowUs() - it->second);
      disabledSince.erase(it);
    }
  }
  return result;
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::abort();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The module's decode-and-count loop over bytes already gathered, into seven fresh maps.
double decodeAndCountUs(const uint8_t* data, std::size_t length) {
  std::vector<uint8_t> copy(length);
  SPEAddressCounts counts[7];
  const double begin = nowUs();
  std::copy(data, data + length, copy.begin());
  const SPEBufferIterator<SPEMinimalRecord> end;
  for (SPEBufferIterator<SPEMinimalRecord> it(copy.data(), copy.data() + length); it != end; ++it) {
    if (!it->hasIssuedInstruction()) continue;
    const uint64_t address = instructionVirtualAddress(it->getIssuedInstruction());
    const SPEEvents events = it->getEvents();
    counts[0].countSample(address);
    const unsigned bits[] = {SPEEvents::kTlbWalk, SPEEvents::kLlcMiss, SPEEvents::kMispredict,
                             SPEEvents::kL1dRefill, SPEEvents::kSvePartial, SPEEvents::kSveEmpty};
    for (int i = 0; i < 6; ++i) {
      if (events.test(bits[i])) counts[i + 1].countSample(address);
    }
  }
  return nowUs() - begin;
}

void measure(int device, int threads, int polls, bool print = true) {
  setenv("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "16", 1);
  setenv("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "", 1);
  setenv("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", "3600000", 1);
  std::string error;
  SPEProfiler profiler(false, false, false, "", currentThreadId(), &error);
  if (!profiler.isInitialised() || !profiler.start(&error)) {
    std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
    std::exit(1);
  }
  // Threads created after start inherit every CPU's event; they wait until the end.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::vector<std::thread> waiting;
  for (int i = 1; i < threads; ++i) {
    waiting.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return finished; });
    });
  }
  std::vector<double> processUs, decodeUs;
  windows.clear();
  SPECpuProfiler& second = const_cast<SPECpuProfiler&>(profiler.getCpuProfilers()[1]);
  for (int poll = 0; poll < polls; ++poll) {
    // About 7 KiB of records on each CPU, then one CPU processed by itself and timed.
    pin(0);
    (void)ioctl(device, SPE_STANDIN_IOC_WRITE, 400);
    pin(1);
    (void)ioctl(device, SPE_STANDIN_IOC_WRITE, 400);
    pin(0);
    const double begin = nowUs();
    profiler.processCpu(second);
    processUs.push_back(nowUs() - begin);
    const SPEBuffer* gathered = profiler.getSpeBuffer();
    decodeUs.push_back(decodeAndCountUs(gathered->data(), gathered->size()));
    profiler.processCpu(const_cast<SPECpuProfiler&>(profiler.getCpuProfilers()[0]));
  }
  profiler.stop();
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  done.notify_all();
  for (std::thread& t : waiting) t.join();
  if (!print) return;
  const double window = median(windows);
  std::printf("| %d | %.1f µs | %.4f %% | %.0f µs | %.0f µs | %.2f |\n", threads, window,
              window / 100000.0 * 100.0, median(processUs), median(decodeUs),
              median(processUs) / median(decodeUs));
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::atoi(argv[1]) : 50;
  const int device = open("/dev/spe_standin", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    std::perror("/dev/spe_standin");
    return 1;
  }
  perfEventIoctl = &timedIoctl;
  // A first pass warms the pool and the caches, which would otherwise favour the second case.
  measure(device, 1, polls, false);
  std::printf("| threads | disabled per CPU and poll (median) | share of 100 ms | one CPU's "
              "processing | decode-and-count | ratio |\n|---|---|---|---|---|---|\n");
  measure(device, 1, polls);
  measure(device, 64, polls);
  return 0;
}
