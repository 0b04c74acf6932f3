// Launcher flow and process model. Per attempt the launcher forks an intermediate child, which
// starts a new process group and forks the watcher, which forks the server process that
// executes Xvfb. Two pipes tie their lives together; their message is end-of-file:
//   life line:   write end only in the launcher, read end only in the watcher; end-of-file tells
//                the watcher that the launcher has ended or given up the attempt;
//   server pipe: write end only in the server process (and so in Xvfb), read end only in the
//                launcher's readiness wait; end-of-file tells the launcher that Xvfb has exited,
//                Xvfb's announcement of the display number that it listens on every transport,
//                and any other text before it that the server cannot be started at all.
// Once a server is ready, the launcher forks the program process and mirrors PROGRAM's end.
#pragma once

#include <sys/types.h>

// Xvfb starts that may exit before accepting connections (displays lost to racing servers, a
// missing or failing Xvfb) before the launcher gives up.
inline constexpr int kMaxServerStarts = 25;

// Raw wait status of pid. Action 0 waits only, action 1 sends SIGINT first; anything else is
// reported and gives 1. A failed waitpid (other than EINTR) gives -1, which reads as neither
// an exit nor a signal.
int waitFor(pid_t pid, int action);

// Executes argv[1] (a path, no PATH search) with argv[1..argc-1] and the current environment.
// Returns only when execve failed, after perror(argv[1]).
void runProgram(int argc, char** argv);

// Waits for end-of-file on the life line, then stops and reaps Xvfb and unlinks the authority
// file.
void watchLauncher(int lifeLineReadFd, pid_t serverPid);

// One-shot SIGINT and SIGTERM handler of the watcher: removes the display files and re-raises.
void installCleanupHandler();
