// seccomp-refuse ERRNO PROGRAM [ARG...]: runs PROGRAM under a seccomp filter that answers
// perf_event_open with ERRNO (EPERM, EACCES, ENOSYS or a number), as a container would.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/probe/seccompfilter.h"

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s EPERM|EACCES|ENOSYS|NUMBER PROGRAM [ARG...]\n", argv[0]);
    return 125;
  }
  int error = 0;
  if (std::strcmp(argv[1], "EPERM") == 0) {
    error = EPERM;
  } else if (std::strcmp(argv[1], "EACCES") == 0) {
    error = EACCES;
  } else if (std::strcmp(argv[1], "ENOSYS") == 0) {
    error = ENOSYS;
  } else {
    error = std::atoi(argv[1]);
  }
  if (error <= 0 || !vespora::testing::refusePerfEventOpen(error)) {
    std::fprintf(stderr, "%s: cannot install the filter: %s\n", argv[0], std::strerror(errno));
    return 125;
  }
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], std::strerror(errno));
  return 127;
}
