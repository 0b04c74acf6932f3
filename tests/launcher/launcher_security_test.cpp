// Another local user against orvex-offline: objects planted in /tmp, listeners on the display's
// addresses, a listener raced onto the display the launcher has just chosen, a FIFO waiting for
// the watcher's clean-up, a /tmp/.X11-unix of the wrong owner. The test runs as root; the
// attacker is a second user (an account made for it when possible, else just another uid) in a
// forked child. Each row checks the launcher's status and whole standard error, that PROGRAM
// ran only on the launcher's own Xvfb, that nothing of the run is left, that nothing of the
// attacker's was removed, and that the call came back within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "launch_harness.h"

namespace {

using namespace launcher_test;

// One account per test process: cases run in parallel, and userdel refuses an account that
// another case's attacker process is still running as.
std::string attackerName() { return "orvex-attacker-" + std::to_string(getpid()); }
// Used when no account can be made: an attacker needs nothing but a uid of its own.
constexpr uid_t kFallbackAttacker = 54322;

// The attacker's uid, from an account made for the test run when useradd works here.
class AttackerAccount : public ::testing::Environment {
 public:
  void SetUp() override {
    name_ = attackerName();
    if (getpwnam(name_.c_str()) == nullptr && geteuid() == 0 &&
        system((std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                name_ + " >/dev/null 2>&1")
                   .c_str()) == 0) {
      created_ = true;
    }
    const passwd* entry = getpwnam(name_.c_str());
    uid = entry != nullptr ? entry->pw_uid : kFallbackAttacker;
    gid = entry != nullptr ? entry->pw_gid : kFallbackAttacker;
  }
  void TearDown() override {
    if (created_) (void)system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  uid_t uid = kFallbackAttacker;
  gid_t gid = kFallbackAttacker;

 private:
  bool created_ = false;
  std::string name_;
};

AttackerAccount* const gAttackerAccount = static_cast<AttackerAccount*>(
    ::testing::AddGlobalTestEnvironment(new AttackerAccount));

std::string displayPath(const char* pattern, int n) {
  char path[64];
  snprintf(path, sizeof path, pattern, n);
  return path;
}
std::string lockPath(int n) { return displayPath("/tmp/.X%d-lock", n); }
std::string temporaryLockPath(int n) { return displayPath("/tmp/.tX%d-lock", n); }
std::string socketPath(int n) { return displayPath("/tmp/.X11-unix/X%d", n); }

// What the attacker does, as the attacker.
enum class Plant { kNone, kTcp4Listener, kTcp6Listener, kAbstractSocket, kFifo, kSymlink, kFile };

struct Planting {
  Plant what = Plant::kNone;
  std::string path;  // a file's path, or the symbolic link's target for kSymlink at linkPath
  std::string linkPath;
  int port = 0;
};

// A forked child running as the attacker. It plants, says so, then serves its listeners,
// counting connections and bytes and looking for a cookie in them, until the test stops it.
class Attacker {
 public:
  Attacker() = default;
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  ~Attacker() { (void)stop(); }

  // Empty on success, else why the planting failed.
  std::string plant(const Planting& planting) {
    int ready[2], control[2], report[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0 ||
        pipe2(report, O_CLOEXEC) != 0)
      return strerror(errno);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(control[1]);
      close(report[0]);
      serve(planting, ready[1], control[0], report[1]);
    }
    close(ready[1]);
    close(control[0]);
    close(report[1]);
    control_ = control[1];
    report_ = report[0];
    std::string answer;
    char buffer[256];
    ssize_t length;
    while ((length = read(ready[0], buffer, sizeof buffer)) > 0) answer.append(buffer, length);
    close(ready[0]);
    return answer == "ok" ? "" : "attacker: " + answer;
  }

  // Stops the child and returns its report: "connections N bytes N cookie N".
  std::string stop() {
    if (pid_ <= 0) return report_text_;
    close(control_);
    std::string text;
    char buffer[256];
    ssize_t length;
    while ((length = read(report_, buffer, sizeof buffer)) > 0) text.append(buffer, length);
    close(report_);
    (void)waitpid(pid_, nullptr, 0);
    pid_ = -1;
    report_text_ = text;
    return text;
  }

