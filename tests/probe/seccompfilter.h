// A seccomp filter of the kind container runtimes install, reduced to one rule: every
// perf_event_open of this architecture is answered with an errno value before the kernel sees
// it; every other call is allowed.
#pragma once

namespace vespora::testing {

// Sets no_new_privs and installs the filter on the calling thread (and what it execs). False,
// with errno, where filters cannot be installed (an emulator that refuses them).
bool refusePerfEventOpen(int error);

}  // namespace vespora::testing
