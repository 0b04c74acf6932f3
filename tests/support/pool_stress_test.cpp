// The pool under a timer signal whose handler interrupts pool calls on the same thread,
// with a second thread doing the same; every block's content must survive. A second round
// draws mostly large blocks under 1 MiB, which all share list 16 and its search for a fit.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "spe/support/pool.h"

namespace vespora {
namespace {

constexpr int kSignal = SIGUSR2;
constexpr long kTimerNanoseconds = 200 * 1000;
// The loop runs at least this often and until the handler has run often enough, but never
// past the cap, so the test ends whatever the machine's speed.
constexpr long kMinIterations = 50000;
constexpr long kMinHandlerRuns = 200;
constexpr long kMaxIterations = 20000000;
// The large round moves up to 1 MiB per allocation, and every pop that finds list 16 busy
// maps a fresh block that the pool keeps. It stops far sooner, also after a bounded number of
// handler runs: where signals arrive mostly inside the pool's atomic operations (under
// ThreadSanitizer, which delivers them there), nearly every handler run finds the list busy.
constexpr long kLargeMinIterations = 10000;
constexpr long kLargeMaxIterations = 100000;
constexpr long kLargeMaxHandlerRuns = 2000;

std::atomic<long> gCorruptions{0};

struct Block {
  uint8_t* data = nullptr;
  size_t size = 0;
  uint8_t seed = 0;
};

uint32_t nextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Every byte of the first and last 4 KiB, and one byte in each 4 KiB between: enough to
// catch a block handed out twice, and cheap for large blocks.
constexpr size_t kWholeEdge = 4096;
template <typename Visit>
bool forSampledBytes(const Block& block, Visit visit) {
  for (size_t i = 0; i < block.size; ++i) {
    if (i == kWholeEdge && block.size > 2 * kWholeEdge) {
      for (; i < block.size - kWholeEdge; i += kWholeEdge) {
        if (!visit(i)) return false;
      }
      i = block.size - kWholeEdge;
    }
    if (!visit(i)) return false;
  }
  return true;
}

void fill(Block& block) {
  forSampledBytes(block, [&](size_t i) {
    block.data[i] = static_cast<uint8_t>(block.seed + i);
    return true;
  });
}

bool intact(const Block& block) {
  return forSampledBytes(
      block, [&](size_t i) { return block.data[i] == static_cast<uint8_t>(block.seed + i); });
}

// Checks and frees a live block.
void retire(Block& block) {
  if (block.data == nullptr) return;
  if (!intact(block)) gCorruptions.fetch_add(1, std::memory_order_relaxed);
  poolFree(block.data);
  block = Block{};
}

// Mostly small blocks of many classes, now and then one of a large class or a large block;
// or, in the large round, three in four a large block under 1 MiB.
std::atomic<bool> gLargeRound{false};
constexpr uint32_t kSmallestLarge = 524273;
constexpr uint32_t kLargestKept = 1040000;

size_t pickSize(uint32_t& random, uint32_t largest) {
  const uint32_t r = nextRandom(random);
  if (gLargeRound.load(std::memory_order_relaxed) && r % 4 != 0) {
    return kSmallestLarge + r % (kLargestKept - kSmallestLarge);
  }
  return r % 256 == 0 ? 1 + r % largest : r % 700;
}

// Handler state belongs to its thread; the handler never nests (its signal is masked).
struct HandlerState {
  Block blocks[8];
  unsigned next = 0;
  uint32_t random = 0x9e3779b9u;
};
thread_local HandlerState tHandler;
thread_local std::atomic<long> tHandlerRuns{0};

void onTimer(int) {
  HandlerState& state = tHandler;
  Block& block = state.blocks[state.next++ % 8];
  retire(block);
  block.size = pickSize(state.random, 70000);
  block.seed = static_cast<uint8_t>(state.next);
  block.data = static_cast<uint8_t*>(state.next % 3 == 0 ? poolCalloc(1, block.size)
                                                         : poolMalloc(block.size));
  fill(block);
  tHandlerRuns.fetch_add(1, std::memory_order_relaxed);
}

// Allocates, checks, reallocates and frees in a loop while its own timer interrupts it.
long churn(uint32_t seed) {
  timer_t timer;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = kSignal;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return -1;
  itimerspec period{{0, kTimerNanoseconds}, {0, kTimerNanoseconds}};
  timer_settime(timer, 0, &period, nullptr);

  Block live[64];
  uint32_t random = seed;
  const bool large = gLargeRound.load(std::memory_order_relaxed);
  const long minIterations = large ? kLargeMinIterations : kMinIterations;
  const long maxIterations = large ? kLargeMaxIterations : kMaxIterations;
  for (long i = 0; i < maxIterations; ++i) {
    const long runs = tHandlerRuns.load(std::memory_order_relaxed);
    if ((i >= minIterations && runs >= kMinHandlerRuns) || (large && runs >= kLargeMaxHandlerRuns)) {
      break;
    }
    Block& block = live[nextRandom(random) % 64];
    if (block.data != nullptr && nextRandom(random) % 4 == 0) {
      // Growth keeps the old bytes; the new tail gets the pattern too.
      if (!intact(block)) gCorruptions.fetch_add(1, std::memory_order_relaxed);
      // Large blocks grow a little, mostly staying under 1 MiB.
      const size_t grown = block.size + (gLargeRound.load(std::memory_order_relaxed)
                                             ? nextRandom(random) % 65536
                                             : pickSize(random, 300000));
      block.data = static_cast<uint8_t*>(poolRealloc(block.data, grown));
      if (!intact(block)) gCorruptions.fetch_add(1, std::memory_order_relaxed);
      block.size = grown;
      fill(block);
      continue;
    }
    retire(block);
    block.size = pickSize(random, 600000);
    block.seed = static_cast<uint8_t>(i);
    block.data = static_cast<uint8_t*>(poolMalloc(block.size));
    fill(block);
  }

  // Stop the timer and drop a signal still pending before the handler's blocks go away.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, kSignal);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  timer_delete(timer);
  const timespec noWait{0, 0};
  while (sigtimedwait(&mask, nullptr, &noWait) == kSignal) {
  }
  for (Block& block : live) retire(block);
  for (Block& block : tHandler.blocks) retire(block);
  pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
  return tHandlerRuns.load();
}

void runRound() {
  gCorruptions.store(0);
  tHandlerRuns.store(0);
  struct sigaction action {};
  action.sa_handler = onTimer;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(kSignal, &action, nullptr), 0);

