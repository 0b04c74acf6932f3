#include "offline-launcher/xvfb.h"

#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "offline-launcher/diagnostics.h"
#include "offline-launcher/display.h"
#include "offline-launcher/xauthority.h"

namespace {

constexpr size_t kPathBufferSize = 4096;
// Before attempt i the launcher waits up to i * i seconds for Xvfb to exit: 0, 1, 4, 9, 16, 25.
constexpr int kConnectionAttempts = 6;
// Longest start failure text kept from the server pipe (one atomic pipe write).
constexpr size_t kStartFailureSize = 512;

// The caller may have blocked or ignored these; the watcher stops the server with SIGINT and
// the server must die of it, or the watcher waits for ever.
constexpr int kResetSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGCHLD};

void resetSignals() {
  for (int signal : kResetSignals) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

void setCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Marks every descriptor from lowest on close-on-exec: the caller's inherited descriptors and
// the launcher's error stream and null device stay out of Xvfb, while this process can still
// report a failed exec.
void closeOnExecFrom(int lowest) {
  if (close_range(static_cast<unsigned>(lowest), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels (or emulators) without close_range: list the open descriptors instead.
  if (DIR* list = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(list)) {
      const int fd = atoi(entry->d_name);
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd >= lowest) setCloseOnExec(fd);
    }
    (void)closedir(list);
    return;
  }
  rlimit limit{};
  const rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                             ? limit.rlim_cur
                             : 65536;
  for (rlim_t fd = static_cast<rlim_t>(lowest); fd < highest; ++fd) {
    setCloseOnExec(static_cast<int>(fd));
  }
}

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// What the server pipe has delivered so far before readiness.
struct ServerPipeReader {
  ServerPipeReader(int fd, std::string expected) : fd(fd), expected(std::move(expected)) {}
  int fd;
  std::string expected;  // Xvfb's announcement: the display number and a newline
  std::string text;      // received, not yet a whole line
  bool announced = false;

  // Reads what is there. Returns -1 while the wait goes on, else the readiness result.
  int readAvailable(std::string* startFailure) {
    char chunk[kStartFailureSize];
    ssize_t length;
    do {
      length = read(fd, chunk, sizeof chunk);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
      perror("read");
      return kXServerExited;
    }
    if (length == 0) {
      // A text without a newline, then the end: the server process's failed exec.
      if (text.empty()) return kXServerExited;
      return startFailed(text, startFailure);
    }
    text.append(chunk, static_cast<size_t>(length));
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
      const std::string line = text.substr(0, end + 1);
      text.erase(0, end + 1);
      if (!announced && line == expected) {
        announced = true;
        continue;
      }
      return startFailed(line, startFailure);
    }
    if (text.size() >= kStartFailureSize) return startFailed(text, startFailure);
    return -1;
  }

  static int startFailed(std::string line, std::string* startFailure) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (startFailure != nullptr) *startFailure = line;
    return kXServerCannotStart;
  }
};

int64_t nowMs() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when the server pipe has reached end-of-file, without waiting: Xvfb has exited, and
// the display may be someone else's by now.
bool xServerExited(int serverPipeReadFd) {
  pollfd readable{serverPipeReadFd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&readable, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return false;
  if (ready < 0) return true;
  // Xvfb writes nothing after its announcement, so a readable pipe is normally at its end.
  char byte;
  ssize_t length;
  do {
    length = read(serverPipeReadFd, &byte, 1);
  } while (length < 0 && errno == EINTR);
  return length <= 0;
}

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

void startXvfb(const std::string& directory, int serverPipeWriteFd) {
  resetSignals();
  (void)fflush(stdout);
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
  // "-displayfd": Xvfb writes the display number there once it listens on every transport.
  const std::string announcementFd = std::to_string(kDisplayAnnouncementFd);
  const char* arguments[] = {executable.c_str(), displayArgument.c_str(),
                             "-screen",          "0",
                             "1024x768x24",      "-fp",
                             fontPath.c_str(),   "-auth",
                             gXAuthorityPath,    "-displayfd",
                             announcementFd.c_str(), nullptr};
  // The server pipe's write end at fixed numbers and without close-on-exec: Xvfb holds it
  // until it exits. It replaces the saved standard error, which the error stream used; from
  // here on this process reports only through the pipe.
  // Lost to another server since the search: the exit is an early end of the server, and the
  // launcher tries another display.
  if (!lockDisplay(gCurrentDisplay)) _exit(1);
  if (serverPipeWriteFd != kServerPipeFd && dup2(serverPipeWriteFd, kServerPipeFd) < 0) _exit(1);
  if (dup2(kServerPipeFd, kDisplayAnnouncementFd) < 0) _exit(1);
  closeOnExecFrom(kDisplayAnnouncementFd + 1);
  (void)execve(executable.c_str(), const_cast<char* const*>(arguments), environ);
  char* text = formatString("Unable to execute %s (check the file exists)", executable.c_str());
  if (text != nullptr) writeAll(kServerPipeFd, text, strlen(text));
  _exit(1);
}

int waitForXServer(int serverPipeReadFd, int display, std::string* startFailure) {
  ServerPipeReader serverPipe(serverPipeReadFd, std::to_string(display) + "\n");
  for (int attempt = 0; attempt < kConnectionAttempts; ++attempt) {
    diagnosticMessage(gDiagnostics.debug, "Connection attempt %d to X display", attempt);
    // poll, not select: the caller may leave the launcher's descriptors above FD_SETSIZE.
    // The announcement does not cut the wait short; only the end of the server does.
    const int64_t deadline = nowMs() + attempt * attempt * 1000;
    for (;;) {
      const int64_t left = deadline - nowMs();
      pollfd readable{serverPipeReadFd, POLLIN, 0};
      const int ready = poll(&readable, 1, left > 0 ? static_cast<int>(left) : 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        perror("poll");
        return kXServerExited;
      }
      if (ready == 0) break;
      const int ended = serverPipe.readAvailable(startFailure);
      if (ended >= 0) return ended;
    }
    // Until Xvfb has announced the display, whoever answers there is not our server.
    if (!serverPipe.announced) continue;
    // The cookie goes only where our server alone listens. The lock file names it: the server
    // process took it and then became Xvfb.
    if (!displayPortServedOnlyBy(display, displayLockHolder(display))) {
      diagnosticMessage(gDiagnostics.debug,
                        "Another process listens on the port of X display %s", getenv("DISPLAY"));
      return kXServerExited;
    }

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
      return xServerExited(serverPipeReadFd) ? kXServerExited : kXServerReady;
    }
  }
  return kXServerNoConnection;
}
