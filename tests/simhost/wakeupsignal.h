// The simulated host's O_ASYNC signals: when the kernel would wake an event's readers, the
// owner and signal the module set on the event's descriptor (F_SETOWN_EX, F_SETSIG, O_ASYNC)
// receive the signal the kernel sends. The owner and signal land on the memfd that stands for
// the event and are read back from it; O_ASYNC does not stick there (a memfd has no fasync),
// so the host tells it through setAsync. The signal is made by the kernel itself: a thread
// with a private
// descriptor table puts a pipe at the event's descriptor number, gives it the same owner and
// signal, and writes a byte, so the signal carries POLL_IN, the band and the event's number in
// si_fd exactly as a perf event's would. (A signal with POLL_IN cannot be queued from user
// space to another thread.)
#pragma once

#include <fcntl.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vespora::simhost {

class WakeupSignals {
 public:
  WakeupSignals();
  ~WakeupSignals();
  WakeupSignals(const WakeupSignals&) = delete;
  WakeupSignals& operator=(const WakeupSignals&) = delete;

  // The kernel wakes the readers of the event with this descriptor (in the process's table):
  // with O_ASYNC set on it, its owner gets the signal soon after. Wake-ups of one descriptor
  // that come before the signal went out make one signal, as the kernel's deferred wake-up does.
  void wake(int fd);
  // O_ASYNC as the module set it on the event's descriptor (a new event starts without).
  void setAsync(int fd, bool on);
  bool isAsync(int fd) const;
  // Signals sent so far.
  unsigned long sent() const;

 private:
  struct Target {
    f_owner_ex owner{};
    int signal = 0;
  };
  void run();
  // True when the owner was signalled.
  static bool send(int fd, const Target& target);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Target> pending_;
  std::set<int> async_;
  unsigned long sent_ = 0;
  bool exit_ = false;
  std::thread thread_;
};

}  // namespace vespora::simhost
