#include "spe/spepolldriver.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"

namespace vespora {
namespace {

sigset_t profSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPROF);
  return set;
}

}  // namespace

SPEPollDriver::SPEPollDriver() {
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
  profiler_ = &profiler;
}

void SPEPollDriver::stopPolling() {
  std::unique_lock<std::mutex> lock(mutex_);
  profiler_ = nullptr;
  changed_.wait(lock, [this] { return !polling_; });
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

void SPEPollDriver::run() {
  const sigset_t set = profSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threadId_ = currentThreadId();
    started_ = true;
  }
  changed_.notify_all();

  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&set, &info) < 0) continue;  // EINTR: wait again
    SPEProfiler* profiler = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (exit_) return;
      // Only the expiries of the polled profiler's timer count; wake-ups and stray SIGPROFs
      // (another timer, a kill) do not make a poll.
      if (profiler_ != nullptr && info.si_code == SI_TIMER &&
          info.si_value.sival_ptr == static_cast<void*>(profiler_->timerHandle())) {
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
