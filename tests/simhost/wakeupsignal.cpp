#include "tests/simhost/wakeupsignal.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vespora::simhost {

WakeupSignals::WakeupSignals() {
  // The thread takes no signal: an owner of process scope must get it on one of its own.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread(&WakeupSignals::run, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

WakeupSignals::~WakeupSignals() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WakeupSignals::wake(int fd) {
  // Without O_ASYNC the kernel's list of descriptors to signal is empty; the owner as it
  // stands now, read where the module set it.
  if (!isAsync(fd)) return;
  Target target;
  if (fcntl(fd, F_GETOWN_EX, &target.owner) != 0 || target.owner.pid == 0) return;
  target.signal = fcntl(fd, F_GETSIG);
  if (target.signal < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[fd] = target;
  }
  changed_.notify_all();
}

void WakeupSignals::setAsync(int fd, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on) {
    async_.insert(fd);
  } else {
    async_.erase(fd);
  }
}

bool WakeupSignals::isAsync(int fd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return async_.count(fd) != 0;
}

unsigned long WakeupSignals::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void WakeupSignals::run() {
  // From here on this thread's descriptor numbers are its own: the pipe it places at an
  // event's number leaves the process's descriptor there alone. It keeps none of the
  // process's descriptors open.
  if (unshare(CLONE_FILES) != 0) return;
  if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    for (int fd = 0; fd < 1024; ++fd) (void)close(fd);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return exit_ || !pending_.empty(); });
    if (exit_) return;
    std::map<int, Target> due;
    due.swap(pending_);
    // Sent and counted under the lock: a thread the signal wakes may read the count at once.
    for (const auto& [fd, target] : due) {
      if (send(fd, target)) ++sent_;
    }
  }
}

// A pipe whose read end stands at fd signals its owner on every write, with POLL_IN and fd in
// si_fd (and F_SETSIG 0 makes it a plain SIGIO), as kill_fasync does for a perf event.
bool WakeupSignals::send(int fd, const Target& target) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // The write end must not stand at fd itself.
  int writeEnd = ends[1];
  if (writeEnd == fd) {
    writeEnd = fcntl(ends[1], F_DUPFD_CLOEXEC, fd + 1);
    (void)close(ends[1]);
  }
  if (ends[0] != fd) {
    if (dup2(ends[0], fd) < 0) fd = -1;
    (void)close(ends[0]);
  }
  bool sent = false;
  if (fd >= 0 && writeEnd >= 0 && fcntl(fd, F_SETOWN_EX, &target.owner) == 0 &&
      fcntl(fd, F_SETSIG, target.signal) == 0 && fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC) == 0) {
    const char byte = 1;
    sent = write(writeEnd, &byte, 1) == 1;
  }
  // The read end goes first: closing the last writer while a reader is still registered
  // would signal the owner a second time.
  if (fd >= 0) (void)close(fd);
  if (writeEnd >= 0) (void)close(writeEnd);
  return sent;
}

}  // namespace vespora::simhost
