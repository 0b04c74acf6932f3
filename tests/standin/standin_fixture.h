// The fixture the stand-in unit's session tests share: the unit's device, the profiler's
// set-up and start on the real sysfs, pinning, writes on both CPUs and the unit's truth.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "tests/simhost/simhost.h"
#include "tests/spe-standin/spe_standin_uapi.h"

namespace vespora {
namespace standin {

constexpr char kDevice[] = "/dev/spe_standin";
constexpr int kAuxPages = 4;  // 16 KiB: a few hundred records reach a limit, a few thousand lap it

class StandinFixture : public ::testing::Test {
 protected:
  // twoCpus: why the cases need two CPUs, said when there are fewer.
  explicit StandinFixture(const char* twoCpus) : twoCpus_(twoCpus) {}

  void SetUp() override {
    device_ = open(kDevice, O_RDWR | O_CLOEXEC);
    if (device_ < 0) {
      // The arm64 machine loads the unit before it runs these cases: missing there is a fault.
      if (std::getenv("VESPORA_SPE_STANDIN_REQUIRED") != nullptr) {
        FAIL() << "the stand-in SPE unit is not loaded: " << kDevice << ": " << std::strerror(errno);
      }
      GTEST_SKIP() << "no stand-in SPE unit here (" << kDevice
                   << "): it is loaded only in the arm64 test machine";
    }
    ASSERT_EQ(ioctl(device_, SPE_STANDIN_IOC_RESET), 0) << "an earlier session left areas mapped";
    cpus_ = int(sysconf(_SC_NPROCESSORS_ONLN));
    ASSERT_GE(cpus_, 2) << twoCpus_;
    ASSERT_EQ(sched_getaffinity(0, sizeof original_, &original_), 0);
  }

  void TearDown() override {
    if (device_ >= 0) (void)ioctl(device_, SPE_STANDIN_IOC_FREE_RUN, 0);
    profiler_.reset();
    if (device_ >= 0) {
      (void)sched_setaffinity(0, sizeof original_, &original_);
      close(device_);
    }
  }

  // Set-up and start on the real sysfs; polls are by hand (the timer's period is an hour).
  // signalThread and intervalMs: for polls by the real timer.
  void startSession(int signalThread = currentThreadId(), const char* intervalMs = "3600000") {
    env_.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", std::to_string(kAuxPages));
    env_.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
    env_.set("ORVEX_SAMPLER_SPE_PROCESSING_INTERVAL", intervalMs);
    std::string error;
    profiler_ = std::make_unique<SPEProfiler>(false, false, false, "", signalThread, &error);
    ASSERT_TRUE(profiler_->isInitialised()) << error;
    ASSERT_EQ(profiler_->getCpuCount(), size_t(cpus_));
    ASSERT_TRUE(profiler_->start(&error)) << error;
  }

  void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    ASSERT_EQ(sched_getcpu(), cpu);
  }

  // Two threads, one on each CPU, take turns of a few records each, round after round, with a
  // poll after each round: the two CPUs' regions interleave, and every record stays readable.
  void writeOnBothCpus(int rounds, int turns, int recordsPerTurn) {
    std::atomic<int> turn{0}, round{-1}, finished{0};
    auto writer = [&](int cpu) {
      pin(cpu);
      for (int r = 0; r < rounds; ++r) {
        while (round.load() < r) sched_yield();
        for (int i = 0; i < turns; ++i) {
          // Each thread has its own CPU, so the spin keeps its region open.
          while (turn.load() % 2 != cpu) {
          }
          EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_WRITE, recordsPerTurn), recordsPerTurn);
          turn.fetch_add(1);
        }
        finished.fetch_add(1);
      }
    };
    std::thread first(writer, 0), second(writer, 1);
    for (int r = 0; r < rounds; ++r) {
      round.store(r);
      while (finished.load() < 2 * (r + 1)) {
        const timespec wait{0, 200 * 1000};
        nanosleep(&wait, nullptr);
      }
      profiler_->poll();
    }
    first.join();
    second.join();
  }

  // Every record the unit wrote since its reset, with the fate it gave each.
  std::vector<spe_standin_record> truth() const {
    constexpr size_t kChunk = 1 << 16;
    std::vector<spe_standin_record> records;
    for (;;) {
      const size_t have = records.size();
      records.resize(have + kChunk);
      const ssize_t got = pread(device_, records.data() + have, kChunk * sizeof records[0],
                                off_t(have * sizeof records[0]));
      EXPECT_GE(got, 0);
      records.resize(have + (got > 0 ? size_t(got) / sizeof records[0] : 0));
      if (got <= 0 || size_t(got) < kChunk * sizeof records[0]) return records;
    }
  }

  spe_standin_counts unitCounts() const {
    spe_standin_counts counts{};
    EXPECT_EQ(ioctl(device_, SPE_STANDIN_IOC_COUNTS, &counts), 0);
    return counts;
  }

  int device_ = -1;
  int cpus_ = 0;
  cpu_set_t original_{};
  simhost::ScopedEnvironment env_;
  simhost::ScopedSignalIgnore ignoreTimer_{SIGPROF};
  std::unique_ptr<SPEProfiler> profiler_;

 private:
  const char* twoCpus_;
};

}  // namespace standin
}  // namespace vespora
