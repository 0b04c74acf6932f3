// X authority file: one temporary file per attempt with a single MIT-MAGIC-COOKIE-1 entry of
// 16 random bytes for the reserved display, named by XAUTHORITY for Xvfb and PROGRAM.
#pragma once

#include <cstddef>

// Path of the current attempt's authority file, empty when there is none.
extern char gXAuthorityPath[64];

// Empties the authority path (start of every attempt).
void clearXAuthorityPath();

// Writes a new authority file for the display named by DISPLAY and points XAUTHORITY at it.
// The first call of a run records the caller's XAUTHORITY in ORVEX_TARGET_XAUTHORITY.
// Reports its failure on the error stream and returns false, with XAUTHORITY unset.
bool initXAuthority();

// True only when exactly count bytes were read from "/dev/urandom".
bool readRandomBytes(unsigned char* buffer, size_t count);

// Removes the current authority file, if any, and empties the path.
void unlinkXAuthorityFile();
