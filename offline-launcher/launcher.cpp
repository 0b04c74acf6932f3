#include "offline-launcher/launcher.h"

#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "offline-launcher/diagnostics.h"
#include "offline-launcher/display.h"
#include "offline-launcher/xauthority.h"
#include "offline-launcher/xvfb.h"

namespace {

constexpr int kForkFailedStatus = 255;
constexpr int kUnmirroredStatus = 42;

[[noreturn]] void leave(int status) {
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
    closePipeEnd(serverPipe[0]);
    closePipeEnd(lifeLine[0]);
    startXvfb(executableDirectory(argv0));
  }
  closePipeEnd(serverPipe[0]);
  closePipeEnd(serverPipe[1]);
  prepareDisplayCleanup(serverPid);
  installCleanupHandler();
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
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(lifeLineReadFd, &readable);
  if (select(lifeLineReadFd + 1, &readable, nullptr, nullptr, nullptr) < 0) perror("select");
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

  int lifeLineWriteFd = -1;
  for (int start = 1;; ++start) {
    clearXAuthorityPath();
    gCurrentDisplay = -1;
    if (findFreeDisplay() < 0) {
      reportError("Could not find free X display");
      return 1;
    }
    if (!initXAuthority()) {
      reportError("Init X authority failed");
      return 1;
    }
    int lifeLine[2];
    int serverPipe[2];
    if (pipe(lifeLine) != 0 || pipe(serverPipe) != 0) {
      perror("pipe");
      return 1;
    }
    const pid_t intermediate = flushAndFork();
    if (intermediate == 0) runWatcherSide(argv[0], lifeLine, serverPipe);

    closePipeEnd(serverPipe[1]);
    (void)waitFor(intermediate, 0);
    closePipeEnd(lifeLine[0]);
    const int readiness = waitForXServer(serverPipe[0]);
    closePipeEnd(serverPipe[0]);
    if (readiness == kXServerReady) {
      lifeLineWriteFd = lifeLine[1];
      break;
    }
    if (readiness != kXServerExited) {
      reportErrorFormat("Could not use X display %s", getenv("DISPLAY"));
      return 1;
    }
    // A missing or always failing Xvfb leaves no files, so the same display looks free again.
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
