// Xvfb start and readiness: the server process executes the Xvfb installed beside the launcher,
// and the launcher waits, with a quadratic back-off, until the display accepts a connection or
// the server pipe reports that Xvfb has exited.
#pragma once

#include <string>

enum XServerReadiness : int {
  kXServerReady = 0,
  kXServerExited = 1,       // end-of-file on the server pipe, or the wait failed
  kXServerNoConnection = 2, // Xvfb runs, but no connection succeeded
};

// Directory of the running executable: "/proc/self/exe", or argv0 resolved when that fails.
std::string executableDirectory(const char* argv0);

// In the server process: executes directory/xvfb/Xvfb on the display of DISPLAY, or reports
// "Unable to execute" and ends the process with status 1. Never returns.
[[noreturn]] void startXvfb(const std::string& directory);

// In the launcher: the readiness wait on the read end of the server pipe.
int waitForXServer(int serverPipeReadFd);
