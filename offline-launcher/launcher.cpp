#include "offline-launcher/launcher.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "offline-launcher/diagnostics.h"
#include "offline-launcher/display.h"
#include "offline-launcher/xauthority.h"
#include "offline-launcher/xvfb.h"

namespace {

constexpr int kForkFailedStatus = 255;
constexpr int kUnmirroredStatus = 42;

// Set in the process that must remove the current authority file should it fail: the launcher
// from writing the file until the attempt's first fork, then the intermediate child and the
// watcher-to-be until the watcher exists, which removes it after Xvfb in any case.
bool gOwnsXAuthorityFile = false;

// The caller's SIGCHLD action, given back to PROGRAM; the launcher's own waits need the default.
struct sigaction gCallerChildAction {};

[[noreturn]] void leave(int status) {
  if (status != 0 && gOwnsXAuthorityFile) unlinkXAuthorityFile();
  (void)fflush(nullptr);
  _exit(status);
}

// A pipe end that cannot be closed would break the end-of-file protocol.
void closePipeEnd(int fd) {
  if (close(fd) != 0) {
    perror("close");
    leave(1);
  }
}

pid_t flushAndFork() {
  // Buffered output would otherwise be written by both processes.
  (void)fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    leave(kForkFailedStatus);
  }
  return pid;
}

void setDisposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal, &action, nullptr);
}

void unblockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void cleanupHandler(int signal) {
  cleanupDisplayFiles();
  // SA_RESETHAND restored the default action, so this ends the watcher.
  (void)raise(signal);
}

// The intermediate child, then the watcher and the server process of one attempt.
[[noreturn]] void runWatcherSide(const char* argv0, const int lifeLine[2],
                                 const int serverPipe[2]) {
  // Terminal signals to the caller's foreground group must not reach the watcher or Xvfb.
  (void)setpgrp();
  closePipeEnd(lifeLine[1]);
  if (flushAndFork() > 0) leave(0);  // the intermediate child; the launcher reaps it

  const pid_t serverPid = flushAndFork();
  if (serverPid == 0) {
    gOwnsXAuthorityFile = false;  // the watcher's
    closePipeEnd(serverPipe[0]);
    closePipeEnd(lifeLine[0]);
    startXvfb(executableDirectory(argv0), serverPipe[1]);
  }
  closePipeEnd(serverPipe[0]);
  closePipeEnd(serverPipe[1]);
  // The watcher outlives the launcher, and whoever reads the caller's output waits for every
  // holder to close it. It reads nothing, and writes on standard output only at the debug
  // level; standard error stays for the report of a failing clean-up, none of whose steps
  // waits on anything another user can plant.
  (void)dup2(gDiagnostics.nullFd, 0);
  if (!gDiagnostics.debug) {
    (void)fflush(stdout);
    (void)dup2(gDiagnostics.nullFd, 1);
  }
  // Whoever read the caller's output may be gone by the time the watcher reports; a failed
  // write must not end it before its clean-up. Set here, after the server process's fork,
  // because an ignored signal would stay ignored in Xvfb.
  setDisposition(SIGPIPE, SIG_IGN);
  prepareDisplayCleanup(serverPid);
  installCleanupHandler();
  // A caller's mask would keep the handler from ever running.
  unblockSignals({SIGINT, SIGTERM});
  watchLauncher(lifeLine[0], serverPid);
  (void)fflush(stdout);  // keeps the order of buffered lines and cleanupDisplayFiles' write
  cleanupDisplayFiles();
  leave(0);
}

// Runs PROGRAM and returns the launcher's exit status, or ends the launcher with PROGRAM's
// signal.
int runAndMirror(int argc, char** argv, int lifeLineWriteFd) {
  const pid_t programPid = flushAndFork();
  if (programPid == 0) {
    closePipeEnd(lifeLineWriteFd);
    // PROGRAM needs neither the launcher's error stream nor its null device.
    (void)fclose(gDiagnostics.errorStream);
    (void)close(gDiagnostics.nullFd);
    (void)sigaction(SIGCHLD, &gCallerChildAction, nullptr);
    runProgram(argc, argv);
    leave(1);
  }
  // Forked before these changes, so PROGRAM keeps the caller's dispositions and core limit.
  const rlimit noCore{0, 0};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0) perror("setrlimit() core");
  setDisposition(SIGINT, SIG_IGN);
  setDisposition(SIGQUIT, SIG_IGN);
  setDisposition(SIGTERM, SIG_IGN);

  const int status = waitFor(programPid, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    setDisposition(SIGINT, SIG_DFL);
    setDisposition(SIGQUIT, SIG_DFL);
    setDisposition(SIGTERM, SIG_DFL);
    // The launcher installs no handler of its own; one found here belongs to the run-time (a
    // sanitizer's SIGSEGV handler) and would turn the mirrored death into a report. An ignored
    // signal stays ignored.
    struct sigaction current {};
    if (sigaction(WTERMSIG(status), nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
        current.sa_handler != SIG_DFL) {
      setDisposition(WTERMSIG(status), SIG_DFL);
    }
    (void)fflush(nullptr);
    (void)raise(WTERMSIG(status));
  }
  return kUnmirroredStatus;
}

}  // namespace

