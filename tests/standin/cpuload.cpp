/*
 * Loads CPUs 0 to cpus - 1 from inside the process with threads and from outside with forked
 * children. Each worker pins itself before looping; threads poll a shared flag, while children end
 * only by a signal.
 */
#include "tests/standin/cpuload.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vespora {
namespace {

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

// With 4 CPUs and 2 sleepers per CPU this starts 4 * (1 + 2) = 12 threads.
CpuLoad::CpuLoad(int cpus, int sleepersPerCpu) {
  for (int cpu = 0; cpu < cpus; ++cpu) {
    threads_.emplace_back([this, cpu] {
      pinTo(cpu);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    for (int i = 0; i < sleepersPerCpu; ++i) {
      threads_.emplace_back([this, cpu] {
        pinTo(cpu);
        const timespec millisecond{0, 1000 * 1000};
        while (!stop_.load(std::memory_order_relaxed)) {
          nanosleep(&millisecond, nullptr);
          wakeUps_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
}

void CpuLoad::stop() {
  stop_.store(true);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Emptying the list leaves the destructor's call nothing to join after an explicit stop.
  threads_.clear();
}

SpinningProcesses::SpinningProcesses(int cpus) {
  for (int cpu = 0; cpu < cpus; ++cpu) {
    const pid_t pid = fork();
    if (pid == 0) {
      pinTo(cpu);
      for (;;) {
      }
    }
    // A failed fork returns -1, which must stay out of the list: kill(-1, SIGKILL) would signal
    // every process it may.
    if (pid > 0) pids_.push_back(pid);
  }
}

SpinningProcesses::~SpinningProcesses() {
  for (int pid : pids_) (void)kill(pid, SIGKILL);
  for (int pid : pids_) (void)waitpid(pid, nullptr, 0);
}

}  // namespace vespora
