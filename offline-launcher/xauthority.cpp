/*
 * Creates a one-entry X authority file under /tmp and publishes its path through XAUTHORITY, so
 * that processes forked afterwards inherit it. The shared state is gXAuthorityPath: an empty path
 * means there is no file to remove, and after a fork each process has its own copy. initXAuthority
 * takes the display number from DISPLAY, so the display must be chosen first. clearXAuthorityPath
 * merely forgets a path, while unlinkXAuthorityFile deletes the file as well.
 */
#include "offline-launcher/xauthority.h"

#include <X11/Xauth.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "offline-launcher/diagnostics.h"

char gXAuthorityPath[64] = "";

namespace {

constexpr char kXAuthorityTemplate[] = "/tmp/.qeb-xauthority-XXXXXX";
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr size_t kCookieLength = 16;
// FamilyLocal: the entry is looked up by host name, which is what clients use for both the
// local socket and TCP connections to the loopback address.
constexpr unsigned short kFamilyLocal = 256;

// Stays set for the rest of the run: after a first success XAUTHORITY names the launcher's own
// file, which a later attempt must not record as the caller's.
bool gTargetXAuthorityRecorded = false;

}  // namespace

void clearXAuthorityPath() { gXAuthorityPath[0] = '\0'; }

bool readRandomBytes(unsigned char* buffer, size_t count) {
  FILE* device = fopen("/dev/urandom", "r");
  if (device == nullptr) return false;
  const size_t got = fread(buffer, 1, count, device);
  (void)fclose(device);
  return got == count;
}

bool initXAuthority() {
  const char* callerValue = getenv("XAUTHORITY");
  const bool callerHadValue = callerValue != nullptr;
  // Copied because changing the environment may invalidate the pointer from getenv.
  const std::string caller = callerHadValue ? callerValue : "";
  unsigned char* cookie = nullptr;
  FILE* stream = nullptr;

  // No watcher exists yet on these paths, so a file already created is removed here.
  auto fail = [&]() {
    // Callers close the descriptor or stream before fail(), which handles just the path, the
    // variable and the cookie; the cookie may still be null.
    if (gXAuthorityPath[0] != '\0') (void)unlink(gXAuthorityPath);
    clearXAuthorityPath();
    (void)unsetenv("XAUTHORITY");
    free(cookie);
    return false;
  };

  static_assert(sizeof kXAuthorityTemplate <= sizeof gXAuthorityPath, "path buffer too small");
  // Copied afresh for each attempt, since mkstemp overwrites the X characters in place. It creates
  // the file with access for this user alone, which keeps the cookie private.
  memcpy(gXAuthorityPath, kXAuthorityTemplate, sizeof kXAuthorityTemplate);
  const int fd = mkstemp(gXAuthorityPath);
  if (fd < 0) {
    reportErrorFormat("Unable to create temporary X authority file %s", gXAuthorityPath);
    // No file was created, so the path is emptied first and fail() unlinks nothing.
    clearXAuthorityPath();
    return fail();
  }

  char hostName[64];
  if (gethostname(hostName, sizeof hostName) != 0) {
    reportError("Unable to determine hostname");
    (void)close(fd);
    return fail();
  }
  // A truncated host name may arrive without a terminator.
  hostName[sizeof hostName - 1] = '\0';

  stream = fdopen(fd, "w");
  if (stream == nullptr) {
    reportErrorFormat("Could not open temporary X authority file %s for writing",
                      gXAuthorityPath);
    (void)close(fd);
    return fail();
  }

  // The display number is the text after the colon of DISPLAY ("localhost:12" gives "12").
  const char* display = getenv("DISPLAY");
  const char* colon = display != nullptr ? strchr(display, ':') : nullptr;
  const char* number = colon != nullptr ? colon + 1 : "";

  cookie = static_cast<unsigned char*>(malloc(kCookieLength));
  if (cookie == nullptr || !readRandomBytes(cookie, kCookieLength)) {
    reportError("Unable to generate X authority cookie");
    (void)fclose(stream);
    return fail();
  }

  // The entry borrows its pointers, so the buffers must last until XauWriteAuth returns. Lengths
  // leave out the terminator: "localhost:12" gives number_length 2.
  Xauth entry{};
  entry.family = kFamilyLocal;
  entry.address = hostName;
  entry.address_length = static_cast<unsigned short>(strlen(hostName));
  entry.number = const_cast<char*>(number);
  entry.number_length = static_cast<unsigned short>(strlen(number));
  entry.name = const_cast<char*>(kCookieName);
  entry.name_length = static_cast<unsigned short>(strlen(kCookieName));
  entry.data = reinterpret_cast<char*>(cookie);
  entry.data_length = static_cast<unsigned short>(kCookieLength);

  const bool written = XauWriteAuth(stream, &entry) != 0;
  if (!written) {
    reportError("Writing X authorization entry failed");
  } else {
    if (!gTargetXAuthorityRecorded) {
      gTargetXAuthorityRecorded = true;
      if (callerHadValue) (void)setenv("ORVEX_TARGET_XAUTHORITY", caller.c_str(), 1);
    }
    (void)setenv("XAUTHORITY", gXAuthorityPath, 1);
    diagnosticMessage(gDiagnostics.auth, "Write X authority file to %s", gXAuthorityPath);
  }
  // Buffered bytes may reach the file only here, so a successful XauWriteAuth alone does not prove
  // the entry was stored.
  if (fclose(stream) != 0) {
    reportErrorFormat("Closing X authority file %s failed", gXAuthorityPath);
    return fail();
  }
  if (!written) return fail();
  free(cookie);
  return true;
}

void unlinkXAuthorityFile() {
  if (gXAuthorityPath[0] == '\0') return;
  diagnosticMessage(gDiagnostics.debug, "Unlink X authority file %s", gXAuthorityPath);
  if (unlink(gXAuthorityPath) != 0) perror(gXAuthorityPath);
  // Emptied even after a failed unlink, so a repeated call does nothing.
  clearXAuthorityPath();
}
