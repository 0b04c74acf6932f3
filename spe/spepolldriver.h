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
// Between those, the thread looks at every CPU's metadata page each kLookIntervalMicroseconds
// (plain loads, no system call; SPEAuxWatch) and polls at once when a CPU's AUX area is at
// risk: the AUX area is mapped read-only, so the unit goes round it without waiting for the
// reader, and the kernel sends no wake-up for it. An idle profile moves no head, so it is
// polled by the timer only.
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

#include <linux/perf_event.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vespora {

class SPEProfiler;

// Tells from each CPU's aux_head alone when a poll must come before the timer's. In overwrite
// mode the driver ends the unit's output (and the kernel moves aux_head) at every half of the
// AUX area, at every schedule-out and at every disable; between two ends the unit writes at
// most up to the end of the half it is in (the baseline is the head just before the last
// poll). A CPU whose baseline lay in the first half of its half is at risk once its head has
// reached (within kPaddingSlackBytes) the end of that half: from there the unit may write the
// next half unseen, and the half after that would lap the oldest unread byte. A CPU whose
// baseline lay later in its half is at risk at the next half's end. A poll then leaves the
// unit at least a quarter of the area (half an area in the first case), less what it writes
// until the poll stops it, before it could overwrite anything unread; and between two polls
// every CPU's head goes at least a quarter of the area, however many CPUs there are.
class SPEAuxWatch {
 public:
  // What may lie between a head and the end of its half with no end of output seen there: the
  // driver pads up to the half's end when a record would not fit (a record is at most 2 KiB).
  static constexpr uint64_t kPaddingSlackBytes = 2048;

  // Watches the profiler's CPUs (their mappings must outlive the watching). A profiler whose
  // CPUs are watched already keeps its baselines; otherwise each baseline is the area's start,
  // where a started event begins writing.
  void watch(const SPEProfiler& profiler);
  void clear() { cpus_.clear(); }
  // Takes each CPU's head as the point from which the next poll reads: call it just before a
  // poll. A head read before the poll is never later than the one the poll stops the unit at,
  // so the rule errs towards polling early.
  void rebase();
  // One look at every CPU's head; true when some CPU is at risk.
  bool look();
  size_t size() const { return cpus_.size(); }

 private:
  struct Cpu {
    const perf_event_mmap_page* page = nullptr;
    uint64_t auxBytes = 0;
    uint64_t last = 0;   // head position at the previous look, 0 to auxBytes - 1
    uint64_t moved = 0;  // bytes the head went forward since the baseline
    uint64_t room = 0;   // how far it may go before the CPU is at risk
  };
  static uint64_t head(const Cpu& cpu);
  static void setBaseline(Cpu& cpu, uint64_t position);

  std::vector<Cpu> cpus_;
};

class SPEPollDriver {
 public:
  // Starts the polling thread with SIGPROF blocked from its first instruction and sets its
  // scheduling; with debug, says on standard error how it runs, and at each stopPolling how
  // many polls that stretch of polling made and how many of them came early.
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

  // How often the thread looks at the metadata pages while polling.
  static constexpr long kLookIntervalMicroseconds = 2000;

  // Polls done so far.
  uint64_t pollCount() const;
  // Of those, the polls a look made because an AUX area was at risk.
  uint64_t earlyPollCount() const;
  // Looks done so far, each with the early poll it made, if any.
  uint64_t lookCount() const;
  // Waits until at least count looks have been done or timeoutMs has passed; true on success.
  bool waitForLooks(uint64_t count, int timeoutMs) const;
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
  SPEAuxWatch auxWatch_;             // its CPUs' AUX heads, used on the thread only while polling
  bool polling_ = false;             // a look or a poll is in progress
  bool exit_ = false;
  bool started_ = false;
  uint64_t polls_ = 0;
  uint64_t earlyPolls_ = 0;
  uint64_t looks_ = 0;
  // At startPolling, for the debug line at stopPolling.
  uint64_t pollsAtStart_ = 0;
  uint64_t earlyPollsAtStart_ = 0;
};

}  // namespace vespora

#endif  // VESPORA_SPE_SPEPOLLDRIVER_H
