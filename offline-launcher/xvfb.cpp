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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "offline-launcher/diagnostics.h"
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

// Readable server pipe: a text means the server cannot be started, plain end-of-file means
// it exited.
int serverEnded(int fd, std::string* startFailure) {
  char text[kStartFailureSize];
  ssize_t length;
  do {
    length = read(fd, text, sizeof text);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return kXServerExited;
  while (length > 0 && text[length - 1] == '\n') --length;
  if (startFailure != nullptr) startFailure->assign(text, static_cast<size_t>(length));
  return kXServerCannotStart;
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
  const char* arguments[] = {executable.c_str(), displayArgument.c_str(), "-screen", "0",
                             "1024x768x24",      "-fp",                   fontPath.c_str(),
                             "-auth",            gXAuthorityPath,         nullptr};
  // The server pipe's write end at a fixed number and without close-on-exec: Xvfb holds it
  // until it exits. It replaces the saved standard error, which the error stream used; from
  // here on this process reports only through the pipe.
  if (serverPipeWriteFd != kServerPipeFd && dup2(serverPipeWriteFd, kServerPipeFd) < 0) _exit(1);
  closeOnExecFrom(kServerPipeFd + 1);
  (void)execve(executable.c_str(), const_cast<char* const*>(arguments), environ);
  char* text = formatString("Unable to execute %s (check the file exists)", executable.c_str());
  if (text != nullptr) writeAll(kServerPipeFd, text, strlen(text));
  _exit(1);
}

int waitForXServer(int serverPipeReadFd, std::string* startFailure) {
  for (int attempt = 0; attempt < kConnectionAttempts; ++attempt) {
    diagnosticMessage(gDiagnostics.debug, "Connection attempt %d to X display", attempt);
    // poll, not select: the caller may leave the launcher's descriptors above FD_SETSIZE.
    pollfd serverPipe{serverPipeReadFd, POLLIN, 0};
    const int ready = poll(&serverPipe, 1, attempt * attempt * 1000);
    if (ready < 0) {
      perror("poll");
      return kXServerExited;
    }
    if (ready > 0) return serverEnded(serverPipeReadFd, startFailure);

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
