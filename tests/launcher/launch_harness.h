// Harness of the launcher's process tests: the built launcher run as a child in a process group
// of its own with its output in files, temporary trees, installed copies with Xvfb stand-ins,
// and the checks that nothing of a run is left behind.
#pragma once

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

namespace launcher_test {


using Clock = std::chrono::steady_clock;
// Generous: a launch under emulation and a loaded CI machine take seconds, not minutes.
inline constexpr std::chrono::seconds kEventBound{60};

inline const std::string kLauncher = LAUNCHER_PATH;
inline const std::string kEmulator = LAUNCHER_EMULATOR;
inline const std::string kBuiltXvfbDir = kLauncher.substr(0, kLauncher.rfind('/')) + "/xvfb";
inline const std::string kHint =
    "For more diagnostics set the environment variable ORVEX_OFFLINE_LAUNCHER_LOG to one of:\n"
    "  debug, verbose, xvfb or auth.\n";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

inline bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

inline std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Polls done() until it holds or the bound passes; the bound only limits a failing test.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = kEventBound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Process ids whose environment holds ORVEX_TEST_TAG=tag: the launcher, its watcher, Xvfb and
// PROGRAM all inherit it.
inline std::vector<pid_t> taggedProcesses(const std::string& tag) {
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

inline std::string commandLineOf(pid_t pid) {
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

inline std::string lockContent(pid_t pid) {
  char text[16];
  snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// A display that looks free right now: no display files and a bindable TCP port.
// A socket bound to display n's port on 127.0.0.1 as the launcher binds it (SO_REUSEADDR, so
// a port in TIME_WAIT counts as free), or -1.
inline int bindDisplayPort(int n) {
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

inline int probeFreeDisplay() {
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

inline std::map<std::string, std::string> parseEnvironment(const std::string& text) {
  std::map<std::string, std::string> environment;
  for (const std::string& line : splitOn(text, '\n')) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) environment[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return environment;
}

// Value of the last line "prefix VALUE..." in text, up to the next space.
inline std::string lastWordAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.rfind(prefix);
  if (at == std::string::npos) return "";
  const size_t start = at + prefix.size();
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

inline std::vector<std::string> allWordsAfter(const std::string& text, const std::string& prefix) {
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
inline void expectCleanedUp(const TempDir& dir, const std::string& out, bool withAuthority = true) {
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

inline std::string launcherDirectoryOf(const TempDir& dir) { return dir / "install/bin"; }

// A copy of the launcher in dir/install/bin with xvfbScript as its Xvfb (none when empty);
// "@REAL@" in the script stands for the wrapper of the build tree. Returns the copy's path.
inline std::string installCopy(const TempDir& dir, const std::string& xvfbScript,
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
inline std::vector<std::string> programScript(const std::string& body) {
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

}  // namespace launcher_test
