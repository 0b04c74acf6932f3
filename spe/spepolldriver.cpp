#include "spe/spepolldriver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "spe/perfevent.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"

namespace vespora {
namespace {

// How long the thread waits for a signal before it looks at its exit request again.
constexpr long kExitRecheckNanoseconds = 50 * 1000 * 1000;
// The lowest real-time priority: ahead of every normal thread, behind any real-time work.
constexpr int kPollPriority = 1;

sigset_t profSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPROF);
  return set;
}

}  // namespace

SPEPollDriver::SPEPollDriver(bool debug) : debug_(debug) {
  // A new thread inherits the creator's mask: block SIGPROF around the creation so the thread
  // never has it unblocked, not even before its first instruction.
  const sigset_t set = profSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  thread_ = std::thread(&SPEPollDriver::run, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return started_; });
}

SPEPollDriver::~SPEPollDriver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_ = true;
    profiler_ = nullptr;
  }
  wake();
  thread_.join();
}

void SPEPollDriver::startPolling(SPEProfiler& profiler) {
  std::lock_guard<std::mutex> lock(mutex_);
  unwatchEvents();
  profiler_ = &profiler;
  watchEvents(profiler);
}

void SPEPollDriver::stopPolling() {
  std::unique_lock<std::mutex> lock(mutex_);
  profiler_ = nullptr;
  unwatchEvents();
  changed_.wait(lock, [this] { return !polling_; });
}

void SPEPollDriver::watchEvents(const SPEProfiler& profiler) {
  const f_owner_ex owner{F_OWNER_TID, threadId_};
  for (const SPECpuProfiler& cpu : profiler.getCpuProfilers()) {
    const int fd = cpu.fd();
    const int flags = perfEventFcntl(fd, F_GETFL, 0);
    // The owner and signal first: with O_ASYNC set the next wake-up is sent.
    if (flags < 0 || perfEventFcntl(fd, F_SETOWN_EX, reinterpret_cast<unsigned long>(&owner)) != 0 ||
        perfEventFcntl(fd, F_SETSIG, SIGPROF) != 0 ||
        perfEventFcntl(fd, F_SETFL, static_cast<unsigned long>(flags | O_ASYNC)) != 0) {
      continue;  // this event is polled by the timer only
    }
    watched_.push_back(fd);
  }
}

void SPEPollDriver::unwatchEvents() {
  for (const int fd : watched_) {
    const int flags = perfEventFcntl(fd, F_GETFL, 0);
    if (flags >= 0) (void)perfEventFcntl(fd, F_SETFL, static_cast<unsigned long>(flags & ~O_ASYNC));
  }
  watched_.clear();
}

bool SPEPollDriver::watches(int fd) const {
  for (const int watched : watched_) {
    if (watched == fd) return true;
  }
  return false;
}

uint64_t SPEPollDriver::pollCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return polls_;
}

bool SPEPollDriver::waitForPolls(uint64_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return polls_ >= count; });
}

void SPEPollDriver::wake() {
  sigval value;
  value.sival_ptr = this;
  (void)pthread_sigqueue(thread_.native_handle(), SIGPROF, value);
}

void SPEPollDriver::raisePriority(bool debug) {
  const int inherited = sched_getscheduler(0);
  if (inherited == SCHED_FIFO || inherited == SCHED_RR) {
    // Lowering it would put the poll behind the real-time threads it serves.
    realTime_ = true;
    sched_param param{};
    (void)sched_getparam(0, &param);
    if (debug) {
      printMessage(2, "%s: Poll thread %d keeps its inherited %s priority %d\n", samplerTag,
                   currentThreadId(), inherited == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR",
                   param.sched_priority);
    }
    return;
  }
  sched_param param{};
  param.sched_priority = kPollPriority;
  // Reset on fork: a child of this thread starts at normal priority.
  errno = 0;
  realTime_ = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
  const int refusal = errno;
  if (!debug) return;
  if (realTime_) {
    printMessage(2, "%s: Poll thread %d runs at SCHED_FIFO priority %d\n", samplerTag,
                 currentThreadId(), kPollPriority);
  } else {
    printMessage(2,
                 "%s: Poll thread %d runs at normal priority: SCHED_FIFO refused: %s (it needs "
                 "CAP_SYS_NICE or an RLIMIT_RTPRIO of at least %d); polls may come late while "
                 "the profiled threads keep every CPU busy\n",
                 samplerTag, currentThreadId(), std::strerror(refusal), kPollPriority);
  }
}

void SPEPollDriver::run() {
  const sigset_t set = profSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  raisePriority(debug_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threadId_ = currentThreadId();
    started_ = true;
  }
  changed_.notify_all();

  // The wait is bounded: a wake-up sent while a SIGPROF is already pending merges with it,
  // and the kernel may drop that pending signal if it belonged to a timer deleted meanwhile.
  const timespec recheck{0, kExitRecheckNanoseconds};
  for (;;) {
    siginfo_t info;
    const int signal = sigtimedwait(&set, &info, &recheck);
    SPEProfiler* profiler = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (exit_) return;
      if (signal < 0) continue;  // timed out or interrupted: wait again
      // Only the expiries of the polled profiler's timer and its events' wake-ups count; the
      // driver's own wake-ups and stray SIGPROFs (another timer, a kill) do not make a poll.
      const bool expiry = profiler_ != nullptr && info.si_code == SI_TIMER &&
                          info.si_value.sival_ptr == static_cast<void*>(profiler_->timerHandle());
      const bool eventWake = profiler_ != nullptr && info.si_code >= POLL_IN &&
                             info.si_code <= POLL_HUP && watches(info.si_fd);
      if (expiry || eventWake) {
        profiler = profiler_;
        polling_ = true;
      }
    }
    if (profiler == nullptr) continue;
    profiler->poll();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      polling_ = false;
      ++polls_;
    }
    changed_.notify_all();
  }
}

}  // namespace vespora
