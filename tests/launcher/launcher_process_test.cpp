// Process tests of orvex-offline: the built launcher runs real programs under the real Xvfb
// (through the wrapper beside it) and is checked from outside: exit status, output, the
// environment PROGRAM saw, and what is left running or on disk afterwards. Other launches may
// race for the same displays at any time, so every check names this test's own display,
// authority file and processes (found through a tag in their environment).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Generous: a launch under emulation and a loaded CI machine take seconds, not minutes.
constexpr std::chrono::seconds kEventBound{60};

const std::string kLauncher = LAUNCHER_PATH;
const std::string kEmulator = LAUNCHER_EMULATOR;
const std::string kBuiltXvfbDir = kLauncher.substr(0, kLauncher.rfind('/')) + "/xvfb";
const std::string kHint =
    "For more diagnostics set the environment variable ORVEX_OFFLINE_LAUNCHER_LOG to one of:\n"
    "  debug, verbose, xvfb or auth.\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Polls done() until it holds or the bound passes; the bound only limits a failing test.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = kEventBound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Process ids whose environment holds ORVEX_TEST_TAG=tag: the launcher, its watcher, Xvfb and
// PROGRAM all inherit it.
std::vector<pid_t> taggedProcesses(const std::string& tag) {
  std::vector<pid_t> found;
  const std::string entry = "ORVEX_TEST_TAG=" + tag;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* item = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(item->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string environment = readFile("/proc/" + std::string(item->d_name) + "/environ");
    for (const std::string& variable : splitOn(environment, '\0')) {
      if (variable == entry) found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

std::string commandLineOf(pid_t pid) {
  std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/orvex-offline-test-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
  }
  ~TempDir() {
    if (!path_.empty()) (void)system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a display file this test created, if it still holds what the test wrote.
class PlantedFile {
 public:
  PlantedFile() = default;
  PlantedFile(std::string path, std::string content) { plant(std::move(path), std::move(content)); }
  void plant(std::string path, std::string content) {
    path_ = std::move(path);
    content_ = std::move(content);
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;
  ~PlantedFile() {
    if (!path_.empty() && readFile(path_) == content_) (void)unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::string content_;
};

std::string lockContent(pid_t pid) {
  char text[16];
  snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// A display that looks free right now: no display files and a bindable TCP port.
// A socket bound to display n's port on 127.0.0.1 as the launcher binds it (SO_REUSEADDR, so
// a port in TIME_WAIT counts as free), or -1.
int bindDisplayPort(int n) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(6000 + n));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int probeFreeDisplay() {
  for (int n = 1; n < 100; ++n) {
    if (exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        exists("/tmp/.X11-unix/X" + std::to_string(n)))
      continue;
    const int fd = bindDisplayPort(n);
    if (fd >= 0) {
      close(fd);
      return n;
    }
  }
  return -1;
}

std::map<std::string, std::string> parseEnvironment(const std::string& text) {
  std::map<std::string, std::string> environment;
  for (const std::string& line : splitOn(text, '\n')) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) environment[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return environment;
}

// Value of the last line "prefix VALUE..." in text, up to the next space.
std::string lastWordAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.rfind(prefix);
  if (at == std::string::npos) return "";
  const size_t start = at + prefix.size();
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

std::vector<std::string> allWordsAfter(const std::string& text, const std::string& prefix) {
  std::vector<std::string> words;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t start = at + prefix.size();
    words.push_back(text.substr(start, text.find_first_of(" \n", start) - start));
  }
  return words;
}

// One run of the launcher in its own process group, with its output in files of dir.
class Launch {
 public:
  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  // Runs in the launcher's process just before the exec, after the clean caller state is set
  // up: a caller's signal mask, dispositions, limits or inherited descriptors.
  void setCallerState(std::function<void()> callerState) { callerState_ = std::move(callerState); }
  // The launcher is reaped only here: until then its process id, and so its process group id,
  // cannot be reused, and killing the group cannot hit a stranger. The group holds what is
  // left of PROGRAM; the watcher and Xvfb sit in a group of their own.
  ~Launch() {
    if (pid_ <= 0) return;
    (void)kill(-pid_, SIGKILL);
    (void)waitpid(pid_, nullptr, 0);
  }

  // startBarrier: when given, the child blocks until that pipe reaches end-of-file, so that
  // many launches start at one moment.
  void start(const std::string& dir, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment,
             const std::string& launcher = kLauncher, const std::vector<std::string>& prefix = {},
             const int* startBarrier = nullptr) {
    dir_ = dir;
    std::vector<std::string> command = prefix;
    for (const std::string& word : splitOn(kEmulator, ' ')) command.push_back(word);
    command.push_back(launcher);
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables = {"PATH=/usr/bin:/bin", "ORVEX_TEST_TAG=" + dir,
                                          "ORVEX_TEST_DIR=" + dir};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) variables.push_back(std::string(name) + "=" + value);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());

    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    const std::string out = dir + "/launcher.out";
    const std::string err = dir + "/launcher.err";

    fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    // The caller of the launcher: default dispositions, nothing blocked, core files allowed,
    // only descriptors 0 to 2 open.
    (void)setpgid(0, 0);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGPIPE, SIGSEGV}) {
      (void)::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit core{};
    (void)getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    (void)setrlimit(RLIMIT_CORE, &core);
    if (startBarrier != nullptr) {
      (void)close(startBarrier[1]);
      char byte;
      while (read(startBarrier[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int in = open("/dev/null", O_RDONLY);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || outFd < 0 || errFd < 0) _exit(121);
    (void)dup2(in, 0);
    (void)dup2(outFd, 1);
    (void)dup2(errFd, 2);
    for (int fd = 3; fd < 4096; ++fd) (void)close(fd);
    if (callerState_) callerState_();
    execvpe(argv[0], argv.data(), envp.data());
    _exit(122);
  }

  // Waits for the launcher to end, without reaping it; false when it did not end in time.
  bool wait(std::chrono::seconds bound = kEventBound) {
    if (!ended_) {
      ended_ = waitUntil(
          [&] {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid != pid_)
              return false;
            status_ = describe(info);
            return true;
          },
          bound);
    }
    return ended_;
  }

  pid_t pid() const { return pid_; }
  // "exit status N", "signal NAME" or "signal NAME (core dumped)".
  const std::string& status() const { return status_; }
  std::string out() const { return readFile(dir_ + "/launcher.out"); }
  std::string err() const { return readFile(dir_ + "/launcher.err"); }
  // Both streams, for failure messages.
  std::string transcript() const {
    return "--- launcher stdout:\n" + out() + "--- launcher stderr:\n" + err();
  }

 private:
  static std::string describe(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
    return std::string("signal ") + strsignal(info.si_status) +
           (info.si_code == CLD_DUMPED ? " (core dumped)" : "");
  }

  std::function<void()> callerState_;
  std::string dir_;
  pid_t pid_ = -1;
  std::string status_ = "running";
  bool ended_ = false;
};

// After a launch has ended: nothing of it runs any more, its authority files are gone, and
// the display's lock and socket files are gone unless another live server now holds it.
// withAuthority: the launch got as far as writing an authority file.
void expectCleanedUp(const TempDir& dir, const std::string& out, bool withAuthority = true) {
  const std::vector<std::string> authorityFiles =
      allWordsAfter(out, "Write X authority file to ");
  const std::string display = lastWordAfter(out, "Use X display localhost:");
  ASSERT_FALSE(display.empty()) << "no display announced:\n" << out;
  if (withAuthority) {
    ASSERT_FALSE(authorityFiles.empty()) << "no authority file announced:\n" << out;
  }
  const std::string lock = "/tmp/.X" + display + "-lock";
  const std::string socket = "/tmp/.X11-unix/X" + display;
  // An X server takes the lock file before it listens and gives it up after closing its
  // sockets: without a lock file the display's port must be free.
  auto portFree = [&] {
    const int fd = bindDisplayPort(atoi(display.c_str()));
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  auto displayFilesGone = [&] {
    if (!exists(lock)) return !exists(socket) && portFree();
    // A server of another launch may have taken the display since.
    const pid_t holder = static_cast<pid_t>(atoi(readFile(lock).c_str()));
    const std::string command = holder > 0 ? commandLineOf(holder) : "";
    if (command.empty()) return false;
    for (const std::string& file : authorityFiles) {
      if (contains(command, file)) return false;
    }
    return true;
  };
  std::vector<pid_t> left;
  const bool done = waitUntil([&] {
    left = taggedProcesses(dir.path());
    if (!left.empty()) return false;
    for (const std::string& file : authorityFiles) {
      if (exists(file)) return false;
    }
    return displayFilesGone();
  });
  std::string running;
  for (pid_t pid : left) running += std::to_string(pid) + ": " + commandLineOf(pid) + "\n";
  EXPECT_TRUE(done) << "left behind for display " << display << ":\n"
                    << running << (exists(lock) ? lock + " exists\n" : "")
                    << (exists(socket) ? socket + " exists\n" : "")
                    << (portFree() ? "" : "its port is taken\n") << "authority files:\n"
                    << out;
}

std::string launcherDirectoryOf(const TempDir& dir) { return dir / "install/bin"; }

// A copy of the launcher in dir/install/bin with xvfbScript as its Xvfb (none when empty);
// "@REAL@" in the script stands for the wrapper of the build tree. Returns the copy's path.
std::string installCopy(const TempDir& dir, const std::string& xvfbScript,
                        mode_t xvfbMode = 0755) {
  const std::string bin = launcherDirectoryOf(dir);
  EXPECT_EQ(system(("mkdir -p '" + bin + "/xvfb/fonts'").c_str()), 0);
  const std::string copy = bin + "/orvex-offline";
  writeFile(copy, readFile(kLauncher), 0755);
  EXPECT_EQ(symlink((kBuiltXvfbDir + "/fonts/misc").c_str(), (bin + "/xvfb/fonts/misc").c_str()),
            0);
  if (!xvfbScript.empty()) {
    std::string script = xvfbScript;
    const std::string real = "@REAL@";
    for (size_t at = script.find(real); at != std::string::npos; at = script.find(real)) {
      script.replace(at, real.size(), kBuiltXvfbDir + "/Xvfb");
    }
    writeFile(bin + "/xvfb/Xvfb", script, xvfbMode);
  }
  return copy;
}

// PROGRAM as a shell script that first records what it was given into the test directory;
// the environment file appears last, in one rename.
std::vector<std::string> programScript(const std::string& body) {
  return {"/bin/sh", "-c",
          "T=$ORVEX_TEST_DIR; tr '\\0' '\\n' < /proc/$$/cmdline > $T/cmdline; "
          "env > $T/env.tmp && mv $T/env.tmp $T/env; " +
              body};
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()) << strerror(errno); }
  bool emulated() const { return !kEmulator.empty(); }
  TempDir dir;
  Launch launch;
};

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
  // The stand-in loses its display once: it plants a lock file naming a live process (this
  // test) and exits at once. Should a real server win the display first, it simply fails again.
  const std::string holder = lockContent(getpid());
  const std::string copy = installCopy(
      dir,
      "#!/bin/sh\nT=$ORVEX_TEST_DIR\n"
      "if [ ! -e $T/lost-display ]; then\n"
      "  d=${1#:}\n"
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

// Takes TCP connections on a port and closes each at once, recording when it came.
class ConnectionRecorder {
 public:
  explicit ConnectionRecorder(int port) {
    fd_ = bindDisplayPort(port - 6000);
    if (fd_ >= 0 && listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~ConnectionRecorder() { (void)stopAndTake(); }
  ConnectionRecorder(const ConnectionRecorder&) = delete;
  ConnectionRecorder& operator=(const ConnectionRecorder&) = delete;
  bool listening() const { return fd_ >= 0; }
  // Stops listening and returns the times of the connections taken.
  std::vector<Clock::time_point> stopAndTake() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return times_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd listener{fd_, POLLIN, 0};
      if (poll(&listener, 1, 100) <= 0) continue;
      const int connection = accept(fd_, nullptr, nullptr);
      if (connection < 0) continue;
      times_.push_back(Clock::now());
      close(connection);  // an X client waiting for the server's greeting gives up
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

// A server that takes connections but never answers as an X server: six attempts, the later
// ones 1, 4, 9, 16 and 25 seconds after the one before, then "Could not use X display", and the
// watcher stops the server and removes its files.
TEST_F(LauncherTest, GivesUpOnAServerThatNeverAccepts) {
  // The stand-in holds the display as a server would (lock file with its process id, the
  // display announced on descriptor 4) and stays until the watcher interrupts it; the test
  // listens on the display's port for it.
  const std::string copy = installCopy(
      dir,
      "#!/bin/sh\nd=${1#:}\n"
      "(set -C; printf '%10d\\n' $$ > /tmp/.X$d-lock) 2>/dev/null || exit 1\n"
      "echo $d >&4; exec 4>&-\n"
      "echo $d > $ORVEX_TEST_DIR/display.tmp && mv $ORVEX_TEST_DIR/display.tmp "
      "$ORVEX_TEST_DIR/display\n"
      "exec sleep 600\n");
  launch.start(dir.path(), programScript("exit 0"), {"ORVEX_OFFLINE_LAUNCHER_LOG=auth"}, copy);
  ASSERT_TRUE(waitUntil(
      [&] { return exists(dir / "display") || launch.wait(std::chrono::seconds(0)); }))
      << launch.transcript();
  const std::string display = splitOn(readFile(dir / "display"), '\n').at(0);
  ConnectionRecorder recorder(6000 + atoi(display.c_str()));
  ASSERT_TRUE(recorder.listening()) << "port of display " << display << " taken";
  ASSERT_TRUE(launch.wait(std::chrono::seconds(120))) << launch.transcript();
  const std::vector<Clock::time_point> times = recorder.stopAndTake();

  EXPECT_EQ(launch.status(), "exit status 1") << launch.transcript();
  EXPECT_EQ(launch.err(), "Error: Could not use X display localhost:" + display + "\n" + kHint);
  EXPECT_FALSE(exists(dir / "env")) << "PROGRAM ran";
  // Six attempts; attempt 0 may come before the announcement, and then tries no connection.
  EXPECT_GE(countOf(launch.out(), ") = (nil)\n"), 5u) << launch.out();
  EXPECT_LE(countOf(launch.out(), ") = (nil)\n"), 6u) << launch.out();
  // Attempt 0 may come before the test listens; the recorded ones are the last attempts.
  ASSERT_GE(times.size(), 4u);
  ASSERT_LE(times.size(), 6u);
  const size_t first = 6 - times.size();
  for (size_t i = 1; i < times.size(); ++i) {
    const int attempt = static_cast<int>(first + i);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]);
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    EXPECT_GE(gap.count(), attempt * attempt * 1000 - 100);
    EXPECT_LE(gap.count(), attempt * attempt * 1000 + 5000);
  }
  expectCleanedUp(dir, launch.out());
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
