// The built spe-probe as users run it (in a cross build, through the emulator): options,
// usage text, and on a host without SPE the missing-directory verdict with what the host shows.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Runs the program with the arguments and an environment without sampler settings; waits for
// it to end (bounded by the test's own timeout) and collects both streams.
Outcome runProbe(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = split(SPE_PROBE_EMULATOR, '|');
  command.push_back(SPE_PROBE_PATH);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strstr(*entry, "SAMPLER_SPE_") == nullptr) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  int out[2], err[2];
  Outcome outcome;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

std::string usage() {
  return std::string(
             "Tovrin Orvex - 25.1.1\n"
             "Copyright (C) 2025 Tovrin Ltd. All rights reserved.\n"
             "\n"
             "Checks for whether SPE profiling is supported on the host system\n"
             "\n"
             "Usage: ") +
         SPE_PROBE_PATH +
         " [OPTION...]\n"
         "\n"
         "Options:\n"
         "  -d, --debug           Display detailed information intended for diagnostics and "
         "debugging\n"
         "  -h, --include-hv      Attempt to include hypervisor instructions\n"
         "  -k, --include-kernel  Attempt to include kernel instructions\n"
         "  -?, --help            Display this help and exit\n"
         "\n";
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string diagnostic;
};

// Test names show the case, not its bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

const UsageCase kUsageCases[] = {
    {"Help", {"--help"}, ""},
    {"QuestionMark", {"-?"}, ""},
    {"ShortH", {"-h"}, std::string(SPE_PROBE_PATH) + ": invalid option -- 'h'\n"},
    {"ShortK", {"-k"}, std::string(SPE_PROBE_PATH) + ": invalid option -- 'k'\n"},
    {"Unknown", {"--frobnicate"}, std::string(SPE_PROBE_PATH) + ": unrecognized option '--frobnicate'\n"},
};

class ProgramUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ProgramUsageTest, PrintsUsage) {
  const Outcome outcome = runProbe(GetParam().arguments);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, usage());
  EXPECT_EQ(outcome.err, GetParam().diagnostic);
}

INSTANTIATE_TEST_SUITE_P(Options, ProgramUsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The verdict's three lines as they always were, without the final newline.
std::string missingPmuReason() {
  utsname name{};
  uname(&name);
  return std::string(
             "SPE profiling could not be initialized: No /sys/bus/event_source/devices/arm_spe_0 "
             "directory exists.\nCurrent hardware and/or Linux kernel (") +
         name.release +
         ") does not support SPE\nSPE requires hardware implementing Armv8.2 and a Linux kernel "
         "4.16 - 4.19 or > 5.1-RC5";
}

bool hostHasSpe() {
  struct stat info;
  return stat("/sys/bus/event_source/devices/arm_spe_0", &info) == 0;
}

// The reason, byte for byte, then what this host shows, each line "On this host: ", then the
// verdict's newline. Natively on x86-64 the host shows exactly its architecture; elsewhere what
// it shows depends on the machine, so only the shape is checked.
void expectMissingPmuVerdict(const std::string& verdict) {
  const std::string reason = missingPmuReason();
  ASSERT_EQ(verdict.substr(0, reason.size()), reason);
  ASSERT_FALSE(verdict.empty());
  EXPECT_EQ(verdict.back(), '\n');
  const std::string findings = verdict.substr(reason.size(), verdict.size() - reason.size() - 1);
#if defined(__x86_64__)
  if (std::string(SPE_PROBE_EMULATOR).empty()) {
    EXPECT_EQ(findings,
              "\nOn this host: this is not a 64-bit Arm host (machine x86_64): SPE exists only on "
              "64-bit Arm (AArch64) processors");
    return;
  }
#endif
  for (const std::string& line : split(findings, '\n')) {
    EXPECT_EQ(line.rfind("On this host: ", 0), 0u) << line;
  }
}

TEST(ProgramVerdictTest, MissingPmuOnThisHost) {
  if (hostHasSpe()) GTEST_SKIP() << "this host publishes an SPE PMU";
  const Outcome outcome = runProbe({});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  expectMissingPmuVerdict(outcome.err);
}

// The evidence lines come between the filter line and the verdict, which stays last.
TEST(ProgramVerdictTest, DebugShowsFilterLineEvidenceThenVerdict) {
  if (hostHasSpe()) GTEST_SKIP() << "this host publishes an SPE PMU";
  const Outcome outcome = runProbe({"--debug"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  const std::string filterLine =
      "Tovrin Orvex sampler: SPE hardware filtering is disabled, no filter specified\n";
  ASSERT_EQ(outcome.err.substr(0, filterLine.size()), filterLine);
  const std::string::size_type verdict = outcome.err.find("SPE profiling could not be initialized: ");
  ASSERT_NE(verdict, std::string::npos) << outcome.err;
  const std::string evidence = outcome.err.substr(filterLine.size(), verdict - filterLine.size());
  const std::vector<std::string> lines = split(evidence, '\n');
  ASSERT_FALSE(lines.empty()) << "no evidence shown";
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("Tovrin Orvex sampler: Host evidence: ", 0), 0u) << line;
  }
  expectMissingPmuVerdict(outcome.err.substr(verdict));
}

}  // namespace