  long otherRuns = 0;
  std::thread other([&] { otherRuns = churn(0x12345678u); });
  const long mainRuns = churn(0x87654321u);
  other.join();
  signal(kSignal, SIG_DFL);

  ASSERT_GE(mainRuns, 0) << "timer_create failed";
  ASSERT_GE(otherRuns, 0) << "timer_create failed";
  EXPECT_GT(mainRuns, 0);
  EXPECT_GT(otherRuns, 0);
  EXPECT_EQ(gCorruptions.load(), 0);
  ::testing::Test::RecordProperty("mainHandlerRuns", static_cast<int>(mainRuns));
  ::testing::Test::RecordProperty("otherHandlerRuns", static_cast<int>(otherRuns));
}

TEST(PoolStressTest, SignalHandlerAndSecondThreadShareThePool) {
  gLargeRound.store(false);
  runRound();
}

TEST(PoolStressTest, LargeBlocksUnderSignalsAndASecondThread) {
  gLargeRound.store(true);
  const uint64_t mappedBefore = poolMappedBytes();
  runRound();
  // Contention can make a pop give up and map afresh; how much is for the record only.
  ::testing::Test::RecordProperty("mappedGrowthKiB",
                                  static_cast<int>((poolMappedBytes() - mappedBefore) >> 10));
  gLargeRound.store(false);
}

}  // namespace
}  // namespace vespora
