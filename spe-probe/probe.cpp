#include "spe-probe/probe.h"

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"

namespace vespora {

namespace {

// The suite's name, version and legal notice, shown at the head of the usage text.
constexpr char kProductName[] = "Tovrin Orvex";
constexpr char kProductVersion[] = "25.1.1";
constexpr char kLegalNotice[] = "Copyright (C) 2025 Tovrin Ltd. All rights reserved.";

void printUsage(const char* program) {
  std::printf("%s - %s\n", kProductName, kProductVersion);
  std::printf("%s\n\n", kLegalNotice);
  std::printf("Checks for whether SPE profiling is supported on the host system\n\n");
  std::printf("Usage: %s [OPTION...]\n\n", program);
  std::printf(
      "Options:\n"
      "  -d, --debug           Display detailed information intended for diagnostics and "
      "debugging\n"
      "  -h, --include-hv      Attempt to include hypervisor instructions\n"
      "  -k, --include-kernel  Attempt to include kernel instructions\n"
      "  -?, --help            Display this help and exit\n");
  std::printf("\n");
  std::fflush(stdout);
}

// One verdict line on standard error.
void printVerdict(const char* lead, const std::string& error) {
  std::fprintf(stderr, "%s%s\n", lead, error.c_str());
  std::fflush(stderr);
}

// The profiler's timer signals this thread with SIGPROF, whose default action ends the
// process, and start arms it before it starts the CPUs: with a short interval an expiry could
// end the check before its verdict. SIGPROF stays blocked from before set-up until the
// profiler and its timer are gone; an expiry still pending then is taken, so giving back the
// caller's mask delivers nothing.
class ProfSignalBlock {
 public:
  ProfSignalBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPROF);
    (void)pthread_sigmask(SIG_BLOCK, &set_, &saved_);
  }
  ~ProfSignalBlock() {
    if (!sigismember(&saved_, SIGPROF)) {
      const timespec noWait{0, 0};
      siginfo_t info;
      while (sigtimedwait(&set_, &info, &noWait) == SIGPROF) {
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  ProfSignalBlock(const ProfSignalBlock&) = delete;
  ProfSignalBlock& operator=(const ProfSignalBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t saved_;
};

}  // namespace

int runSpeProbe(int argc, char* argv[]) {
  // -h and -k are deliberately not short options: the parser rejects them, which shows the
  // usage text.
  static const option kOptions[] = {
      {"debug", no_argument, nullptr, 'd'},
      {"include-hv", no_argument, nullptr, 'h'},
      {"include-kernel", no_argument, nullptr, 'k'},
      {"help", no_argument, nullptr, '?'},
      {nullptr, 0, nullptr, 0},
  };
  bool debug = false;
  bool includeHv = false;
  bool includeKernel = false;
  bool helpRequested = false;

  // 0 makes the parser start afresh, so the flow can run more than once in a process.
  optind = 0;
  int value;
  while ((value = getopt_long(argc, argv, "d?", kOptions, nullptr)) != -1) {
    switch (value) {
      case 'd':
        debug = true;
        break;
      case 'h':
        includeHv = true;
        break;
      case 'k':
        includeKernel = true;
        break;
      default:
        helpRequested = true;
        break;
    }
  }
  if (helpRequested) {
    printUsage(argv[0]);
    return 0;
  }

  const ProfSignalBlock blockTimerSignal;  // outlives the profiler
  const std::string hwFilter;
  std::string error;
  // This thread receives the profiler's timer signal.
  const int threadId = currentThreadId();
  SPEProfiler profiler(!includeKernel, !includeHv, debug, hwFilter, threadId, &error, false,
                       CLOCK_MONOTONIC);
  if (!error.empty() || !profiler.isInitialised()) {
    printVerdict("SPE profiling could not be initialized: ", error);
    return 1;
  }
  // The verdict comes from the error text and the initialised flag, as after set-up.
  (void)profiler.start(&error);
  if (!error.empty() || !profiler.isInitialised()) {
    printVerdict("SPE profiling could not be started: ", error);
    return 1;
  }
  std::fputs("SPE profiling test successful!\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace vespora