 private:
  [[noreturn]] static void fail(int ready, const char* what) {
    const std::string text = std::string(what) + ": " + strerror(errno);
    (void)!write(ready, text.data(), text.size());
    _exit(1);
  }

  [[noreturn]] static void serve(const Planting& planting, int ready, int control, int report) {
    const gid_t gid = gAttackerAccount->gid;
    const uid_t uid = gAttackerAccount->uid;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      fail(ready, "setresuid");
    umask(0);
    int listener = -1;
    const int on = 1;
    switch (planting.what) {
      case Plant::kNone:
        break;
      case Plant::kTcp4Listener: {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(planting.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
          fail(ready, "bind 127.0.0.1");
        break;
      }
      case Plant::kTcp6Listener: {
        listener = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(planting.port));
        address.sin6_addr = in6addr_loopback;
        (void)setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
          fail(ready, "bind [::1]");
        break;
      }
      case Plant::kAbstractSocket: {
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + 1, planting.path.data(), planting.path.size());
        const socklen_t size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + planting.path.size());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0)
          fail(ready, "bind abstract");
        break;
      }
      case Plant::kFifo:
        if (mkfifo(planting.path.c_str(), 0666) != 0) fail(ready, "mkfifo");
        break;
      case Plant::kSymlink:
        if (symlink(planting.path.c_str(), planting.linkPath.c_str()) != 0) fail(ready, "symlink");
        break;
      case Plant::kFile: {
        // Names a process of the attacker's, as a stale lock would.
        const int fd = open(planting.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) fail(ready, "create");
        const std::string text = lockContent(getpid());
        (void)!write(fd, text.data(), text.size());
        close(fd);
        break;
      }
    }
    if (listener >= 0 && listen(listener, 16) != 0) fail(ready, "listen");
    (void)!write(ready, "ok", 2);
    close(ready);

    int connections = 0;
    size_t bytes = 0;
    bool cookie = false;
    std::vector<int> peers;
    std::string received;
    for (;;) {
      std::vector<pollfd> watched = {{control, POLLIN, 0}};
      if (listener >= 0) watched.push_back({listener, POLLIN, 0});
      for (int peer : peers) watched.push_back({peer, POLLIN, 0});
      if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
      if (watched[0].revents != 0) break;  // the test stops us
      if (listener >= 0 && (watched[1].revents & POLLIN)) {
        const int peer = accept(listener, nullptr, nullptr);
        if (peer >= 0) {
          ++connections;
          peers.push_back(peer);
        }
      }
      for (size_t i = listener >= 0 ? 2 : 1; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t length = read(watched[i].fd, buffer, sizeof buffer);
        if (length <= 0) {
          close(watched[i].fd);
          peers.erase(std::find(peers.begin(), peers.end(), watched[i].fd));
          continue;
        }
        bytes += static_cast<size_t>(length);
        received.append(buffer, static_cast<size_t>(length));
        cookie = cookie || contains(received, "MIT-MAGIC-COOKIE-1");
      }
    }
    const std::string text = "connections " + std::to_string(connections) + " bytes " +
                             std::to_string(bytes) + " cookie " + std::to_string(cookie);
    (void)!write(report, text.data(), text.size());
    _exit(0);
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  std::string report_text_;
};

// Identity of a directory entry, not followed: "" when absent.
std::string entryIdentity(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return "";
  return std::to_string(status.st_ino) + " " + std::to_string(status.st_mode) + " " +
         std::to_string(status.st_uid);
}

// Abstract local sockets bound for display n, from the kernel's table.
size_t abstractSocketsOf(int n) {
  const std::string name = " @/tmp/.X11-unix/X" + std::to_string(n) + "\n";
  return countOf(readFile("/proc/net/unix"), name);
}

