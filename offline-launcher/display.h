// X display reservation: the search for a display number without any sign of an X server,
// and the removal of that display's lock and socket files by the watcher.
#pragma once

#include <sys/types.h>

// Display reserved by the current attempt, -1 when none.
extern int gCurrentDisplay;

// Lowest display from 1 to 99 whose TCP port and display files are free, or -1. Sets DISPLAY to
// "localhost:N" and the current display; the first call of a run records the caller's DISPLAY
// in ORVEX_TARGET_DISPLAY.
int findFreeDisplay();

// True when TCP port 6000 + n on 127.0.0.1 cannot be bound.
bool displayPortTaken(int n);

// True when the path made from pattern and n exists (symbolic links followed).
bool displayFileTaken(const char* pattern, int n);

// Formats, ahead of any signal handler, the display-file paths of the current display and the
// debug line of cleanupDisplayFiles; serverPid is the process that executes Xvfb.
void prepareDisplayCleanup(pid_t serverPid);

// Removes the lock and socket files of the current display, but only while the lock file names
// this attempt's server: when our Xvfb lost the display to another server, the files are that
// server's. Async-signal-safe (open, read, close, unlink, write); needs prepareDisplayCleanup.
void cleanupDisplayFiles();
