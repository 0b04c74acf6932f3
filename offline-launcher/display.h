// X display reservation: the search for a display number without any sign of an X server,
// and the removal of that display's lock and socket files by the watcher.
#pragma once

#include <sys/types.h>

#include <string>

// Display reserved by the current attempt, -1 when none.
extern int gCurrentDisplay;

// Lowest display from 1 to 99 with no sign of another server and no failed start in this run,
// or -1. Sets DISPLAY to "localhost:N" and the current display; the first call of a run
// records the caller's DISPLAY in ORVEX_TARGET_DISPLAY.
int findFreeDisplay();

// True when TCP port 6000 + n on 127.0.0.1 cannot be bound.
bool displayPortTaken(int n);

// True when TCP port 6000 + n on [::1] cannot be bound: a listener there answers clients of
// "localhost:N" wherever localhost resolves to ::1. A host without IPv6 has no such listener.
bool displayIpv6PortTaken(int n);

// True when the abstract local socket "@/tmp/.X11-unix/X<n>" is bound; X clients try it
// before the socket file, and no file marks it.
bool displayAbstractSocketTaken(int n);

// True when there is an entry of any kind at the path made from pattern and n: a symbolic
// link counts as it is, dangling or not, and is never followed.
bool displayFileTaken(const char* pattern, int n);

// Keeps a display whose server failed to start out of every later search of this run.
void markDisplayFailed(int n);

// Xvfb puts its local socket into /tmp/.X11-unix. Returns an empty text when that directory is
// fit for it (created here as a directory of this user with mode 1777 when absent): a real
// directory, not a symbolic link, owned by root or by this user, with mode 1777. Otherwise the
// one-line reason it is not.
std::string checkX11SocketDirectory();

// Takes display n's lock file for the calling process the way X servers do (its process id
// written into the temporary lock, which is then linked to the lock file), so that other X
// servers and display searches see the display taken. The launcher's Xvfb keeps no lock file
// of its own under "-displayfd", and it is started in this process, so the lock names it.
// False when either file exists already: another server won the display.
bool lockDisplay(int n);

// Process id in display n's lock file when it is a regular file of this user, else -1. The
// open neither follows a symbolic link nor waits on a FIFO.
pid_t displayLockHolder(int n);

// True when process pid holds every socket listening on display n's TCP port (IPv4 and IPv6,
// any address), and there is at least one: a client of "localhost:N" then reaches that
// process and no other. Some kernels let a listener on 127.0.0.1 share the port with a
// server's dual-stack wildcard listener, and take the loopback connections from it.
bool displayPortServedOnlyBy(int n, pid_t pid);

// Formats, ahead of any signal handler, the display-file paths of the current display and the
// debug line of cleanupDisplayFiles; serverPid is the process that executes Xvfb.
void prepareDisplayCleanup(pid_t serverPid);

// Removes what this attempt's server left of its display: its lock files, only when they are
// regular files of this user that name the server's process id, and then its socket files,
// only when they are sockets of this user. Anything else is another server's or a planted
// object, and is left alone; nothing here follows a symbolic link or waits on a file.
// Async-signal-safe (open, fstat, read, close, lstat, unlink, write); needs
// prepareDisplayCleanup.
void cleanupDisplayFiles();
