#include "offline-launcher/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

LauncherDiagnostics gDiagnostics;

namespace {

char* vformatString(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) {
    char* empty = static_cast<char*>(malloc(1));
    if (empty != nullptr) empty[0] = '\0';
    return empty;
  }
  char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (text != nullptr) (void)vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
  return text;
}

void writeError(const char* text) {
  char* message = formatString("Error: %s\n%s", text != nullptr ? text : "", kDiagnosticsHint);
  FILE* stream = gDiagnostics.errorStream != nullptr ? gDiagnostics.errorStream : stderr;
  if (message != nullptr) (void)fputs(message, stream);
  // The stream is fully buffered (not a terminal in general); the message must leave before
  // the process forks, execs or exits through _exit.
  (void)fflush(stream);
  free(message);
}

}  // namespace

const char* launcherLogVariable() {
  static const char* const kNames[] = {"QEB_OFFLINE_LAUNCHER_LOG", "KYL_OFFLINE_LAUNCHER_LOG",
                                       "VESPORA_OFFLINE_LAUNCHER_LOG"};
  for (const char* name : kNames) {
    if (getenv(name) != nullptr) return name;
  }
  return "ORVEX_OFFLINE_LAUNCHER_LOG";
}

bool initDiagnostics() {
  gDiagnostics.savedStderrFd = dup(2);
  if (gDiagnostics.savedStderrFd < 0) {
    perror("init/dup");
    return false;
  }
  gDiagnostics.errorStream = fdopen(gDiagnostics.savedStderrFd, "a");
  if (gDiagnostics.errorStream == nullptr) {
    perror("init/fdopen");
    return false;
  }
  gDiagnostics.nullFd = open("/dev/null", O_RDWR);
  if (gDiagnostics.nullFd < 0) {
    perror("open(\"/dev/null\")");
    return false;
  }
  // Plain case-sensitive substring tests: any separator works and other words are ignored.
  const char* value = getenv(launcherLogVariable());
  if (value != nullptr) {
    gDiagnostics.debug = strstr(value, "debug") != nullptr || strstr(value, "verbose") != nullptr;
    gDiagnostics.auth = strstr(value, "auth") != nullptr || strstr(value, "verbose") != nullptr;
    gDiagnostics.xvfb = strstr(value, "xvfb") != nullptr || strstr(value, "verbose") != nullptr;
  }
  (void)setenv("ORVEX_OFFLINE", "1", 1);
  return true;
}

char* formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = vformatString(format, args);
  va_end(args);
  return text;
}

void reportError(const char* text) { writeError(text); }

void reportErrorFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = vformatString(format, args);
  va_end(args);
  writeError(text);
  free(text);
}

void diagnosticMessage(bool flag, const char* format, ...) {
  if (!flag) return;
  va_list args;
  va_start(args, format);
  (void)vprintf(format, args);
  va_end(args);
  (void)putchar('\n');
}
