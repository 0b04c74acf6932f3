#include "offline-launcher/display.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <initializer_list>
#include <string>

#include "offline-launcher/diagnostics.h"

int gCurrentDisplay = -1;

namespace {

constexpr int kFirstDisplay = 1;
constexpr int kLastDisplay = 99;
constexpr int kX11TcpPortBase = 6000;
constexpr size_t kPathSize = 4096;
constexpr char kX11SocketDirectory[] = "/tmp/.X11-unix";
constexpr mode_t kX11SocketDirectoryMode = 01777;

// Probed in this order. The lock file comes first: an X server takes it before anything else.
// The temporary lock is where a server writes its process id before linking the lock file; a
// server that died in between leaves it, and the next server on that display fails.
enum DisplayFile { kLockFile, kTemporaryLockFile, kSocketFile, kSpoolSocketFile, kDisplayFileCount };
constexpr const char* kDisplayFilePatterns[kDisplayFileCount] = {
    "/tmp/.X%d-lock",
    "/tmp/.tX%d-lock",
    "/tmp/.X11-unix/X%d",
    "/usr/spool/sockets/X11/%d",
};

// Filled by prepareDisplayCleanup, read by cleanupDisplayFiles in signal context.
struct DisplayCleanup {
  bool prepared = false;
  pid_t serverPid = -1;
  uid_t owner = 0;  // Xvfb runs as this user, so its files belong to it
  char paths[kDisplayFileCount][kPathSize] = {};
  char cleaningLine[128] = {};
  char foreignLine[160] = {};
};
DisplayCleanup gCleanup;

bool gTargetDisplayRecorded = false;
bool gFailedDisplays[kLastDisplay + 1] = {};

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
// Returns it only for a regular file of owner, else -1. The open neither follows a symbolic
// link nor waits (a FIFO planted there opens at once and is then refused as not regular).
// Async-signal-safe.
pid_t lockFileHolder(const char* path, uid_t owner) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner) {
    (void)close(fd);
    return -1;
  }
  char text[32];
  ssize_t length;
  do {
    length = read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  (void)close(fd);
  if (length <= 0) return -1;
  pid_t named = 0;
  bool digits = false;
  for (ssize_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == ' ' && !digits) continue;
    if (c < '0' || c > '9') break;
    digits = true;
    named = named * 10 + (c - '0');
    if (named > 99999999) return -1;
  }
  return digits ? named : -1;
}

bool lockFileNames(const char* path, uid_t owner, pid_t pid) {
  return pid > 0 && lockFileHolder(path, owner) == pid;
}

// Inodes of the sockets listening on TCP port in one of the kernel's tables
// (/proc/net/tcp or tcp6: "sl local_address rem_address st ... inode ..." with the port as
// four hexadecimal digits after the address, the state 0A for listening). False when the
// table cannot be read.
bool listeningInodes(const char* table, int port, std::set<unsigned long>* inodes) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  (void)std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const size_t colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes->insert(inode);
  }
  return true;
}

bool socketFileOf(const char* path, uid_t owner) {
  struct stat status;
  return lstat(path, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == owner;
}

// Binds a socket of family to address and reports whether that failed. Some failures mean the
// address does not exist here, so nobody can listen on it either.
bool bindFails(int family, const sockaddr* address, socklen_t length, const char* label,
               bool reuseAddress, std::initializer_list<int> absentErrors) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (family == AF_INET6 && errno == EAFNOSUPPORT) return false;
    perror(label);
    return true;
  }
  // SO_REUSEADDR and no listen: the bind fails only while a server listens on the port (or a
  // socket without SO_REUSEADDR holds it). Without the option this probe, run by a concurrent
  // launch, could hold the port at the very moment our Xvfb binds it; Xvfb then runs without
  // its TCP listener. The option also lets a port left in TIME_WAIT by an ended server count
  // as free.
  const int on = 1;
  if (reuseAddress) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Only the IPv6 loopback address itself, whatever the host does with IPv4-mapped ones.
  if (family == AF_INET6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  bool failed = bind(fd, address, length) != 0;
  const int error = errno;
  for (int absent : absentErrors) {
    if (failed && error == absent) failed = false;
  }
  (void)close(fd);
  errno = error;
  return failed;
}

}  // namespace

int findFreeDisplay() {
  if (!gTargetDisplayRecorded) {
    gTargetDisplayRecorded = true;
    const char* callerDisplay = getenv("DISPLAY");
    if (callerDisplay != nullptr) (void)setenv("ORVEX_TARGET_DISPLAY", callerDisplay, 1);
  }
  for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
    // A server that failed there once would fail again: something holds the display.
    bool taken = gFailedDisplays[n] || displayPortTaken(n) || displayIpv6PortTaken(n) ||
                 displayAbstractSocketTaken(n);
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
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(kX11TcpPortBase + n));
  if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) {
    perror("x11/inet_pton");
    return true;
  }
  if (!bindFails(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                 "x11/socket", true, {})) {
    return false;
  }
  diagnosticMessage(gDiagnostics.debug, "bind to port %d: %s", kX11TcpPortBase + n,
                    strerror(errno));
  return true;
}

bool displayIpv6PortTaken(int n) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(kX11TcpPortBase + n));
  address.sin6_addr = in6addr_loopback;
  // EADDRNOTAVAIL: the host has no ::1.
  if (!bindFails(AF_INET6, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                 "x11/socket6", true, {EADDRNOTAVAIL})) {
    return false;
  }
  diagnosticMessage(gDiagnostics.debug, "bind to port [::1]:%d: %s", kX11TcpPortBase + n,
                    strerror(errno));
  return true;
}

