// Drives a profiler's periodic processing: a dedicated thread keeps SIGPROF blocked, waits for
// the polling timer's signals synchronously and calls poll once per signal that carries the
// profiler's timer. No asynchronous signal handler is involved, so poll runs as ordinary code
// on one thread, never concurrently with itself or with the owner's stop and reports.
//
// The thread runs at SCHED_FIFO priority 1 where the process may use it (CAP_SYS_NICE, or an
// RLIMIT_RTPRIO of at least 1): the profiled threads often keep every CPU busy, and a poll
// thread of normal priority then waits on the run queue for much of each period while the
// buffers fill. Priority 1 puts it ahead of every normal thread and behind any real-time work
// of the program; a thread that inherits a real-time policy keeps it. Where the process may
// not, the thread stays at normal priority; isRealTime() and, with debug, a line on standard
// error say which.
//
// Besides the timer, the kernel's wake-ups of the profiler's events make a poll at once: while
// polling, each event descriptor signals the thread (SIGPROF with POLL_IN, F_SETSIG and
// F_SETOWN_EX on the descriptor) when its ring passes its watermark (half the data area) and
// when the unit lost data and the kernel turned the event off. The poll then reads the ring
// before it overflows and lets a turned-off event run again, instead of a period later.
// Kernels before the ring buffer raised O_ASYNC signals on these wake-ups (6.1 among them)
// send none for an SPE event; there the timer alone makes the polls.
// Coalesced expiries need nothing more: each poll takes every region still intact.
//
//   SPEPollDriver driver;
//   SPEProfiler profiler(..., driver.threadId(), &error);   // the timer signals that thread
//   profiler.start(&error);
//   driver.startPolling(profiler);   // after start: start writes what poll reads
//   ...
//   driver.stopPolling();   // from here on no poll runs
//   profiler.stop();
//   profiler.printReport();
#ifndef VESPORA_SPE_SPEPOLLDRIVER_H
#define VESPORA_SPE_SPEPOLLDRIVER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vespora {

class SPEProfiler;

class SPEPollDriver {
 public:
  // Starts the polling thread with SIGPROF blocked from its first instruction and sets its
  // scheduling; with debug, says on standard error how it runs.
  explicit SPEPollDriver(bool debug = false);
  SPEPollDriver(const SPEPollDriver&) = delete;
  SPEPollDriver& operator=(const SPEPollDriver&) = delete;
  // Stops polling and ends the thread. The profiler's timer should be disarmed (stop) before:
  // signals aimed at the thread after it ended are dropped by the kernel.
  ~SPEPollDriver();

  // Kernel thread id of the polling thread: the signalThreadId for the profiler's set-up.
  int threadId() const { return threadId_; }
  // Whether the thread runs under a real-time policy (SCHED_FIFO or SCHED_RR).
  bool isRealTime() const { return realTime_; }

  // From now on, each SIGPROF carrying profiler.timerHandle(), and each wake-up of one of the
  // profiler's event descriptors, makes the thread call poll.
  // Call it after the profiler's start has returned: start resets the timing state that poll
  // updates, and the mutex taken here orders those writes before every poll. An expiry that
  // arrives earlier is dropped.
  void startPolling(SPEProfiler& profiler);
  // Stops polling and waits for a poll in progress to finish. After it returns no poll runs
  // and everything poll wrote is visible to the caller; the descriptors no longer signal the
  // thread. Call it before the profiler stops or goes.
  void stopPolling();

  // Polls done so far.
  uint64_t pollCount() const;
  // Waits until at least count polls have been done or timeoutMs has passed; true on success.
  bool waitForPolls(uint64_t count, int timeoutMs) const;

 private:
  void run();
  // Gives the calling (polling) thread SCHED_FIFO priority 1 where allowed; sets realTime_.
  void raisePriority(bool debug);
  // Wakes the thread from its signal wait with a SIGPROF that carries this driver.
  void wake();
  // Has the profiler's event descriptors signal the thread on their wake-ups, and stops it.
  void watchEvents(const SPEProfiler& profiler);
  void unwatchEvents();
  bool watches(int fd) const;

  std::thread thread_;
  int threadId_ = -1;
  bool debug_ = false;
  bool realTime_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SPEProfiler* profiler_ = nullptr;  // polled while non-null
  std::vector<int> watched_;         // its descriptors that signal the thread
  bool polling_ = false;             // a poll is in progress
  bool exit_ = false;
  bool started_ = false;
  uint64_t polls_ = 0;
};

}  // namespace vespora

#endif  // VESPORA_SPE_SPEPOLLDRIVER_H
