// The support objects must not reach the allocator, locks, stdio or exceptions: their
// undefined symbols, as nm lists them, show what they call.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// Runs nm -u on the archive and returns its standard output, or an error text in *error.
std::string undefinedSymbols(std::string* error) {
  int fds[2];
  if (pipe(fds) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end, so the parent reads what nm prints.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // argv needs pointers to non-const char, hence writable arrays instead of string literals.
  char nm[] = VESPORA_NM;
  char option[] = "-u";
  char archive[] = VESPORA_SUPPORT_ARCHIVE;
  char* argv[] = {nm, option, archive, nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, nm, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the read loop: while the parent holds a write end, read never reports end of
  // file. If the spawn failed, this also makes the loop end at once with empty output.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  // The output is drained before waitpid because nm would block on a full pipe and never exit.
  close(fds[0]);
  int status = 0;
  // The order matters: after a failed spawn child may still be -1, and waitpid(-1) would wait for
  // any child of the process.
  if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = std::string(VESPORA_NM) + " -u " + VESPORA_SUPPORT_ARCHIVE + " failed";
  }
  return output;
}

TEST(SupportSymbolsTest, NoAllocatorLockStdioOrThrow) {
  if (access(VESPORA_NM, X_OK) != 0) GTEST_SKIP() << VESPORA_NM << " is not available";
  std::string error;
  const std::string listing = undefinedSymbols(&error);
  ASSERT_TRUE(error.empty()) << error;
  // Guards against a vacuous pass, since an empty listing would contain no forbidden name either.
  ASSERT_NE(listing.find("mmap"), std::string::npos) << "unexpected nm output:\n" << listing;

  // The _Zn and _Zd names are the mangled forms of operator new and delete; a final m or j marks
  // an unsigned long or unsigned int size.
  const std::set<std::string> forbidden = {"malloc",
                                           "calloc",
                                           "realloc",
                                           "free",
                                           "_Znwm",
                                           "_Znam",
                                           "_Znwj",
                                           "_Znaj",
                                           "_ZdlPv",
                                           "_ZdaPv",
                                           "_ZdlPvm",
                                           "pthread_mutex_lock",
                                           "printf",
                                           "fprintf",
                                           "puts",
                                           "fputs",
                                           "fwrite",
                                           "__cxa_throw",
                                           "__cxa_allocate_exception"};
  std::istringstream lines(listing);
  std::string word;
  std::string found;
  // Compares whole words, so "U malloc" yields "U" and "malloc", and a longer name that merely
  // contains malloc does not match.
  while (lines >> word) {
    if (forbidden.count(word) != 0) found += word + " ";
  }
  EXPECT_TRUE(found.empty()) << "the support objects call " << found;
}

}  // namespace