bool displayAbstractSocketTaken(int n) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name starts with a zero byte and is exactly as long as the length says.
  const int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                              "%s/X%d", kX11SocketDirectory, n);
  const socklen_t size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
  if (!bindFails(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), size, "x11/socket-local",
                 false, {})) {
    return false;
  }
  diagnosticMessage(gDiagnostics.debug,
                    "Warning: X display %d is taken because of the abstract socket @%s", n,
                    address.sun_path + 1);
  return true;
}

bool displayFileTaken(const char* pattern, int n) {
  char* path = formatString(pattern, n);
  struct stat status;
  const bool taken = path != nullptr && lstat(path, &status) == 0;
  if (taken) {
    diagnosticMessage(gDiagnostics.debug, "Warning: X display %d is taken because of %s", n, path);
    diagnosticMessage(gDiagnostics.debug, "Remove this file if there is no X server :%d", n);
  }
  free(path);
  return taken;
}

pid_t displayLockHolder(int n) {
  char path[kPathSize];
  (void)snprintf(path, sizeof path, kDisplayFilePatterns[kLockFile], n);
  return lockFileHolder(path, geteuid());
}

bool displayPortServedOnlyBy(int n, pid_t pid) {
  if (pid <= 0) return false;
  std::set<unsigned long> listening;
  if (!listeningInodes("/proc/net/tcp", kX11TcpPortBase + n, &listening)) return false;
  // A host without IPv6 has no such table.
  (void)listeningInodes("/proc/net/tcp6", kX11TcpPortBase + n, &listening);
  if (listening.empty()) return false;
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  DIR* list = opendir(descriptors.c_str());
  if (list == nullptr) return false;
  std::set<unsigned long> held;
  while (const dirent* entry = readdir(list)) {
    char target[64];
    const std::string link = descriptors + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) held.insert(inode);
  }
  (void)closedir(list);
  for (unsigned long inode : listening) {
    if (held.count(inode) == 0) return false;
  }
  return true;
}

void markDisplayFailed(int n) {
  if (n >= kFirstDisplay && n <= kLastDisplay) gFailedDisplays[n] = true;
}

bool lockDisplay(int n) {
  char temporary[kPathSize];
  char lock[kPathSize];
  (void)snprintf(temporary, sizeof temporary, kDisplayFilePatterns[kTemporaryLockFile], n);
  (void)snprintf(lock, sizeof lock, kDisplayFilePatterns[kLockFile], n);
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  // The X servers' format: the process id in ten columns and a newline.
  char text[16];
  const int length = snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  const bool written = write(fd, text, static_cast<size_t>(length)) == length;
  const bool closed = close(fd) == 0;
  // link fails when the lock file exists, whatever it is; it never replaces one.
  const bool linked = written && closed && link(temporary, lock) == 0;
  (void)unlink(temporary);
  return linked;
}

std::string checkX11SocketDirectory() {
  // Created here when absent, so that nobody else can create it between this check and the
  // server's start. /tmp is sticky: once ours, the entry cannot be replaced by another user.
  if (mkdir(kX11SocketDirectory, 0700) == 0) {
    const int fd = open(kX11SocketDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)fchmod(fd, kX11SocketDirectoryMode);
      (void)close(fd);
    }
  }
  struct stat status;
  std::string problem;
  if (lstat(kX11SocketDirectory, &status) != 0) {
    problem = std::string("cannot be examined: ") + strerror(errno);
  } else if (S_ISLNK(status.st_mode)) {
    problem = "is a symbolic link";
  } else if (!S_ISDIR(status.st_mode)) {
    problem = "is not a directory";
  } else if (status.st_uid != 0 && status.st_uid != geteuid()) {
    problem = "is owned by user " + std::to_string(status.st_uid);
  } else if ((status.st_mode & 07777) != kX11SocketDirectoryMode) {
    char mode[8];
    (void)snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.st_mode & 07777));
    problem = std::string("has mode ") + mode;
  }
  if (problem.empty()) return problem;
  return std::string(kX11SocketDirectory) + " " + problem +
         "; it must be a directory owned by root or by this user with mode 1777";
}

void prepareDisplayCleanup(pid_t serverPid) {
  gCleanup.serverPid = serverPid;
  gCleanup.owner = geteuid();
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
  const uid_t owner = gCleanup.owner;
  const pid_t server = gCleanup.serverPid;
  if (lockFileNames(gCleanup.paths[kTemporaryLockFile], owner, server)) {
    (void)unlink(gCleanup.paths[kTemporaryLockFile]);
  }
  // Without a lock file of our server it either removed its files itself or never got the
  // display; whatever is there then belongs to someone else. The lock goes last: while it
  // exists no other server can have created sockets for this display.
  if (lockFileNames(gCleanup.paths[kLockFile], owner, server)) {
    for (int file : {kSocketFile, kSpoolSocketFile}) {
      if (socketFileOf(gCleanup.paths[file], owner)) (void)unlink(gCleanup.paths[file]);
    }
    (void)unlink(gCleanup.paths[kLockFile]);
  } else if (gDiagnostics.debug) {
    struct stat status;
    if (lstat(gCleanup.paths[kLockFile], &status) == 0) writeAll(1, gCleanup.foreignLine);
  }
  errno = savedErrno;
}
