#include "offline-launcher/xvfb.h"

#include <X11/Xlib.h>
#include <libgen.h>
#include <limits.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "offline-launcher/diagnostics.h"
#include "offline-launcher/xauthority.h"

namespace {

constexpr size_t kPathBufferSize = 4096;
// Before attempt i the launcher waits up to i * i seconds for Xvfb to exit: 0, 1, 4, 9, 16, 25.
constexpr int kConnectionAttempts = 6;

}  // namespace

std::string executableDirectory(const char* argv0) {
  char buffer[kPathBufferSize];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length > 0 && static_cast<size_t>(length) < sizeof buffer) {
    buffer[length] = '\0';
    return dirname(buffer);
  }
  // A result of the full buffer size may have been cut off.
  static_assert(kPathBufferSize >= PATH_MAX, "realpath needs PATH_MAX bytes");
  std::string copy;
  if (argv0 != nullptr && realpath(argv0, buffer) != nullptr) {
    copy = buffer;
  } else {
    copy = argv0 != nullptr ? argv0 : ".";
  }
  return dirname(&copy[0]);
}

void startXvfb(const std::string& directory) {
  if (!gDiagnostics.xvfb) {
    (void)dup2(gDiagnostics.nullFd, 1);
    (void)dup2(gDiagnostics.nullFd, 2);
  }
  const std::string xvfbDirectory = directory + "/xvfb";
  const std::string executable = xvfbDirectory + "/Xvfb";
  const std::string fontPath = xvfbDirectory + "/fonts/misc";
  // The server's display argument is DISPLAY from the colon on (":7" for "localhost:7").
  const char* display = getenv("DISPLAY");
  const char* colon = display != nullptr ? strchr(display, ':') : nullptr;
  const std::string displayArgument = colon != nullptr ? colon : ":";
  // "-auth" makes the server check the cookie; without it any local user could connect.
  const char* arguments[] = {executable.c_str(), displayArgument.c_str(), "-screen", "0",
                             "1024x768x24",      "-fp",                   fontPath.c_str(),
                             "-auth",            gXAuthorityPath,         nullptr};
  // The server pipe's write end has no close-on-exec flag: Xvfb holds it until it exits.
  (void)execve(executable.c_str(), const_cast<char* const*>(arguments), environ);
  reportErrorFormat("Unable to execute %s (check the file exists)", executable.c_str());
  (void)fflush(nullptr);
  _exit(1);
}

int waitForXServer(int serverPipeReadFd) {
  for (int attempt = 0; attempt < kConnectionAttempts; ++attempt) {
    diagnosticMessage(gDiagnostics.debug, "Connection attempt %d to X display", attempt);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(serverPipeReadFd, &readable);
    timeval timeout{attempt * attempt, 0};
    const int ready = select(serverPipeReadFd + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
      perror("select");
      return kXServerExited;
    }
    // Nothing is ever written into the pipe: readable means end-of-file, Xvfb has exited.
    if (ready > 0) return kXServerExited;

    // Xlib complains on descriptor 2 about every refused connection; only debug keeps that.
    if (!gDiagnostics.debug) {
      (void)fflush(stderr);
      (void)dup2(gDiagnostics.nullFd, 2);
    }
    const char* displayName = getenv("DISPLAY");
    Display* connection = XOpenDisplay(displayName);
    if (!gDiagnostics.debug) {
      (void)fflush(stderr);
      (void)dup2(gDiagnostics.savedStderrFd, 2);
    }
    diagnosticMessage(gDiagnostics.auth, "XOpenDisplay(%s) = %p", displayName,
                      static_cast<void*>(connection));
    if (connection != nullptr) {
      XCloseDisplay(connection);
      return kXServerReady;
    }
  }
  return kXServerNoConnection;
}