// Removes what the attacker planted, as root, when the row is over.
class PlantedObjects {
 public:
  void add(const std::string& path) { paths_.push_back(path); }
  ~PlantedObjects() {
    for (const std::string& path : paths_) (void)unlink(path.c_str());
  }

 private:
  std::vector<std::string> paths_;
};

// When the attacker strikes.
enum class Moment {
  kBeforeRun,            // on the display the launcher would choose, before it starts
  kDisplayChosen,        // on the display just chosen, before Xvfb binds it
  kWhileProgramRuns,     // on the lock file path of the running display, once removed
  kPrivateSocketDirectory,  // on /tmp/.X11-unix in a /tmp of the launch's own
};

struct AttackCase {
  const char* name;
  Moment moment;
  Plant plant;
  const char* path;  // pattern of the planted path with the display's number, or of the link
  std::string status;
  std::string error;  // the launcher's whole standard error
  // Only for kBeforeRun: the debug line that names why the display was skipped ("@N@" for
  // its number, "@PORT@" for its TCP port).
  const char* skipLine = nullptr;
  // Only for kPrivateSocketDirectory: how the directory is made (its owner is the attacker).
  const char* directorySetUp = nullptr;
};

void PrintTo(const AttackCase& c, std::ostream* out) { *out << c.name; }

// PROGRAM records its environment and the command line of the server holding its display's
// lock file, asks that server for its details, and with "wait" waits until the test has had
// its moment.
std::vector<std::string> serverRecordingProgram(bool wait) {
  return programScript(
      "d=${DISPLAY#localhost:}; "
      "if [ -f /tmp/.X$d-lock ]; then tr '\\0' ' ' < /proc/$(tr -d ' ' < /tmp/.X$d-lock)/cmdline "
      "> $T/server; else echo no lock file > $T/server; fi; "
      "xdpyinfo > $T/xdpyinfo 2>&1; echo $? > $T/xdpyinfo.status; " +
      std::string(wait ? "touch $T/program-running; i=0; while [ ! -e $T/go-on ] && "
                         "[ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
                       : "") +
      "exit 0");
}

// The launch goes through "out=$(orvex-offline ...)": the call returns only once every holder
// of the launcher's standard output has let go of it.
const std::vector<std::string> kCapturedCall = {
    "/bin/sh", "-c",
    "out=$(\"$0\" \"$@\"); s=$?; printf '%s\\n' \"$out\" > $ORVEX_TEST_DIR/captured; exit $s"};

// A private /tmp for the launch, in a mount namespace of its own, holding the attacker's
// /tmp/.X11-unix. The directories of the real /tmp are bound back into it (the test directory
// lives there). After the launch, the directory's state is recorded.
std::vector<std::string> privateTmpCall(const std::string& directorySetUp, uid_t attacker) {
  const std::string script =
      "mount --bind /tmp /mnt && mount -t tmpfs tmpfs /tmp || exit 125; "
      "for e in /mnt/* /mnt/.[!.]*; do "
      "  [ -d \"$e\" ] && [ ! -L \"$e\" ] || continue; b=${e#/mnt/}; "
      "  [ \"$b\" = .X11-unix ] && continue; "
      "  mkdir -p \"/tmp/$b\" && mount --bind \"$e\" \"/tmp/$b\" || exit 125; "
      "done; A=" + std::to_string(attacker) + "; " + directorySetUp +
      " || exit 125; \"$@\"; s=$?; "
      "stat -c '%F %u %a' /tmp/.X11-unix > $ORVEX_TEST_DIR/x11dir; exit $s";
  return {"unshare", "-m", "/bin/sh", "-c", script, "sh"};
}

class LauncherAttackTest : public LauncherTest, public ::testing::WithParamInterface<AttackCase> {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  }
};

