#include "spe/spepolldriver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "spe/perfevent.h"
#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"

namespace vespora {
namespace {

// How long the thread waits for a signal before it looks at its exit request again, while
// nothing is polled.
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

uint64_t SPEAuxWatch::head(const Cpu& cpu) {
  // The kernel stores aux_head after the PERF_RECORD_AUX of each end of output; the acquire
  // keeps this look from using a value older than one an earlier look of this thread saw.
  // Nothing here reads the area: the poll orders its own reads.
  return __atomic_load_n(&cpu.page->aux_head, __ATOMIC_ACQUIRE) % cpu.auxBytes;
}

void SPEAuxWatch::setBaseline(Cpu& cpu, uint64_t position) {
  const uint64_t half = cpu.auxBytes / 2;
  const uint64_t slack = kPaddingSlackBytes < half / 2 ? kPaddingSlackBytes : half / 2;
  // The half the unit writes in next: the one after, when the head stands within the slack of
  // its end, since the driver pads up to there first.
  const uint64_t halfStart = (position + slack) / half * half;
  const uint64_t halfEnd = halfStart + half;
  // Early in its half, the head is due at that half's end: from there the unit may write the
  // next half unseen, which leaves it at least half an area before the oldest unread byte.
  // Later in its half the head may go on to the next half's end, which still leaves a quarter
  // of the area; polling at the nearer end would let CPUs whose heads stood just before an end
  // make a poll each, so that the polls would grow with the CPUs.
  const bool early = position + slack - halfStart < half / 2;
  cpu.last = position;
  cpu.moved = 0;
  cpu.room = (early ? halfEnd : halfEnd + half) - slack - position;
}

void SPEAuxWatch::watch(const SPEProfiler& profiler) {
  const uint64_t auxBytes = uint64_t(profiler.getAuxBufferPages()) * uint64_t(profiler.getPageSize());
  std::vector<Cpu> cpus;
  for (const SPECpuProfiler& cpuProfiler : profiler.getCpuProfilers()) {
    Cpu cpu;
    cpu.page = cpuProfiler.metadataPage();
    cpu.auxBytes = auxBytes;
    if (cpu.page == nullptr || auxBytes < 2) continue;
    setBaseline(cpu, 0);
    cpus.push_back(cpu);
  }
  const bool same = cpus.size() == cpus_.size() &&
                    std::equal(cpus.begin(), cpus.end(), cpus_.begin(), [](const Cpu& a, const Cpu& b) {
                      return a.page == b.page && a.auxBytes == b.auxBytes;
                    });
  if (!same) cpus_.swap(cpus);
}

void SPEAuxWatch::rebase() {
  for (Cpu& cpu : cpus_) setBaseline(cpu, head(cpu));
}

bool SPEAuxWatch::look() {
  bool risk = false;
  for (Cpu& cpu : cpus_) {
    const uint64_t position = head(cpu);
    // Looks come far more often than the unit writes an area, so the head never went a whole
    // lap between two of them unseen.
    cpu.moved += (position + cpu.auxBytes - cpu.last) % cpu.auxBytes;
    cpu.last = position;
    risk = risk || cpu.moved >= cpu.room;
  }
  return risk;
}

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
  std::unique_lock<std::mutex> lock(mutex_);
  // The thread uses the AUX watch outside the lock while it looks or polls.
  changed_.wait(lock, [this] { return !polling_; });
  unwatchEvents();
  profiler_ = &profiler;
  watchEvents(profiler);
  auxWatch_.watch(profiler);
  pollsAtStart_ = polls_;
  earlyPollsAtStart_ = earlyPolls_;
  lock.unlock();
  // The thread may be in its long wait of an idle driver: the looks start now.
  wake();
}

void SPEPollDriver::stopPolling() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool wasPolling = profiler_ != nullptr;
  profiler_ = nullptr;
  unwatchEvents();
  changed_.wait(lock, [this] { return !polling_; });
  if (debug_ && wasPolling) {
    printMessage(2, "%s: Poll thread %d made %lu polls, %lu of them early for an AUX area at risk\n",
                 samplerTag, threadId_, (unsigned long)(polls_ - pollsAtStart_),
                 (unsigned long)(earlyPolls_ - earlyPollsAtStart_));
  }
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

uint64_t SPEPollDriver::earlyPollCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return earlyPolls_;
}

uint64_t SPEPollDriver::lookCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return looks_;
}

bool SPEPollDriver::waitForLooks(uint64_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return looks_ >= count; });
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
  const timespec lookInterval{0, kLookIntervalMicroseconds * 1000};
  bool looking = false;  // a profiler is polled: the thread then waits no longer than a look apart
  for (;;) {
    siginfo_t info;
    const int signal = sigtimedwait(&set, &info, looking ? &lookInterval : &recheck);
    SPEProfiler* profiler = nullptr;
    bool due = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (exit_) return;
      looking = profiler_ != nullptr;
      // Only the expiries of the polled profiler's timer and its events' wake-ups make a poll
      // by themselves; the driver's own wake-ups and stray SIGPROFs (another timer, a kill)
      // only bring the next look forward.
      const bool expiry = signal >= 0 && profiler_ != nullptr && info.si_code == SI_TIMER &&
                          info.si_value.sival_ptr == static_cast<void*>(profiler_->timerHandle());
      const bool eventWake = signal >= 0 && profiler_ != nullptr && info.si_code >= POLL_IN &&
                             info.si_code <= POLL_HUP && watches(info.si_fd);
      due = expiry || eventWake;
      if (profiler_ != nullptr) {
        profiler = profiler_;
        polling_ = true;
      }
    }
    if (profiler == nullptr) continue;
    const bool looked = !due;
    const bool early = looked && auxWatch_.look();
    if (due || early) {
      auxWatch_.rebase();
      profiler->poll();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      polling_ = false;
      polls_ += due || early;
      earlyPolls_ += early;
      looks_ += looked;
    }
    changed_.notify_all();
  }
}

}  // namespace vespora