int waitFor(pid_t pid, int action) {
  if (action == 1) {
    (void)kill(pid, SIGINT);
  } else if (action != 0) {
    perror("unreachable: invalid action in waitFor()");
    return 1;
  }
  int status = 0;
  // SIGCHLD has its default action here (main), so the child stays waitable.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("waitpid");
      return -1;
    }
  }
  return status;
}

void runProgram(int argc, char** argv) {
  std::vector<char*> arguments(argv + 1, argv + argc);
  arguments.push_back(nullptr);
  (void)execve(argv[1], arguments.data(), environ);
  perror(argv[1]);
}

void watchLauncher(int lifeLineReadFd, pid_t serverPid) {
  // poll, not select: the descriptor may lie above FD_SETSIZE.
  pollfd lifeLine{lifeLineReadFd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&lifeLine, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) perror("poll");
  (void)waitFor(serverPid, 1);
  unlinkXAuthorityFile();
}

void installCleanupHandler() {
  struct sigaction action {};
  action.sa_handler = cleanupHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
}

int main(int argc, char** argv) {
  if (!initDiagnostics()) {
    (void)fputs("Could not initialize orvex-offline\n", stderr);
    return 1;
  }
  if (argc < 2) {
    reportError("Usage: orvex-offline PROGRAM");
    return 1;
  }
  // A caller that ignores SIGCHLD (or asks for no zombies) would make every waitpid fail.
  struct sigaction defaultChildAction {};
  defaultChildAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultChildAction.sa_mask);
  (void)sigaction(SIGCHLD, &defaultChildAction, &gCallerChildAction);

  int lifeLineWriteFd = -1;
  for (int start = 1;; ++start) {
    clearXAuthorityPath();
    gCurrentDisplay = -1;
    // Another user's directory there could take or replace the server's socket.
    const std::string unsafeDirectory = checkX11SocketDirectory();
    if (!unsafeDirectory.empty()) {
      reportError(unsafeDirectory.c_str());
      return 1;
    }
    if (findFreeDisplay() < 0) {
      reportError("Could not find free X display");
      return 1;
    }
    if (!initXAuthority()) {
      reportError("Init X authority failed");
      return 1;
    }
    gOwnsXAuthorityFile = true;
    int lifeLine[2];
    int serverPipe[2];
    if (pipe(lifeLine) != 0 || pipe(serverPipe) != 0) {
      perror("pipe");
      leave(1);
    }
    const pid_t intermediate = flushAndFork();
    if (intermediate == 0) runWatcherSide(argv[0], lifeLine, serverPipe);
    gOwnsXAuthorityFile = false;  // the attempt's intermediate child or watcher removes it

    closePipeEnd(serverPipe[1]);
    (void)waitFor(intermediate, 0);
    closePipeEnd(lifeLine[0]);
    std::string startFailure;
    // Ready means announced, connected and still running; PROGRAM is forked right after.
    const int readiness = waitForXServer(serverPipe[0], gCurrentDisplay, &startFailure);
    closePipeEnd(serverPipe[0]);
    if (readiness == kXServerReady) {
      lifeLineWriteFd = lifeLine[1];
      break;
    }
    // Another attempt would fail the same way; the exit lets the watcher clean up.
    if (readiness == kXServerCannotStart) {
      reportError(startFailure.c_str());
      return 1;
    }
    if (readiness != kXServerExited) {
      reportErrorFormat("Could not use X display %s", getenv("DISPLAY"));
      return 1;
    }
    // Whatever made Xvfb fail there (another user's listener, say) may well stay.
    markDisplayFailed(gCurrentDisplay);
    // A missing or always failing Xvfb costs a display per start; the bound ends that.
    if (start >= kMaxServerStarts) {
      reportErrorFormat("Xvfb exited before accepting connections %d times; giving up",
                        kMaxServerStarts);
      return 1;
    }
    diagnosticMessage(gDiagnostics.debug,
                      "Could not use X display %s (Xvfb failed to start) - retry other display ...",
                      getenv("DISPLAY"));
    // The attempt's watcher now reaps the dead server and removes its files.
    closePipeEnd(lifeLine[1]);
  }
  return runAndMirror(argc, argv, lifeLineWriteFd);
}
