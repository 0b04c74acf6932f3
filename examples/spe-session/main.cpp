// spe-session: profiles a command (or a pause) with the SPE profiling module and writes the
// results buffer to a file.
//
//   spe-session [--debug] [--filter NAME] [--output FILE] --sleep SECONDS
//   spe-session [--debug] [--filter NAME] [--output FILE] [--] COMMAND [ARG...]
//
// Exit status: 1 when SPE profiling cannot be set up or started here (the verdict is on
// standard error), 2 for a usage error or a results file that cannot be written, otherwise
// the command's status (128 + the signal when it was killed; 0 after --sleep).
#include <getopt.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "spesession.h"

extern char** environ;

namespace {

void printUsage(const char* program) {
  std::fprintf(stderr,
               "Usage: %s [--debug] [--filter NAME] [--output FILE] --sleep SECONDS\n"
               "       %s [--debug] [--filter NAME] [--output FILE] [--] COMMAND [ARG...]\n"
               "Profiles COMMAND (or a pause of SECONDS) with SPE and writes the results\n"
               "buffer to FILE (default spe-results.bin).\n",
               program, program);
}

int sleepFor(double seconds) {
  timespec left{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
  // A signal may cut the pause short; the rest is slept again.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

int runCommand(char** argv) {
  pid_t child;
  const int error = posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ);
  if (error != 0) {
    std::fprintf(stderr, "spe-session: cannot run %s: %s\n", argv[0], std::strerror(error));
    return 127;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char* argv[]) {
  static const option kOptions[] = {
      {"debug", no_argument, nullptr, 'd'},
      {"filter", required_argument, nullptr, 'f'},
      {"output", required_argument, nullptr, 'o'},
      {"sleep", required_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  spesession::Options options;
  std::string output = "spe-results.bin";
  double sleepSeconds = -1;
  int value;
  // "+": options end at the command's name, so the command keeps its own options.
  while ((value = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
    switch (value) {
      case 'd':
        options.debug = true;
        break;
      case 'f':
        options.hwFilter = optarg;
        break;
      case 'o':
        output = optarg;
        break;
      case 's': {
        char* end = nullptr;
        sleepSeconds = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(sleepSeconds >= 0)) {
          printUsage(argv[0]);
          return 2;
        }
        break;
      }
      case 'h':
        printUsage(argv[0]);
        return 0;
      default:
        printUsage(argv[0]);
        return 2;
    }
  }
  char** command = argv + optind;
  if ((sleepSeconds >= 0) == (optind < argc)) {
    printUsage(argv[0]);
    return 2;
  }

  flatbuffers::FlatBufferBuilder builder;
  const spesession::Outcome outcome = spesession::runSession(
      options,
      [&](const vespora::SPEProfiler&) {
        return sleepSeconds >= 0 ? sleepFor(sleepSeconds) : runCommand(command);
      },
      builder);
  if (!outcome.profiled) {
    std::fprintf(stderr, "%s\n", outcome.verdict.c_str());
    return 1;
  }
  std::string error;
  if (!spesession::writeResults(builder, output, &error)) {
    std::fprintf(stderr, "spe-session: %s\n", error.c_str());
    return 2;
  }
  std::printf("spe-session: %lu polls; results buffer (%u bytes) written to %s\n",
              static_cast<unsigned long>(outcome.polls), builder.GetSize(), output.c_str());
  return outcome.workloadStatus;
}
