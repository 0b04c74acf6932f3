#include "offline-launcher/display.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "offline-launcher/diagnostics.h"

int gCurrentDisplay = -1;

namespace {

constexpr int kFirstDisplay = 1;
constexpr int kLastDisplay = 99;
constexpr int kX11TcpPortBase = 6000;
constexpr size_t kPathSize = 4096;

// Probed and removed in this order.
constexpr const char* kDisplayFilePatterns[] = {
    "/tmp/.X%d-lock",
    "/tmp/.X11-unix/X%d",
    "/usr/spool/sockets/X11/%d",
};
constexpr size_t kDisplayFileCount = sizeof kDisplayFilePatterns / sizeof kDisplayFilePatterns[0];

// Filled by prepareDisplayCleanup, read by cleanupDisplayFiles in signal context.
struct DisplayCleanup {
  bool prepared = false;
  pid_t serverPid = -1;
  char paths[kDisplayFileCount][kPathSize] = {};
  char cleaningLine[128] = {};
  char foreignLine[160] = {};
};
DisplayCleanup gCleanup;

bool gTargetDisplayRecorded = false;

void writeAll(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t written = write(fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

// The X server writes its process id as decimal text (space-padded) into the lock file.
// Returns -1 when the file is absent or holds no number.
pid_t lockFileOwner(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[32];
  ssize_t length;
  do {
    length = read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  (void)close(fd);
  if (length <= 0) return -1;
  pid_t pid = 0;
  bool digits = false;
  for (ssize_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == ' ' && !digits) continue;
    if (c < '0' || c > '9') break;
    digits = true;
    pid = pid * 10 + (c - '0');
    if (pid > 99999999) return -1;
  }
  return digits ? pid : -1;
}

}  // namespace

int findFreeDisplay() {
  if (!gTargetDisplayRecorded) {
    gTargetDisplayRecorded = true;
    const char* callerDisplay = getenv("DISPLAY");
    if (callerDisplay != nullptr) (void)setenv("ORVEX_TARGET_DISPLAY", callerDisplay, 1);
  }
  for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
    bool taken = displayPortTaken(n);
    for (size_t i = 0; !taken && i < kDisplayFileCount; ++i) {
      taken = displayFileTaken(kDisplayFilePatterns[i], n);
    }
    if (taken) continue;
    char* name = formatString("localhost:%d", n);
    (void)setenv("DISPLAY", name, 1);
    diagnosticMessage(gDiagnostics.auth, "Use X display %s (PID=%d)", name,
                      static_cast<int>(getpid()));
    free(name);
    gCurrentDisplay = n;
    return n;
  }
  return -1;
}

bool displayPortTaken(int n) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("x11/socket");
    return true;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(kX11TcpPortBase + n));
  if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) {
    perror("x11/inet_pton");
    (void)close(fd);
    return true;
  }
  // SO_REUSEADDR and no listen: the bind fails only while a server listens on the port (or a
  // socket without SO_REUSEADDR holds it). Without the option this probe, run by a concurrent
  // launch, could hold the port at the very moment our Xvfb binds it; Xvfb then runs without
  // its TCP listener and the readiness wait can only time out. The option also lets a port
  // left in TIME_WAIT by an ended server count as free.
  const int reuse = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    (void)close(fd);
    return false;
  }
  diagnosticMessage(gDiagnostics.debug, "bind to port %d: %s", kX11TcpPortBase + n,
                    strerror(errno));
  (void)close(fd);
  return true;
}

bool displayFileTaken(const char* pattern, int n) {
  char* path = formatString(pattern, n);
  struct stat status;
  const bool taken = path != nullptr && stat(path, &status) == 0;
  if (taken) {
    diagnosticMessage(gDiagnostics.debug, "Warning: X display %d is taken because of %s", n, path);
    diagnosticMessage(gDiagnostics.debug, "Remove this file if there is no X server :%d", n);
  }
  free(path);
  return taken;
}

void prepareDisplayCleanup(pid_t serverPid) {
  gCleanup.serverPid = serverPid;
  for (size_t i = 0; i < kDisplayFileCount; ++i) {
    (void)snprintf(gCleanup.paths[i], kPathSize, kDisplayFilePatterns[i], gCurrentDisplay);
  }
  (void)snprintf(gCleanup.cleaningLine, sizeof gCleanup.cleaningLine,
                 "Cleaning up /tmp/.X%d-lock etc.\n", gCurrentDisplay);
  (void)snprintf(gCleanup.foreignLine, sizeof gCleanup.foreignLine,
                 "X display %d is held by another X server; its files are left in place\n",
                 gCurrentDisplay);
  gCleanup.prepared = true;
}

void cleanupDisplayFiles() {
  if (!gCleanup.prepared) return;
  const int savedErrno = errno;
  if (gDiagnostics.debug) writeAll(1, gCleanup.cleaningLine);
  // Without a lock file our Xvfb either removed its files itself or never created any; a lock
  // file with another process id means the display went to another server.
  if (lockFileOwner(gCleanup.paths[0]) == gCleanup.serverPid) {
    for (const char* path : gCleanup.paths) (void)unlink(path);
  } else if (gDiagnostics.debug && access(gCleanup.paths[0], F_OK) == 0) {
    writeAll(1, gCleanup.foreignLine);
  }
  errno = savedErrno;
}
