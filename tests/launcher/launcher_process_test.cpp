// Process tests of orvex-offline: the built launcher runs real programs under the real Xvfb
// (through the wrapper beside it) and is checked from outside: exit status, output, the
// environment PROGRAM saw, and what is left running or on disk afterwards. Other launches may
// race for the same displays at any time, so every check names this test's own display,
// authority file and processes (found through a tag in their environment).
#include "launch_harness.h"

#include <gtest/gtest.h>

namespace {

using namespace launcher_test;

struct AuthorityEntry {
  unsigned family = 0;
  std::string address, number, name, data;
};

// The X authority file format: big-endian 16-bit family, then four counted byte strings.
std::vector<AuthorityEntry> parseAuthority(const std::string& bytes, bool* wellFormed) {
  std::vector<AuthorityEntry> entries;
  size_t at = 0;
  auto take16 = [&](unsigned* value) {
    if (at + 2 > bytes.size()) return false;
    *value = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
    return true;
  };
  auto takeCounted = [&](std::string* value) {
    unsigned length;
    if (!take16(&length) || at + length > bytes.size()) return false;
    *value = bytes.substr(at, length);
    at += length;
    return true;
  };
  *wellFormed = true;
  while (at < bytes.size()) {
    AuthorityEntry entry;
    if (!take16(&entry.family) || !takeCounted(&entry.address) || !takeCounted(&entry.number) ||
        !takeCounted(&entry.name) || !takeCounted(&entry.data)) {
      *wellFormed = false;
      break;
    }
    entries.push_back(entry);
  }
  return entries;
}

std::string hex(const std::string& bytes) {
  std::string text;
  char digits[3];
  for (unsigned char byte : bytes) {
    snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

TEST_F(LauncherTest, ProgramRunsOnPrivateDisplayWithFreshCookie) {
  std::vector<std::string> arguments = programScript(
      "cp $XAUTHORITY $T/authority; stat -c %a $XAUTHORITY > $T/authority.mode; "
      "xdpyinfo > $T/xdpyinfo 2>&1; echo $? > $T/xdpyinfo.status; "
      "XAUTHORITY=$T/none xdpyinfo > $T/refused 2>&1; echo $? > $T/refused.status; "
      "exit 0");
  arguments.push_back("first");
  arguments.push_back("with space");
  arguments.push_back("");
  launch.start(dir.path(), arguments,
               {"ORVEX_OFFLINE=7", "ORVEX_OFFLINE_LAUNCHER_LOG=verbose"});
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  ASSERT_EQ(launch.status(), "exit status 0") << launch.transcript();

  std::map<std::string, std::string> env = parseEnvironment(readFile(dir / "env"));
  const std::string display = lastWordAfter(launch.out(), "Use X display ");
  EXPECT_EQ(env["DISPLAY"], display);
  EXPECT_EQ(env["DISPLAY"].rfind("localhost:", 0), 0u) << env["DISPLAY"];
  EXPECT_EQ(env["ORVEX_OFFLINE"], "1");
  // The caller had neither DISPLAY nor XAUTHORITY.
  EXPECT_EQ(env.count("ORVEX_TARGET_DISPLAY"), 0u);
  EXPECT_EQ(env.count("ORVEX_TARGET_XAUTHORITY"), 0u);
  const std::string authority = env["XAUTHORITY"];
  EXPECT_EQ(authority.size(), 27u) << authority;
  EXPECT_EQ(authority.rfind("/tmp/.qeb-xauthority-", 0), 0u) << authority;

  // PROGRAM's argv[0] is the given path; the other arguments arrive unchanged.
  const std::vector<std::string> cmdline = [&] {
    std::vector<std::string> words;
    std::istringstream in(readFile(dir / "cmdline"));
    for (std::string word; std::getline(in, word);) words.push_back(word);
    return words;
  }();
  ASSERT_EQ(cmdline.size(), 6u) << readFile(dir / "cmdline");
  EXPECT_EQ(cmdline[0], "/bin/sh");
  EXPECT_EQ(cmdline[3], "first");
  EXPECT_EQ(cmdline[4], "with space");
  EXPECT_EQ(cmdline[5], "");

  // One MIT-MAGIC-COOKIE-1 entry of 16 bytes for this host and display, readable by the
  // owner only.
  EXPECT_EQ(readFile(dir / "authority.mode"), "600\n");
  bool wellFormed = false;
  const std::vector<AuthorityEntry> entries = parseAuthority(readFile(dir / "authority"), &wellFormed);
  EXPECT_TRUE(wellFormed);
  ASSERT_EQ(entries.size(), 1u);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(entries[0].family, 256u);
  EXPECT_EQ(entries[0].address, host);
  EXPECT_EQ(entries[0].number, display.substr(display.find(':') + 1));
  EXPECT_EQ(entries[0].name, "MIT-MAGIC-COOKIE-1");
  ASSERT_EQ(entries[0].data.size(), 16u);
  const std::string cookie = entries[0].data;
  const std::string everything = launch.out() + launch.err();
  EXPECT_FALSE(contains(everything, cookie));
  EXPECT_FALSE(contains(everything, hex(cookie)));

  // A real client sees the fixed screen; one without the cookie is refused.
  const std::string info = readFile(dir / "xdpyinfo");
  EXPECT_EQ(readFile(dir / "xdpyinfo.status"), "0\n") << info;
  EXPECT_TRUE(contains(info, "dimensions:    1024x768 pixels")) << info;
  EXPECT_TRUE(contains(info, "depth of root window:    24 planes")) << info;
  EXPECT_NE(readFile(dir / "refused.status"), "0\n") << readFile(dir / "refused");
  EXPECT_TRUE(contains(readFile(dir / "refused"), "unable to open display"))
      << readFile(dir / "refused");

  expectCleanedUp(dir, launch.out());
}

// Neither the launcher's error stream nor its null device reaches PROGRAM: ls lists its own
// descriptors, the caller's three and the directory it reads (the lowest free number).
TEST_F(LauncherTest, ProgramGetsOnlyTheCallersDescriptors) {
  launch.start(dir.path(), {"/bin/ls", "/proc/self/fd"}, {});
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  ASSERT_EQ(launch.status(), "exit status 0") << launch.transcript();
  EXPECT_EQ(launch.out(), "0\n1\n2\n3\n");
}

// How PROGRAM or the launcher ends, and what the launcher's caller sees.
enum class Ending { kNone, kKillLauncher, kInterruptGroup };
struct EndCase {
  const char* name;
  std::vector<std::string> program;
  Ending ending;
  std::string status;       // as Launch::status gives it
  std::string errorOutput;  // the launcher's whole standard error
};

// Test listings show the case's name, not its bytes.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class LauncherEndTest : public LauncherTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LauncherEndTest, MirrorsProgramAndCleansUp) {
  const EndCase& c = GetParam();
  launch.start(dir.path(), c.program, {"ORVEX_OFFLINE_LAUNCHER_LOG=auth"});
  if (c.ending != Ending::kNone) {
    ASSERT_TRUE(waitUntil([&] { return exists(dir / "env"); })) << launch.transcript();
    if (c.ending == Ending::kKillLauncher) {
      ASSERT_EQ(kill(launch.pid(), SIGKILL), 0);
    } else {
      // The launcher ignores SIGINT once PROGRAM runs; the terminal's Ctrl-C reaches the group.
      // Under emulation the host's view of the dispositions is the emulator's own.
      if (!emulated()) {
        const std::string statusFile = "/proc/" + std::to_string(launch.pid()) + "/status";
        ASSERT_TRUE(waitUntil([&] {
          const std::string ignored = lastWordAfter(readFile(statusFile), "SigIgn:\t");
          return !ignored.empty() && (std::stoull(ignored, nullptr, 16) & (1ull << (SIGINT - 1)));
        }));
      }
      ASSERT_EQ(kill(-launch.pid(), SIGINT), 0);
    }
  }
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  EXPECT_EQ(launch.status(), c.status) << launch.transcript();
  std::string err = launch.err();
  // qemu-user reports a guest's death by a signal itself; that line is the emulator's.
  const std::string emulatorLine = "qemu: uncaught target signal ";
  if (emulated() && err.rfind(emulatorLine, 0) == 0) err.erase(0, err.find('\n') + 1);
  EXPECT_EQ(err, c.errorOutput) << launch.transcript();
  // The launcher wrote no core file, whatever PROGRAM did.
  EXPECT_FALSE(exists(dir / "core"));
  // PROGRAM outlives a killed launcher; end it so that only the launcher's own clean-up counts.
  if (c.ending == Ending::kKillLauncher) (void)kill(-launch.pid(), SIGKILL);
  expectCleanedUp(dir, launch.out());
}

const std::string kWaitInProgram = "exec sleep 600";

INSTANTIATE_TEST_SUITE_P(
    Endings, LauncherEndTest,
    ::testing::Values(
        EndCase{"ExitStatus", programScript("exit 3"), Ending::kNone, "exit status 3", ""},
        EndCase{"ProgramCrash", programScript("ulimit -c 0; kill -SEGV $$"), Ending::kNone,
                "signal Segmentation fault", ""},
        EndCase{"ProgramNotExecutable", {"/nonexistent/program", "x"}, Ending::kNone,
                "exit status 1", "/nonexistent/program: No such file or directory\n"},
        EndCase{"LauncherKilled", programScript(kWaitInProgram), Ending::kKillLauncher,
                "signal Killed", ""},
        EndCase{"TerminalInterrupt", programScript(kWaitInProgram), Ending::kInterruptGroup,
                "signal Interrupt", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Log variable settings and the lines they must and must not bring. The launcher runs from a
// copy with an Xvfb stand-in that announces itself and then runs the real server, reached
// through a symbolic link in another directory.
struct LogCase {
  const char* name;
  std::vector<std::string> environment;
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kDebugLines = {"Connection attempt 0 to X display\n",
                                              "Unlink X authority file /tmp/.qeb-xauthority-",
                                              "Cleaning up /tmp/.X"};
const std::vector<std::string> kAuthLines = {"Use X display localhost:",
                                             "Write X authority file to /tmp/.qeb-xauthority-",
                                             "XOpenDisplay(localhost:"};
const std::string kXvfbLine = "Xvfb stand-in speaking";

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LauncherLogTest : public LauncherTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LauncherLogTest, ShowsOnlyTheChosenLevels) {
  const LogCase& c = GetParam();
  const std::string copy = installCopy(
      dir, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$ORVEX_TEST_DIR/xvfb.args\"\n"
           "echo '" + kXvfbLine + " on stdout'\necho '" + kXvfbLine + " on stderr' >&2\n"
           "exec @REAL@ \"$@\"\n");
  ASSERT_EQ(mkdir((dir / "link").c_str(), 0755), 0);
  ASSERT_EQ(symlink(copy.c_str(), (dir / "link/orvex-offline").c_str()), 0);
  launch.start(dir.path(), programScript("exit 0"), c.environment, dir / "link/orvex-offline");
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  ASSERT_EQ(launch.status(), "exit status 0") << launch.transcript();
  // The watcher's lines come after the launcher has ended.
  ASSERT_TRUE(waitUntil([&] { return taggedProcesses(dir.path()).empty(); }));
  const std::string all = launch.out() + launch.err();
  for (const std::string& line : c.shown) EXPECT_TRUE(contains(all, line)) << line << "\n" << all;
  for (const std::string& line : c.hidden) EXPECT_FALSE(contains(all, line)) << line << "\n" << all;
  // Xvfb lives beside the link's target, with its own fonts, on the display and cookie found.
  const std::string bin = launcherDirectoryOf(dir);
  const std::vector<std::string> xvfb = splitOn(readFile(dir / "xvfb.args"), '\n');
  ASSERT_EQ(xvfb.size(), 11u) << readFile(dir / "xvfb.args");
  std::map<std::string, std::string> env = parseEnvironment(readFile(dir / "env"));
  ASSERT_EQ(env["DISPLAY"].rfind("localhost:", 0), 0u) << env["DISPLAY"];
  EXPECT_EQ(xvfb[0], bin + "/xvfb/Xvfb");
  EXPECT_EQ(xvfb[1], env["DISPLAY"].substr(strlen("localhost")));
  EXPECT_EQ(std::vector<std::string>(xvfb.begin() + 2, xvfb.begin() + 7),
            (std::vector<std::string>{"-screen", "0", "1024x768x24", "-fp",
                                      bin + "/xvfb/fonts/misc"}));
  EXPECT_EQ(xvfb[7], "-auth");
  EXPECT_EQ(xvfb[8], env["XAUTHORITY"]);
  EXPECT_EQ(xvfb[8].rfind("/tmp/.qeb-xauthority-", 0), 0u) << xvfb[8];
  // Xvfb announces the display on descriptor 4 once it listens on every transport.
  EXPECT_EQ(xvfb[9], "-displayfd");
  EXPECT_EQ(xvfb[10], "4");
  // Without the debug level Xlib's complaints and anything else stay off standard error.
  if (std::find(c.shown.begin(), c.shown.end(), kDebugLines[0]) == c.shown.end()) {
    std::string err = launch.err();
    const std::string xvfbLine = kXvfbLine + " on stderr\n";
    if (contains(err, xvfbLine)) err.erase(err.find(xvfbLine), xvfbLine.size());
    EXPECT_EQ(err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LauncherLogTest,
    ::testing::Values(
        LogCase{"Silent", {}, {}, join(join(kDebugLines, kAuthLines), {kXvfbLine})},
        LogCase{"Debug", {"ORVEX_OFFLINE_LAUNCHER_LOG=debug"}, kDebugLines,
                join(kAuthLines, {kXvfbLine})},
        LogCase{"Auth", {"ORVEX_OFFLINE_LAUNCHER_LOG=auth"}, kAuthLines,
                join(kDebugLines, {kXvfbLine})},
        LogCase{"DebugAndXvfb", {"ORVEX_OFFLINE_LAUNCHER_LOG=debug,xvfb"},
                join(kDebugLines, {kXvfbLine + " on stdout", kXvfbLine + " on stderr"}),
                kAuthLines},
        LogCase{"Verbose", {"ORVEX_OFFLINE_LAUNCHER_LOG=verbose"},
                join(join(kDebugLines, kAuthLines), {kXvfbLine}), {}},
        LogCase{"CaseSensitive", {"ORVEX_OFFLINE_LAUNCHER_LOG=Debug Auth Xvfb Verbose"}, {},
                join(join(kDebugLines, kAuthLines), {kXvfbLine})},
        LogCase{"EmptyFirstPrefixWins",
                {"QEB_OFFLINE_LAUNCHER_LOG=", "ORVEX_OFFLINE_LAUNCHER_LOG=verbose"}, {},
                join(join(kDebugLines, kAuthLines), {kXvfbLine})},
        LogCase{"PrefixOrder",
                {"ORVEX_OFFLINE_LAUNCHER_LOG=debug", "VESPORA_OFFLINE_LAUNCHER_LOG=xvfb",
                 "KYL_OFFLINE_LAUNCHER_LOG=auth"},
                kAuthLines, join(kDebugLines, {kXvfbLine})},
        LogCase{"VesporaPrefix",
                {"ORVEX_OFFLINE_LAUNCHER_LOG=auth", "VESPORA_OFFLINE_LAUNCHER_LOG=debug"},
                kDebugLines, join(kAuthLines, {kXvfbLine})}),
    [](const auto& info) { return std::string(info.param.name); });

// A display with a stale lock file, or whose TCP port another socket holds, is skipped and
// named at the debug level; the launcher leaves the stale file alone.
struct TakenCase {
  const char* name;
  bool byLockFile;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }

class LauncherTakenDisplayTest : public LauncherTest,
                                 public ::testing::WithParamInterface<TakenCase> {};

TEST_P(LauncherTakenDisplayTest, SkipsTheDisplay) {
  // A live process id: an X server racing for this display must not take the file over as
  // stale, which it would do for a dead one (the launcher itself never reads it).
  const std::string leftover = lockContent(getpid());
  // Racing launches can free a lower display meanwhile, so that the search never reaches the
  // occupied one; such a round proves nothing and is repeated.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir roundDir;
    PlantedFile lock;
    int listener = -1;
    int n = -1;
    for (int tries = 0; tries < 20 && n < 0; ++tries) {
      const int candidate = probeFreeDisplay();
      ASSERT_GT(candidate, 0);
      if (GetParam().byLockFile) {
        const std::string path = "/tmp/.X" + std::to_string(candidate) + "-lock";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) continue;  // taken in the meantime
        ASSERT_EQ(write(fd, leftover.data(), leftover.size()),
                  static_cast<ssize_t>(leftover.size()));
        close(fd);
        lock.plant(path, leftover);
      } else {
        // Another program listening on the display's port, with no display files.
        listener = bindDisplayPort(candidate);
        if (listener >= 0 && listen(listener, 1) != 0) {
          close(listener);
          listener = -1;
        }
        if (listener < 0) continue;
      }
      n = candidate;
    }
    ASSERT_GT(n, 0);
    const std::string number = std::to_string(n);

    Launch run;
    run.start(roundDir.path(), programScript("exit 0"), {"ORVEX_OFFLINE_LAUNCHER_LOG=debug,auth"});
    ASSERT_TRUE(run.wait()) << run.transcript();
    if (listener >= 0) close(listener);
    EXPECT_EQ(run.status(), "exit status 0") << run.transcript();
    const std::string out = run.out();
    EXPECT_NE(parseEnvironment(readFile(roundDir / "env"))["DISPLAY"], "localhost:" + number);
    expectCleanedUp(roundDir, out);
    if (GetParam().byLockFile) {
      EXPECT_EQ(readFile("/tmp/.X" + number + "-lock"), leftover);
    }
    if (atoi(lastWordAfter(out, "Use X display localhost:").c_str()) < n) continue;

    if (GetParam().byLockFile) {
      EXPECT_TRUE(contains(out, "Warning: X display " + number + " is taken because of /tmp/.X" +
                                    number + "-lock\nRemove this file if there is no X server :" +
                                    number + "\n"))
          << out;
    } else {
      EXPECT_TRUE(contains(out, "bind to port " + std::to_string(6000 + n) + ": ")) << out;
    }
    EXPECT_FALSE(contains(out, "Could not use X display localhost:" + number + " ")) << out;
    return;
  }
  FAIL() << "other launches kept freeing lower displays";
}

INSTANTIATE_TEST_SUITE_P(Probes, LauncherTakenDisplayTest,
                         ::testing::Values(TakenCase{"StaleLockFile", true},
                                           TakenCase{"BusyTcpPort", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Xvfb loses its display to another server: the attempt's watcher removes that attempt's
// authority file but leaves the winner's lock file alone, the next attempt takes another
// display, and PROGRAM still finds the caller's display and authority file recorded.
TEST_F(LauncherTest, RetriesAfterLostDisplayRace) {
  // The stand-in loses its display once: it puts a lock file naming a live process (this
  // test) in place of the one the launcher took for it, and exits at once. Should a real
  // server win the display first, it simply fails again.
  const std::string holder = lockContent(getpid());
  const std::string copy = installCopy(
      dir,
      "#!/bin/sh\nT=$ORVEX_TEST_DIR\n"
      "if [ ! -e $T/lost-display ]; then\n"
      "  d=${1#:}\n"
      "  rm -f /tmp/.X$d-lock\n"
      "  if (set -C; printf '%10d\\n' " + std::to_string(getpid()) + " > /tmp/.X$d-lock) "
      "2>/dev/null; then\n"
      "    echo $XAUTHORITY > $T/lost-auth; echo $d > $T/lost-display\n"
      "  fi\n"
      "  exit 1\n"
      "fi\n"
      "exec @REAL@ \"$@\"\n");
  launch.start(dir.path(), programScript("exit 0"),
               {"DISPLAY=:0", "XAUTHORITY=/caller/xauthority",
                "ORVEX_OFFLINE_LAUNCHER_LOG=debug,auth"},
               copy);
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  const std::vector<std::string> lost = splitOn(readFile(dir / "lost-display"), '\n');
  ASSERT_EQ(lost.size(), 1u) << launch.transcript();
  const std::string lostDisplay = lost[0];
  PlantedFile winnerLock("/tmp/.X" + lostDisplay + "-lock", holder);
  ASSERT_EQ(launch.status(), "exit status 0") << launch.transcript();

  const std::string out = launch.out();
  EXPECT_TRUE(contains(out, "Could not use X display localhost:" + lostDisplay +
                                " (Xvfb failed to start) - retry other display ...\n"))
      << out;
  std::map<std::string, std::string> env = parseEnvironment(readFile(dir / "env"));
  EXPECT_NE(env["DISPLAY"], "localhost:" + lostDisplay);
  EXPECT_EQ(env["ORVEX_TARGET_DISPLAY"], ":0");
  EXPECT_EQ(env["ORVEX_TARGET_XAUTHORITY"], "/caller/xauthority");
  const std::string lostAuthority = splitOn(readFile(dir / "lost-auth"), '\n').at(0);
  EXPECT_NE(env["XAUTHORITY"], lostAuthority);
  expectCleanedUp(dir, out);
  EXPECT_FALSE(exists(lostAuthority));
  EXPECT_EQ(readFile("/tmp/.X" + lostDisplay + "-lock"), holder)
      << "the winner's lock file was touched";
}

// Many launches at one moment race for the same displays; every one must end up on a display
// of its own within the bounded number of Xvfb starts.
TEST_F(LauncherTest, SimultaneousLaunchesAllSucceedOnDistinctDisplays) {
  constexpr int kLaunches = 12;
  std::vector<TempDir> dirs(kLaunches);
  std::vector<Launch> launches(kLaunches);
  int barrier[2];
  ASSERT_EQ(pipe(barrier), 0);
  for (int i = 0; i < kLaunches; ++i) {
    ASSERT_FALSE(dirs[i].path().empty());
    launches[i].start(dirs[i].path(),
                      programScript("i=0; while [ ! -e " + dir.path() +
                                    "/go ] && [ $i -lt 3000 ]; do sleep 0.05; i=$((i+1)); done"),
                      {"ORVEX_OFFLINE_LAUNCHER_LOG=debug,auth"}, kLauncher, {}, barrier);
  }
  close(barrier[0]);
  close(barrier[1]);
  // All hold their displays at the same time before any of them ends.
  EXPECT_TRUE(waitUntil(
      [&] {
        for (int i = 0; i < kLaunches; ++i) {
          if (!exists(dirs[i] / "env") && !launches[i].wait(std::chrono::seconds(0))) return false;
        }
        return true;
      },
      std::chrono::seconds(180)));
  writeFile(dir / "go", "");
  std::set<std::string> displays;
  size_t mostStarts = 0;
  for (int i = 0; i < kLaunches; ++i) {
    ASSERT_TRUE(launches[i].wait()) << launches[i].transcript();
    EXPECT_EQ(launches[i].status(), "exit status 0") << launches[i].transcript();
    displays.insert(parseEnvironment(readFile(dirs[i] / "env"))["DISPLAY"]);
    mostStarts = std::max(mostStarts, countOf(launches[i].out(), "Connection attempt 0 "));
  }
  EXPECT_EQ(displays.size(), static_cast<size_t>(kLaunches));
  RecordProperty("MostXvfbStarts", static_cast<int>(mostStarts));
  printf("most Xvfb starts of one launch: %zu\n", mostStarts);
  for (int i = 0; i < kLaunches; ++i) expectCleanedUp(dirs[i], launches[i].out());
}

// An Xvfb that exits at once costs a bounded number of starts; each attempt's watcher removes
// its authority file.
TEST_F(LauncherTest, XvfbExitingAtOnceGivesUpAfterBoundedStarts) {
  const std::string copy = installCopy(dir, "#!/bin/sh\nexit 1\n");
  launch.start(dir.path(), programScript("exit 0"), {"ORVEX_OFFLINE_LAUNCHER_LOG=debug,auth"},
               copy);
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  EXPECT_EQ(launch.status(), "exit status 1") << launch.transcript();
  EXPECT_FALSE(exists(dir / "env")) << "PROGRAM ran";
  const std::string err = launch.err();
  const std::string giveUp = " times; giving up\n" + kHint;
  ASSERT_TRUE(contains(err, giveUp)) << err;
  const size_t at = err.rfind("Error: Xvfb exited before accepting connections ");
  ASSERT_NE(at, std::string::npos) << err;
  const int bound = atoi(err.c_str() + at + strlen("Error: Xvfb exited before accepting connections "));
  EXPECT_GE(bound, 10);
  EXPECT_FALSE(contains(err, "Unable to execute")) << err;
  EXPECT_EQ(countOf(launch.out(), "(Xvfb failed to start) - retry other display ...\n"),
            static_cast<size_t>(bound - 1));
  EXPECT_EQ(allWordsAfter(launch.out(), "Write X authority file to ").size(),
            static_cast<size_t>(bound));
  // A display whose server failed once is not tried again in the same run.
  const std::vector<std::string> displays = allWordsAfter(launch.out(), "Use X display ");
  EXPECT_EQ(std::set<std::string>(displays.begin(), displays.end()).size(), displays.size())
      << launch.out();
  expectCleanedUp(dir, launch.out());
}

// What the launcher's caller or host may leave it: each row is one caller state or host
// fault. The launcher must end as specified, with one message, PROGRAM's own status where
// PROGRAM ran, and nothing of the run left running or on disk.
enum class Server { kBuilt, kNoSystemXvfb, kNoWrapper, kWrapperNotExecutable };

struct CallerCase {
  const char* name;
  std::function<void()> callerState;  // in the launcher's process, just before its exec
  Server server;
  std::string status;
  std::string error;  // the launcher's whole standard error; "@BIN@": the launcher's directory
  // Signal bits (1 << (signal - 1)): PROGRAM's exact blocked set, which is the caller's (bash
  // between them keeps SIGCHLD to itself), and signals it must still find ignored; only when
  // PROGRAM runs, and then the blocked set is never empty.
  uint64_t programBlocked, programIgnored;
  const char* emulatorSkip;  // why the row cannot run under qemu-user, or nullptr
};

// Test listings show the case's name, not its bytes.
void PrintTo(const CallerCase& c, std::ostream* out) { *out << c.name; }

constexpr uint64_t bit(int signal) { return uint64_t{1} << (signal - 1); }

void blockSignal(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  (void)sigprocmask(SIG_BLOCK, &set, nullptr);
}

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// A user id no process runs as, so that the process limit counts only the launch's own.
constexpr uid_t kLoneUser = 54321;

// PROGRAM records the signal state its children start with, then exits with 3. bash, not sh:
// sh clears the mask and SIGCHLD for its children, bash passes them on (except a blocked
// SIGCHLD, which it needs itself).
std::vector<std::string> recordingProgram() {
  std::vector<std::string> program = programScript(
      "grep -E '^Sig(Blk|Ign):' /proc/self/status > $T/signals; exit 3");
  program[0] = "/bin/bash";
  return program;
}

// Xvfb as a stand-in that records the descriptors it was started with (target and open flags,
// listed by a child shell while the stand-in itself waits with nothing redirected), then runs
// the real server with exactly those.
const std::string kRecordingXvfb =
    "#!/bin/sh\n"
    "sh -c 'find /proc/$PPID/fd -mindepth 1 -printf \"%f %l\\n\" > \"$1\"; "
    "grep -H ^flags: /proc/$PPID/fdinfo/* > \"$2\" 2>/dev/null' "
    "sh $ORVEX_TEST_DIR/xvfb.fds $ORVEX_TEST_DIR/xvfb.flags\n"
    "exec @REAL@ \"$@\"\n";

// The descriptors an exec passes on, from the stand-in's record: those without close-on-exec,
// as "target" or, for a pipe, "write-only pipe" or "read pipe"; pipe inodes go to pipes.
std::map<int, std::string> passedDescriptors(const TempDir& dir, std::map<int, std::string>* pipes) {
  std::map<int, std::string> targets;
  for (const std::string& line : splitOn(readFile(dir / "xvfb.fds"), '\n')) {
    targets[atoi(line.c_str())] = line.substr(line.find(' ') + 1);
  }
  std::map<int, std::string> passed;
  for (const std::string& line : splitOn(readFile(dir / "xvfb.flags"), '\n')) {
    const size_t name = line.rfind('/');
    const size_t flags = line.find("flags:");
    if (name == std::string::npos || flags == std::string::npos) continue;
    const int fd = atoi(line.c_str() + name + 1);
    const unsigned long bits = std::stoul(line.substr(flags + strlen("flags:")), nullptr, 8);
    if ((bits & O_CLOEXEC) != 0 || targets.count(fd) == 0) continue;
    std::string target = targets[fd];
    if (target.rfind("pipe:", 0) == 0) {
      (*pipes)[fd] = target;
      target = (bits & O_ACCMODE) == O_WRONLY ? "write-only pipe" : "read pipe";
    }
    passed[fd] = target;
  }
  return passed;
}

class LauncherCallerTest : public LauncherTest,
                           public ::testing::WithParamInterface<CallerCase> {};

TEST_P(LauncherCallerTest, EndsCleanly) {
  const CallerCase& c = GetParam();
  if (emulated() && c.emulatorSkip != nullptr) GTEST_SKIP() << c.emulatorSkip;
  std::string launcher = kLauncher;
  switch (c.server) {
    case Server::kBuilt:
      launcher = installCopy(dir, kRecordingXvfb);
      // A row may run the launcher as another user.
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0) << strerror(errno);
      break;
    case Server::kNoSystemXvfb: {
      // The installed wrapper itself, pointed at a system Xvfb that is not there.
      std::string wrapper = readFile(kBuiltXvfbDir + "/Xvfb");
      const size_t at = wrapper.find("system_xvfb=");
      ASSERT_NE(at, std::string::npos) << wrapper;
      wrapper.replace(at, wrapper.find('\n', at) - at, "system_xvfb=/nonexistent/Xvfb");
      launcher = installCopy(dir, wrapper);
      break;
    }
    case Server::kNoWrapper:
      launcher = installCopy(dir, "");
      break;
    case Server::kWrapperNotExecutable:
      launcher = installCopy(dir, readFile(kBuiltXvfbDir + "/Xvfb"), 0644);
      break;
  }
  launch.setCallerState(c.callerState);
  launch.start(dir.path(), recordingProgram(), {"ORVEX_OFFLINE_LAUNCHER_LOG=auth"}, launcher);
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  EXPECT_EQ(launch.status(), c.status) << launch.transcript();
  std::string error = c.error;
  const size_t bin = error.find("@BIN@");
  if (bin != std::string::npos) error.replace(bin, 5, launcherDirectoryOf(dir));
  EXPECT_EQ(launch.err(), error) << launch.transcript();

  const bool programRan = c.status == "exit status 3";
  EXPECT_EQ(exists(dir / "env"), programRan) << launch.transcript();
  if (programRan) {
    // Every row that runs PROGRAM has a blocked set for it to inherit.
    ASSERT_NE(c.programBlocked, 0u) << "row without a blocked set";
    const std::string signals = readFile(dir / "signals");
    const uint64_t blocked = std::stoull(lastWordAfter(signals, "SigBlk:\t"), nullptr, 16);
    const uint64_t ignored = std::stoull(lastWordAfter(signals, "SigIgn:\t"), nullptr, 16);
    EXPECT_EQ(blocked, c.programBlocked) << signals;
    EXPECT_EQ(ignored & c.programIgnored, c.programIgnored) << signals;
    // Xvfb gets the caller's standard descriptors (output and error silenced) and the server
    // pipe's write end, twice: descriptor 3 and its copy 4 for the display announcement.
    // Nothing else: no launcher pipe, not its saved standard error or null device, nothing the
    // caller had open.
    std::map<int, std::string> pipes;
    const std::map<int, std::string> passed = passedDescriptors(dir, &pipes);
    const std::map<int, std::string> expected = {{0, "/dev/null"},
                                                 {1, "/dev/null"},
                                                 {2, "/dev/null"},
                                                 {3, "write-only pipe"},
                                                 {4, "write-only pipe"}};
    EXPECT_EQ(passed, expected) << readFile(dir / "xvfb.fds") << readFile(dir / "xvfb.flags");
    EXPECT_EQ(pipes[3], pipes[4]);
  }
  expectCleanedUp(dir, launch.out());
}

INSTANTIATE_TEST_SUITE_P(
    CallerStates, LauncherCallerTest,
    ::testing::Values(
        CallerCase{"SignalsBlocked",
                   [] {
                     sigset_t set;
                     sigemptyset(&set);
                     for (int signal : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&set, signal);
                     (void)sigprocmask(SIG_BLOCK, &set, nullptr);
                   },
                   Server::kBuilt, "exit status 3", "", bit(SIGINT) | bit(SIGTERM), 0, nullptr},
        CallerCase{"ChildSignalIgnored",
                   [] {
                     (void)signal(SIGCHLD, SIG_IGN);
                     blockSignal(SIGUSR1);
                   },
                   Server::kBuilt, "exit status 3", "", bit(SIGUSR1), bit(SIGCHLD), nullptr},
        CallerCase{"ManyInheritedDescriptors",
                   [] {
                     // Descriptors 3 to 1102 on the test directory: the launcher's own land
                     // above FD_SETSIZE.
                     rlimit limit{};
                     (void)getrlimit(RLIMIT_NOFILE, &limit);
                     limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
                     if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
                     const int fd = open(".", O_RDONLY | O_DIRECTORY);
                     for (int i = 0; i < 1099; ++i) {
                       if (dup(fd) < 0) _exit(124);
                     }
                     blockSignal(SIGUSR2);
                   },
                   Server::kBuilt, "exit status 3", "", bit(SIGUSR2), 0, nullptr},
        CallerCase{"WatcherForkFails",
                   [] {
                     // Room for the launcher and one child: the intermediate child cannot fork
                     // the watcher. Root ignores the limit, so the launch runs as a lone user.
                     const rlimit two{2, 2};
                     if (setrlimit(RLIMIT_NPROC, &two) != 0 || setgid(kLoneUser) != 0 ||
                         setuid(kLoneUser) != 0)
                       _exit(125);
                   },
                   Server::kBuilt, "exit status 1",
                   repeated("fork: Resource temporarily unavailable\n", 25) +
                       "Error: Xvfb exited before accepting connections 25 times; giving up\n" +
                       kHint,
                   0, 0, "qemu-user's own threads count against the process limit"},
        CallerCase{"NoSystemXvfb", nullptr, Server::kNoSystemXvfb, "exit status 1",
                   "Error: Unable to execute /nonexistent/Xvfb (the xvfb package provides it)\n" +
                       kHint,
                   0, 0, nullptr},
        CallerCase{"WrapperMissing", nullptr, Server::kNoWrapper, "exit status 1",
                   "Error: Unable to execute @BIN@/xvfb/Xvfb (check the file exists)\n" + kHint, 0,
                   0, nullptr},
        CallerCase{"WrapperNotExecutable", nullptr, Server::kWrapperNotExecutable,
                   "exit status 1",
                   "Error: Unable to execute @BIN@/xvfb/Xvfb (check the file exists)\n" + kHint, 0,
                   0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Descriptor limits from far too low up to enough: every launch ends with status 1 and one
// error, or runs PROGRAM; a limit just too low for the pipes gives the pipe error; nothing is
// left in any case. The stand-in gives Xvfb its usual limit back, so only the launcher's own
// limit is under test.
TEST_F(LauncherTest, DescriptorLimitTooLowLeavesNothing) {
  const std::string copy = installCopy(dir, "#!/bin/sh\nulimit -n 1024\nexec @REAL@ \"$@\"\n");
  bool pipeFailed = false;
  bool programRan = false;
  for (rlim_t limit = 4; limit <= 64 && !programRan; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    TempDir run;
    Launch attempt;
    attempt.setCallerState([limit] {
      rlimit descriptors{};
      (void)getrlimit(RLIMIT_NOFILE, &descriptors);
      descriptors.rlim_cur = limit;
      (void)setrlimit(RLIMIT_NOFILE, &descriptors);
    });
    // PROGRAM inherits the limit too: it opens nothing.
    attempt.start(run.path(), {"/bin/sh", "-c", "exit 3"}, {"ORVEX_OFFLINE_LAUNCHER_LOG=auth"},
                  copy);
    ASSERT_TRUE(attempt.wait()) << attempt.transcript();
    const std::string err = attempt.err();
    const std::string out = attempt.out();
    printf("descriptor limit %d: %s, %s\n", static_cast<int>(limit), attempt.status().c_str(),
           err.substr(0, err.find('\n')).c_str());
    if (attempt.status() == "exit status 3") {
      programRan = true;
      EXPECT_EQ(err, "");
      expectCleanedUp(run, out);
      continue;
    }
    EXPECT_EQ(attempt.status(), "exit status 1") << attempt.transcript();
    if (contains(err, "pipe")) {
      pipeFailed = true;
      EXPECT_EQ(err, "pipe: Too many open files\n");
      expectCleanedUp(run, out);
    } else {
      // Failed before it had an authority file of its own or any process.
      EXPECT_TRUE(taggedProcesses(run.path()).empty());
      for (const std::string& file : allWordsAfter(out, "Write X authority file to ")) {
        EXPECT_FALSE(exists(file)) << file;
      }
    }
  }
  EXPECT_TRUE(pipeFailed);
  EXPECT_TRUE(programRan);
}

// Xvfb ready only 3 seconds after its start: attempts 0 and 1 fail (the server has not
// announced the display yet, so no connection is even tried), and the attempt that succeeds
// comes only when its whole wait has passed (attempt 2 after 0 + 1 + 4 seconds); readiness
// itself cuts no wait short.
TEST_F(LauncherTest, SlowServerIsUsedAtTheScheduledAttempt) {
  const std::string copy = installCopy(dir, "#!/bin/sh\nsleep 3\nexec @REAL@ \"$@\"\n");
  const auto started = Clock::now();
  launch.start(dir.path(), programScript("exit 0"), {"ORVEX_OFFLINE_LAUNCHER_LOG=debug,auth"},
               copy);
  ASSERT_TRUE(waitUntil(
      [&] { return exists(dir / "env") || launch.wait(std::chrono::seconds(0)); }));
  const auto programStarted = Clock::now() - started;
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  ASSERT_EQ(launch.status(), "exit status 0") << launch.transcript();
  const std::string out = launch.out();
  const size_t failed = countOf(out, "Connection attempt ") - 1;
  // Generous at the top: the server may need up to 9 seconds after attempt 2 to be ready.
  ASSERT_GE(failed, 2u) << out;
  ASSERT_LE(failed, 3u) << out;
  EXPECT_TRUE(contains(out, "Connection attempt " + std::to_string(failed) +
                                " to X display\nXOpenDisplay(localhost:"))
      << out;
  EXPECT_EQ(countOf(out, ") = (nil)\n"), countOf(out, "XOpenDisplay(localhost:") - 1) << out;
  const int waited[] = {0, 1, 5, 14};  // seconds of waiting before attempts 0 to 3
  EXPECT_GE(programStarted, std::chrono::seconds(waited[failed]));
  expectCleanedUp(dir, out);
}

// A server that takes connections but never answers as an X server: six attempts, the later
// ones 1, 4, 9, 16 and 25 seconds after the one before, then "Could not use X display", and the
// watcher stops the server and removes its files.
TEST_F(LauncherTest, GivesUpOnAServerThatNeverAccepts) {
  // The stand-in holds the display as a server would: the lock file the launcher took for it,
  // the display's port, the display announced on descriptor 4. It takes each connection and
  // closes it at once (an X client waiting for the server's greeting gives up), recording
  // when it came, until the watcher interrupts it.
  const std::string copy = installCopy(
      dir,
      "#!/bin/sh\nexec python3 -c '\n"
      "import os, socket, sys, time\n"
      "d = int(sys.argv[1][1:]); t = os.environ[\"ORVEX_TEST_DIR\"]\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((\"127.0.0.1\", 6000 + d)); s.listen(16)\n"
      "os.write(4, b\"%d\\n\" % d); os.close(4)\n"
      "open(t + \"/display.tmp\", \"w\").write(\"%d\\n\" % d)\n"
      "os.rename(t + \"/display.tmp\", t + \"/display\")\n"
      "times = open(t + \"/connections\", \"a\")\n"
      "while True:\n"
      "    c, _ = s.accept(); times.write(\"%d\\n\" % (time.monotonic() * 1000)); times.flush()\n"
      "    c.close()\n"
      "' \"$@\"\n");
  launch.start(dir.path(), programScript("exit 0"), {"ORVEX_OFFLINE_LAUNCHER_LOG=auth"}, copy);
  ASSERT_TRUE(waitUntil(
      [&] { return exists(dir / "display") || launch.wait(std::chrono::seconds(0)); }))
      << launch.transcript();
  const std::string display = splitOn(readFile(dir / "display"), '\n').at(0);
  ASSERT_TRUE(launch.wait(std::chrono::seconds(120))) << launch.transcript();
  std::vector<long long> times;
  for (const std::string& line : splitOn(readFile(dir / "connections"), '\n')) {
    times.push_back(std::stoll(line));
  }

  EXPECT_EQ(launch.status(), "exit status 1") << launch.transcript();
  EXPECT_EQ(launch.err(), "Error: Could not use X display localhost:" + display + "\n" + kHint);
  EXPECT_FALSE(exists(dir / "env")) << "PROGRAM ran";
  // Six attempts; attempt 0 may come before the announcement, and then tries no connection.
  const size_t refused = countOf(launch.out(), ") = (nil)\n");
  EXPECT_GE(refused, 5u) << launch.out();
  EXPECT_LE(refused, 6u) << launch.out();
  // The recorded connections are those of the last attempts.
  ASSERT_EQ(times.size(), refused);
  const size_t first = 6 - times.size();
  for (size_t i = 1; i < times.size(); ++i) {
    const int attempt = static_cast<int>(first + i);
    const long long gap = times[i] - times[i - 1];
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    EXPECT_GE(gap, attempt * attempt * 1000 - 100);
    EXPECT_LE(gap, attempt * attempt * 1000 + 5000);
  }
  expectCleanedUp(dir, launch.out());
}

// The reader of the launcher's output goes away once it has the authority and display lines:
// the launcher dies of SIGPIPE on its next write, and its watcher, writing its own debug lines
// into the same pipe, still stops Xvfb and removes the authority and display files. (A line
// count would not do: displays that other tests hold add warning lines first, and the two
// lines come from different processes, in either order.)
TEST_F(LauncherTest, WatcherOutlivesTheReaderOfItsOutput) {
  launch.start(dir.path(), programScript("exit 0"), {"ORVEX_OFFLINE_LAUNCHER_LOG=debug,auth"},
               kLauncher,
               {"/bin/sh", "-c",
                "\"$0\" \"$@\" | awk '{ print } /Write X authority file to /{ a = 1 }"
                " /Use X display localhost:/{ d = 1 } a && d { exit }'"
                " > $ORVEX_TEST_DIR/first-lines"});
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  const std::string firstLines = readFile(dir / "first-lines");
  ASSERT_TRUE(contains(firstLines, "Write X authority file to ")) << firstLines;
  expectCleanedUp(dir, firstLines);
}

TEST_F(LauncherTest, UsageError) {
  launch.start(dir.path(), {}, {"ORVEX_OFFLINE_LAUNCHER_LOG=verbose"});
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  EXPECT_EQ(launch.status(), "exit status 1");
  EXPECT_EQ(launch.err(), "Error: Usage: orvex-offline PROGRAM\n" + kHint);
  EXPECT_EQ(launch.out(), "");
  EXPECT_TRUE(taggedProcesses(dir.path()).empty());
}

// In a mount namespace of its own, with a private /tmp where every display has a lock file.
// The directories of the real /tmp are bound back into it: the build tree, the emulator's
// library prefix and the test directory may all live there.
TEST_F(LauncherTest, NoFreeDisplay) {
  const std::string takeAll =
      "mount --bind /tmp /mnt && mount -t tmpfs tmpfs /tmp || exit 125; "
      "for e in /mnt/* /mnt/.[!.]*; do "
      "  [ -d \"$e\" ] && [ ! -L \"$e\" ] || continue; b=${e#/mnt/}; "
      "  [ \"$b\" = .X11-unix ] && continue; "
      "  mkdir -p \"/tmp/$b\" && mount --bind \"$e\" \"/tmp/$b\" || exit 125; "
      "done; n=1; "
      "while [ $n -le 99 ]; do : > /tmp/.X$n-lock; n=$((n+1)); done; exec \"$@\"";
  if (system("unshare -r -m /bin/sh -c 'mount -t tmpfs tmpfs /tmp' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare -r -m cannot mount a private /tmp here (no user namespaces)";
  }
  launch.start(dir.path(), programScript("exit 0"), {"ORVEX_OFFLINE_LAUNCHER_LOG=debug"},
               kLauncher, {"unshare", "-r", "-m", "/bin/sh", "-c", takeAll, "sh"});
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  EXPECT_EQ(launch.status(), "exit status 1") << launch.transcript();
  EXPECT_EQ(launch.err(), "Error: Could not find free X display\n" + kHint) << launch.transcript();
  EXPECT_TRUE(contains(launch.out(), "Warning: X display 99 is taken because of /tmp/.X99-lock"))
      << launch.out();
  EXPECT_FALSE(exists(dir / "env"));
  EXPECT_TRUE(taggedProcesses(dir.path()).empty());
}

}  // namespace
