// Threads of the profiled process that keep the CPUs busy while the free-running stand-in unit
// writes for whichever of them runs: on each CPU one thread that spins and, beside it, threads
// that sleep about a millisecond in a loop, so that every wake-up is a schedule-in there.
// Created after the session's start, they inherit its events.
#ifndef VESPORA_TESTS_STANDIN_CPULOAD_H
#define VESPORA_TESTS_STANDIN_CPULOAD_H

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace vespora {

class CpuLoad {
 public:
  CpuLoad(int cpus, int sleepersPerCpu);
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  ~CpuLoad() { stop(); }

  // Ends and joins every thread.
  void stop();
  // Wake-ups of the sleeping threads so far.
  unsigned long wakeUps() const { return wakeUps_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long> wakeUps_{0};
  std::vector<std::thread> threads_;
};

// One process per CPU, forked before the profiler's set-up so that it inherits no event, that
// spins on its CPU until destroyed: the profiled threads there then take turns with a thread
// of another process, so each of their schedule-ins starts their event again.
class SpinningProcesses {
 public:
  explicit SpinningProcesses(int cpus);
  SpinningProcesses(const SpinningProcesses&) = delete;
  SpinningProcesses& operator=(const SpinningProcesses&) = delete;
  // Kills and reaps every one.
  ~SpinningProcesses();
  size_t started() const { return pids_.size(); }

 private:
  std::vector<int> pids_;
};

}  // namespace vespora

#endif  // VESPORA_TESTS_STANDIN_CPULOAD_H
