// Xvfb start and readiness: the server process executes the Xvfb installed beside the launcher,
// and the launcher waits, with a quadratic back-off, until the display accepts a connection or
// the server pipe reports that Xvfb has exited.
//
// The server pipe carries one line before readiness. Xvfb's own announcement, the display
// number written through "-displayfd" once all its listeners are bound, tells that the server
// which will answer on "localhost:N" is ours: before it, another program may hold the display's
// port, and a client would hand it the cookie. Any other text comes from a server that cannot
// be started at all (the server process when the exec fails, or the installed wrapper when the
// system Xvfb is missing). The write end is descriptor 3 in the server process, so the wrapper
// knows where to write, and its copy for "-displayfd" is descriptor 4, which Xvfb closes after
// the announcement. End-of-file without a text is an early exit.
#pragma once

#include <string>

enum XServerReadiness : int {
  kXServerReady = 0,
  kXServerExited = 1,       // end-of-file on the server pipe, or the wait failed
  kXServerNoConnection = 2, // Xvfb runs, but no connection succeeded
  kXServerCannotStart = 3,  // the server wrote why it cannot be started; retrying is futile
};

// Descriptor of the server pipe's write end in the server process and in Xvfb.
inline constexpr int kServerPipeFd = 3;
// The copy of that write end that Xvfb announces the display on and then closes.
inline constexpr int kDisplayAnnouncementFd = 4;

// Directory of the running executable: "/proc/self/exe", or argv0 resolved when that fails.
std::string executableDirectory(const char* argv0);

// In the server process: executes directory/xvfb/Xvfb on the display of DISPLAY with a clean
// signal state and only descriptors 0 to 2 and the server pipe (at kServerPipeFd and
// kDisplayAnnouncementFd), or
// writes "Unable to execute ..." into the server pipe and ends the process with status 1.
// Never returns.
[[noreturn]] void startXvfb(const std::string& directory, int serverPipeWriteFd);

// In the launcher: the readiness wait on the read end of the server pipe for the server of
// display. Connection attempts are made only after Xvfb has announced the display; the result
// is kXServerReady only when the connection succeeded and Xvfb has not exited. With the result
// kXServerCannotStart, startFailure holds the server's text.
int waitForXServer(int serverPipeReadFd, int display, std::string* startFailure);
