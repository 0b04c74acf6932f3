// Feeds arbitrary perf ring contents and AUX bytes through SPECpuProfiler::drain and
// SPEProfiler::processCpu (by way of poll and the final read of stop), on a profiler set up
// and started afresh for every input so that no state carries over from one input to the
// next. The ring may announce any sequence of regions: consecutive, overlapping, with gaps,
// PERF_RECORD_LOST between them, any flags.
//
// Input: u16 tail position, u16 unread length (both reduced to the data area), then the
// unread ring bytes starting at the tail (wrapping at the end of the data area), then the
// AUX area from its start.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <signal.h>

#include "spe/speprofiler.h"
#include "spe/support/printmessage.h"
#include "spe/perfringstats.h"
#include "tests/simhost/simhost.h"

namespace {

using namespace vespora;

struct Host {
  Host() : host(2) {
    env.set("ORVEX_SAMPLER_SPE_PERF_BUFFER_SIZE", "2");  // one data page: short laps
    env.set("ORVEX_SAMPLER_SPE_AUX_BUFFER_SIZE", "4");
    env.set("ORVEX_SAMPLER_SPE_COUNT_ALL_ISSUED", "");
  }
  simhost::SimHost host;
  simhost::ScopedEnvironment env;
  // A started profiler's timer sends SIGPROF, whose default action would end the run.
  simhost::ScopedSignalIgnore timerSignal{SIGPROF};
};

uint16_t readU16(const uint8_t*& data, size_t& size) {
  uint16_t value = 0;
  const size_t n = size < 2 ? size : 2;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

// One input on a profiler that lives only for the input.
void runInput(Host* host, const uint8_t* data, size_t size) {
  // The drain's and the parser's messages are expected on bad input; keep them off the log.
  simhost::FdCapture quiet(2);
  std::string error;
  SPEProfiler profiler(false, false, false, "", currentThreadId(), &error);
  if (!profiler.isInitialised() || !profiler.start(&error)) {
    (void)quiet.release();
    fprintf(stderr, "set-up failed: %s\n", error.c_str());
    __builtin_trap();
  }
  simhost::CpuMemory memory = host->host.mapEvent(profiler.getCpuProfilers().front().fd());
  if (!memory.isMapped()) __builtin_trap();

  perf_event_mmap_page* page = memory.metadata();
  const uint64_t dataSize = page->data_size;
  const uint64_t tail = readU16(data, size) % dataSize;
  const uint64_t unread = readU16(data, size) % (dataSize + 1);
  uint8_t* area = memory.dataArea();
  for (uint64_t i = 0; i < unread && size > 0; ++i, ++data, --size) {
    area[(tail + i) % dataSize] = *data;
  }
  const size_t auxBytes = size < memory.auxBytes() ? size : memory.auxBytes();
  if (auxBytes > 0) std::memcpy(memory.aux(), data, auxBytes);

  // Running counters several laps in, as after a long session.
  page->data_tail = 5 * dataSize + tail;
  __atomic_store_n(&page->data_head, 5 * dataSize + tail + unread, __ATOMIC_RELEASE);
  profiler.poll();
  profiler.poll();  // nothing new: the head has not moved
  profiler.stop();  // disables the event and reads what is left
  (void)quiet.release();
  // Every region parsed was one the drain handed on, and each AUX record is counted once.
  const PerfRingStats stats = profiler.getCpuProfilers().front().statistics();
  if (profiler.getAuxRegionsAttempted() > stats.auxRecordsFlagged) __builtin_trap();
  if (stats.auxRecordsFlagged + stats.auxRecordsMissed + stats.auxRecordsFailed > stats.recordsRead) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives for the whole run; destroyed at exit, which removes its temporary tree.
  static Host host;
  runInput(&host, data, size);
  // The profiler is gone and its events closed: the host forgets them, so that a long run
  // holds steady memory.
  host.host.reset();
  return 0;
}
