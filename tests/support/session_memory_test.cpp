// Profiling session after profiling session in one process: once the first sessions have
// filled the pool's free lists, later ones are served from them and the pool maps no more; the
// simulated host forgets each session's records.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/soak/soaksession.h"
#include "spe/speprofiler.h"
#include "spe/support/pool.h"
#include "spe/support/printmessage.h"

namespace vespora {
namespace {

TEST(SessionMemoryTest, PoolStopsGrowingAfterTheSecondSession) {
  // 40,000 addresses per metric: the results' temporary arrays (640,000 bytes each) are large
  // blocks under 1 MiB, which used to be mapped afresh for every metric of every session.
  const soak::SessionRecords records(40000, 1, 7);
  soak::SoakHost soakHost;
  constexpr int kSessions = 5;
  std::vector<uint64_t> mapped;
  for (int session = 0; session < kSessions; ++session) {
    const soak::SessionResult result = soak::runSession(soakHost, records);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.records, records.recordEnds.size());
    EXPECT_EQ(result.issuedAddresses, records.distinct);
    // The host forgets each session's events and ioctls.
    EXPECT_TRUE(soakHost.host().events().empty());
    EXPECT_TRUE(soakHost.host().ioctls().empty());
    mapped.push_back(poolMappedBytes());
  }
  for (int session = 2; session < kSessions; ++session) {
    EXPECT_EQ(mapped[size_t(session)], mapped[1]) << "session " << session + 1;
  }
}

// Between sessions the host forgets what it recorded, but an event still open stays known. A
// closed event's descriptor number soon belongs to another file: only the inode tells them apart.
TEST(SessionMemoryTest, HostResetForgetsOnlyClosedEvents) {
  soak::SoakHost soakHost;
  simhost::SimHost& host = soakHost.host();
  std::string error;
  auto profiler = std::make_unique<SPEProfiler>(false, false, false, "", currentThreadId(), &error);
  ASSERT_TRUE(profiler->isInitialised()) << error;
  ASSERT_TRUE(profiler->start(&error)) << error;
  const size_t cpus = profiler->getCpuCount();
  ASSERT_GT(cpus, 0u);
  ASSERT_FALSE(host.ioctls().empty());

  host.reset();
  EXPECT_EQ(host.events().size(), cpus);
  EXPECT_TRUE(host.ioctls().empty());
  EXPECT_EQ(host.openCalls(), 0);
  const int fd = profiler->getCpuProfilers().front().fd();
  EXPECT_NE(host.eventForFd(fd), nullptr);
  EXPECT_TRUE(host.mapEvent(fd).isMapped());

  std::vector<int> eventFds;
  for (const simhost::SimEvent& event : host.events()) eventFds.push_back(event.fd);

  // The kernel hands out the lowest free number: opening files after the close reuses every
  // number the events had.
  profiler.reset();
  std::vector<int> others;
  const auto allReused = [&] {
    return std::all_of(eventFds.begin(), eventFds.end(), [&](int eventFd) {
      return std::find(others.begin(), others.end(), eventFd) != others.end();
    });
  };
  while (!allReused() && others.size() < 1024) {
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    others.push_back(other);
  }
  EXPECT_TRUE(allReused()) << "the closed events' numbers did not come back";

  host.reset();
  EXPECT_TRUE(host.events().empty());
  EXPECT_EQ(host.eventForFd(fd), nullptr);
  for (int other : others) close(other);
}

}  // namespace
}  // namespace vespora
