// Launcher diagnostics: the error stream that survives redirection of descriptor 2, the null
// device used to silence Xvfb and Xlib, the three flags chosen by the log variable, and the
// message forms every launcher part uses.
#pragma once

#include <cstdio>

struct LauncherDiagnostics {
  bool debug = false;  // progress and warning messages; Xlib's own errors are kept
  bool auth = false;   // display, authority file and connection results
  bool xvfb = false;   // Xvfb's standard output and standard error are kept
  FILE* errorStream = nullptr;  // on savedStderrFd, mode "a"
  int savedStderrFd = -1;       // duplicate of descriptor 2 made at start-up
  int nullFd = -1;              // "/dev/null", read-write
};

// Set once by initDiagnostics; every forked process works on its own copy.
extern LauncherDiagnostics gDiagnostics;

inline constexpr char kDiagnosticsHint[] =
    "For more diagnostics set the environment variable ORVEX_OFFLINE_LAUNCHER_LOG to one of:\n"
    "  debug, verbose, xvfb or auth.\n";

// Name of the log variable: the first of QEB_, KYL_ and VESPORA_OFFLINE_LAUNCHER_LOG that is
// present (even empty), otherwise ORVEX_OFFLINE_LAUNCHER_LOG.
const char* launcherLogVariable();

// Opens the error stream and the null device, sets the flags and ORVEX_OFFLINE=1.
// A failing step is reported with perror; the result is then false.
bool initDiagnostics();

// printf into a new malloc'ed string that the caller frees; never null unless out of memory.
char* formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "Error: " + text + "\n" + the hint on the error stream, in one write.
void reportError(const char* text);
// The same with a printf-formatted text.
void reportErrorFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf on standard output followed by "\n", only when flag is set.
void diagnosticMessage(bool flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