TEST_P(LauncherAttackTest, RunsOnlyOnItsOwnServerAndLeavesTheAttackerAlone) {
  const AttackCase& c = GetParam();
  Attacker attacker;
  PlantedObjects planted;
  std::vector<std::string> prefix = kCapturedCall;
  std::string launcher = kLauncher;
  int attacked = -1;
  std::string plantedPath;  // the attacker's directory entry, if the attack plants one
  std::string plantedBefore;
  const auto plantOn = [&](int n) {
    Planting planting;
    planting.what = c.plant;
    planting.port = 6000 + n;
    if (c.path != nullptr) planting.path = displayPath(c.path, n);
    if (c.plant == Plant::kSymlink) {
      planting.linkPath = planting.path;
      planting.path = dir / "nowhere";  // dangling
    }
    if (!planting.linkPath.empty()) plantedPath = planting.linkPath;
    if (c.plant == Plant::kFifo || c.plant == Plant::kFile) plantedPath = planting.path;
    if (!plantedPath.empty()) planted.add(plantedPath);
    const std::string failure = attacker.plant(planting);
    if (!plantedPath.empty()) plantedBefore = entryIdentity(plantedPath);
    return failure;
  };

  switch (c.moment) {
    case Moment::kBeforeRun: {
      attacked = probeFreeDisplay();
      ASSERT_GT(attacked, 0);
      if (c.plant == Plant::kSymlink && c.path == std::string("/tmp/.X11-unix/X%d")) {
        // The launcher makes the directory when absent; so does the attacker's X server.
        (void)mkdir("/tmp/.X11-unix", 01777);
        (void)chmod("/tmp/.X11-unix", 01777);
      }
      const std::string failure = plantOn(attacked);
      if (contains(failure, "Address family not supported") ||
          contains(failure, "Cannot assign requested address"))
        GTEST_SKIP() << "no IPv6 loopback here: " << failure;
      ASSERT_EQ(failure, "");
      break;
    }
    case Moment::kDisplayChosen:
      // The stand-in says which display it was started on and waits for the test's go before
      // the real server binds it; later starts go straight on.
      launcher = installCopy(
          dir, "#!/bin/sh\nT=$ORVEX_TEST_DIR\n"
               "if [ ! -e $T/go ]; then echo ${1#:} > $T/chosen.tmp && mv $T/chosen.tmp $T/chosen; "
               "i=0; while [ ! -e $T/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; fi\n"
               "exec @REAL@ \"$@\"\n");
      break;
    case Moment::kWhileProgramRuns:
      break;
    case Moment::kPrivateSocketDirectory:
      if (system("unshare -m /bin/sh -c 'mount -t tmpfs tmpfs /mnt' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -m cannot mount a private /tmp here";
      prefix = privateTmpCall(c.directorySetUp, gAttackerAccount->uid);
      break;
  }
  const bool programWaits = c.moment == Moment::kWhileProgramRuns;
  const auto started = Clock::now();
  launch.start(dir.path(), serverRecordingProgram(programWaits),
               {"ORVEX_OFFLINE_LAUNCHER_LOG=debug,auth"}, launcher, prefix);

  if (c.moment == Moment::kDisplayChosen) {
    ASSERT_TRUE(waitUntil([&] { return exists(dir / "chosen") || launch.wait(std::chrono::seconds(0)); }))
        << launch.transcript();
    attacked = atoi(readFile(dir / "chosen").c_str());
    ASSERT_GT(attacked, 0) << launch.transcript();
    ASSERT_EQ(plantOn(attacked), "");
    writeFile(dir / "go", "");
  }
  if (c.moment == Moment::kWhileProgramRuns) {
    ASSERT_TRUE(waitUntil([&] {
      return exists(dir / "program-running") || launch.wait(std::chrono::seconds(0));
    })) << launch.transcript();
    attacked = atoi(lastWordAfter(readFile(dir / "env"), "DISPLAY=localhost:").c_str());
    ASSERT_GT(attacked, 0) << launch.transcript();
    // The test removes the lock file as the watcher's clean-up would have begun to; the
    // attacker puts a FIFO in its place before the clean-up reads it.
    ASSERT_EQ(unlink(lockPath(attacked).c_str()), 0) << strerror(errno);
    ASSERT_EQ(plantOn(attacked), "");
    writeFile(dir / "go-on", "");
  }

  // The call returns: the captured output is complete once the launcher and everything that
  // held its standard output have let go.
  ASSERT_TRUE(launch.wait()) << launch.transcript();
  const auto took = Clock::now() - started;
  EXPECT_LT(took, kEventBound);
  EXPECT_EQ(launch.status(), c.status) << launch.transcript();
  std::string error = c.error;
  const size_t uid = error.find("@ATTACKER@");
  if (uid != std::string::npos) error.replace(uid, 10, std::to_string(gAttackerAccount->uid));
  EXPECT_EQ(launch.err(), error) << launch.transcript();
  const std::string out = readFile(dir / "captured");

  const bool programRan = c.status == "exit status 0";
  EXPECT_EQ(exists(dir / "env"), programRan) << out;
  if (programRan) {
    // PROGRAM ran on the launcher's own Xvfb: a display other than the attacked one (unless
    // the server there is ours), served by the process the launcher started with its cookie.
    std::map<std::string, std::string> env = parseEnvironment(readFile(dir / "env"));
    const std::string server = readFile(dir / "server");
    EXPECT_EQ(readFile(dir / "xdpyinfo.status"), "0\n") << readFile(dir / "xdpyinfo");
    if (c.moment != Moment::kWhileProgramRuns) {
      EXPECT_NE(env["DISPLAY"], "localhost:" + std::to_string(attacked)) << out;
    }
    EXPECT_TRUE(contains(server, "-auth " + env["XAUTHORITY"] + " ")) << server;
    EXPECT_TRUE(contains(server, "-displayfd 4")) << server;
  }
  // Whatever the attacker listened with heard nothing from the launcher or PROGRAM.
  const std::string heard = attacker.stop();
  if (c.plant == Plant::kTcp4Listener || c.plant == Plant::kTcp6Listener ||
      c.plant == Plant::kAbstractSocket) {
    EXPECT_EQ(heard, "connections 0 bytes 0 cookie 0");
  }

  // Nothing of the run is left; the attacker's objects are as they were planted. The
  // listeners closed with the attacker's stop; the files stay until this row removes them.
  if (c.moment == Moment::kPrivateSocketDirectory) {
    EXPECT_TRUE(taggedProcesses(dir.path()).empty());
    EXPECT_EQ(readFile(dir / "x11dir"), c.plant == Plant::kSymlink
                                            ? "symbolic link 0 777\n"
                                            : "directory " +
                                                  std::to_string(gAttackerAccount->uid) + " 1777\n");
    for (const std::string& file : allWordsAfter(out, "Write X authority file to ")) {
      EXPECT_FALSE(exists(file)) << file;
    }
    return;
  }
  // Planted before the run, the object keeps the launcher off its display from the start: the
  // search names it (when the search got that far: other launches may free a lower display
  // meanwhile) and no server is ever started there.
  if (c.moment == Moment::kBeforeRun) {
    const std::string number = std::to_string(attacked);
    EXPECT_FALSE(contains(out, "Use X display localhost:" + number + " ")) << out;
    if (atoi(lastWordAfter(out, "Use X display localhost:").c_str()) > attacked) {
      std::string skipped = c.skipLine;
      for (size_t at = skipped.find("@N@"); at != std::string::npos; at = skipped.find("@N@")) {
        skipped.replace(at, 3, number);
      }
      const size_t port = skipped.find("@PORT@");
      if (port != std::string::npos) skipped.replace(port, 6, std::to_string(6000 + attacked));
      EXPECT_TRUE(contains(out, skipped)) << skipped << "\n" << out;
    }
  }
  // The display PROGRAM ran on holds the attacker's FIFO in the last row kind: its lock file
  // cannot be read to tell whose it is, and nothing of ours may be left on it anyway.
  const std::string finalDisplay = lastWordAfter(out, "Use X display localhost:");
  if (atoi(finalDisplay.c_str()) != attacked) {
    expectCleanedUp(dir, out);
  } else {
    EXPECT_TRUE(waitUntil([&] { return taggedProcesses(dir.path()).empty(); })) << out;
    for (const std::string& file : allWordsAfter(out, "Write X authority file to ")) {
      EXPECT_TRUE(waitUntil([&] { return !exists(file); })) << file;
    }
  }
  if (!plantedPath.empty()) {
    ASSERT_NE(plantedBefore, "") << plantedPath;
    EXPECT_EQ(entryIdentity(plantedPath), plantedBefore) << "the attacker's " << plantedPath;
  }
  for (const std::string& display : allWordsAfter(out, "Use X display localhost:")) {
    const int n = atoi(display.c_str());
    SCOPED_TRACE("display " + display);
    for (const std::string& path : {lockPath(n), temporaryLockPath(n), socketPath(n)}) {
      if (path != plantedPath) {
        EXPECT_EQ(entryIdentity(path), "") << path << " left";
      }
    }
    EXPECT_EQ(abstractSocketsOf(n), 0u);
  }
}

const std::string kUnsafeDirectory =
    "; it must be a directory owned by root or by this user with mode 1777\n";

INSTANTIATE_TEST_SUITE_P(
    Attacks, LauncherAttackTest,
    ::testing::Values(
        AttackCase{"ListenerRacedOntoChosenDisplay", Moment::kDisplayChosen, Plant::kTcp4Listener,
                   nullptr, "exit status 0", ""},
        AttackCase{"Ipv6LoopbackListener", Moment::kBeforeRun, Plant::kTcp6Listener, nullptr,
                   "exit status 0", "", "bind to port [::1]:@PORT@: Address already in use\n"},
        AttackCase{"AbstractSocket", Moment::kBeforeRun, Plant::kAbstractSocket,
                   "/tmp/.X11-unix/X%d", "exit status 0", "",
                   "X display @N@ is taken because of the abstract socket @/tmp/.X11-unix/X@N@\n"},
        AttackCase{"FifoAtLockBeforeRun", Moment::kBeforeRun, Plant::kFifo, "/tmp/.X%d-lock",
                   "exit status 0", "", "X display @N@ is taken because of /tmp/.X@N@-lock\n"},
        AttackCase{"FifoAtLockForTheCleanUp", Moment::kWhileProgramRuns, Plant::kFifo,
                   "/tmp/.X%d-lock", "exit status 0", ""},
        AttackCase{"SymlinkedLock", Moment::kBeforeRun, Plant::kSymlink, "/tmp/.X%d-lock",
                   "exit status 0", "", "X display @N@ is taken because of /tmp/.X@N@-lock\n"},
        AttackCase{"SymlinkedSocket", Moment::kBeforeRun, Plant::kSymlink, "/tmp/.X11-unix/X%d",
                   "exit status 0", "",
                   "X display @N@ is taken because of /tmp/.X11-unix/X@N@\n"},
        AttackCase{"StaleTemporaryLock", Moment::kBeforeRun, Plant::kFile, "/tmp/.tX%d-lock",
                   "exit status 0", "", "X display @N@ is taken because of /tmp/.tX@N@-lock\n"},
        AttackCase{"AttackerOwnedSocketDirectory", Moment::kPrivateSocketDirectory, Plant::kNone,
                   nullptr, "exit status 1",
                   "Error: /tmp/.X11-unix is owned by user @ATTACKER@" + kUnsafeDirectory + kHint,
                   nullptr, "mkdir /tmp/.X11-unix && chown $A /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix"},
        AttackCase{"SymlinkedSocketDirectory", Moment::kPrivateSocketDirectory, Plant::kSymlink,
                   nullptr, "exit status 1",
                   "Error: /tmp/.X11-unix is a symbolic link" + kUnsafeDirectory + kHint,
                   nullptr, "mkdir /tmp/attacker && chown $A /tmp/attacker && chmod 1777 /tmp/attacker && "
                   "ln -s /tmp/attacker /tmp/.X11-unix"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
