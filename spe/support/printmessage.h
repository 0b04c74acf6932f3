// Diagnostic printer: neither allocates nor locks; formats into a 1024-byte stack buffer with
// vsnprintf and hands it to one write. The thread id comes from the gettid system call.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace vespora {

// Name of the sampling component, the argument of every module diagnostic's leading "%s".
inline constexpr char samplerTag[] = "Tovrin Orvex sampler";

// Formats into a 1024-byte stack buffer (output beyond 1023 characters is cut) and writes it
// with one write on fd. Returns write's result; nothing is retried.
int printMessage(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vprintMessage(int fd, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// printMessage on standard output.
int printStdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's kernel thread id, cached per thread after the first call.
int32_t currentThreadId();

}  // namespace vespora
