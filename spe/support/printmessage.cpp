// Diagnostic printer: neither allocates nor locks; uses only vsnprintf, strlen, write and the
// gettid system call through syscall.
#include "spe/support/printmessage.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vespora {
namespace {
// -1 until the thread first asks; a kernel thread id is never negative.
// Initial-exec keeps the first access from going through __tls_get_addr, which may allocate.
__attribute__((tls_model("initial-exec"))) thread_local int32_t tCachedThreadId = -1;
}  // namespace

int vprintMessage(int fd, const char* format, va_list args) {
  // vsnprintf cuts at 1023 characters and always terminates the buffer.
  char buffer[1024];
  buffer[0] = '\0';
  (void)vsnprintf(buffer, sizeof buffer, format, args);
  // One write per message, so that concurrent messages interleave only as whole messages.
  return static_cast<int>(write(fd, buffer, strlen(buffer)));
}

int printMessage(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = vprintMessage(fd, format, args);
  va_end(args);
  return result;
}

int printStdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = vprintMessage(1, format, args);
  va_end(args);
  return result;
}

int32_t currentThreadId() {
  if (tCachedThreadId < 0) {
    tCachedThreadId = static_cast<int32_t>(syscall(SYS_gettid));
  }
  return tCachedThreadId;
}

}  // namespace vespora
