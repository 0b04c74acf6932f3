// Runs the built socket-askpass against a front end listening on a real local socket in this
// process, with the Qt event loop serving the front end while the relay runs.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bound on waiting for a process; only a hung relay or client comes near it.
constexpr int kBoundMs = 60000;

const char* const kSocketVariables[] = {
    "QEB_REMOTE_ASKPASS_SOCKET",
    "KYL_REMOTE_ASKPASS_SOCKET",
    "VESPORA_REMOTE_ASKPASS_SOCKET",
    "ORVEX_REMOTE_ASKPASS_SOCKET",
};

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "askpass-test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr)
        new QCoreApplication(argc, argv);
}

// The relay's command line: the program itself, or the emulator that runs it in a cross build.
QStringList relayCommand()
{
    QStringList command = QString(ASKPASS_EMULATOR).split('|', Qt::SkipEmptyParts);
    command << ASKPASS_PROGRAM;
    return command;
}

std::string text(const QByteArray& bytes) { return bytes.toStdString(); }

// The environment of a child: ours without any of the socket variables, with a UTF-8 locale so
// that the relay decodes its arguments the same way everywhere.
QProcessEnvironment childEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : kSocketVariables)
        env.remove(name);
    env.insert("LC_ALL", "C.UTF-8");
    return env;
}

// A child process started with fork and exec, its output collected while the Qt event loop
// keeps serving the front end. QProcess is not used: under qemu-user its pidfd start fails, and
// its clean-up then signals pid -1, which is every process we may signal.
class ChildProcess
{
public:
    static constexpr uid_t kSameUser = static_cast<uid_t>(-1);

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess()
    {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
        for (int fd : {outFd, errFd})
            if (fd >= 0)
                ::close(fd);
    }

    // Starts COMMAND with ENV; standard output goes to a pipe, or to STDOUTFILE when given.
    // With RUNAS, the child runs as that user (and group of the same number).
    bool start(const QStringList& command, const QProcessEnvironment& env,
               const QString& stdoutFile = QString(), uid_t runAs = kSameUser)
    {
        const QString program = QStandardPaths::findExecutable(command.first());
        if (program.isEmpty()) {
            error = "not found: " + command.first().toLocal8Bit();
            return false;
        }
        // Everything the child needs is built before fork: it only duplicates and executes.
        std::vector<QByteArray> argStore, envStore;
        argStore.push_back(QFile::encodeName(program));
        for (const QString& arg : command.mid(1))
            argStore.push_back(arg.toLocal8Bit());
        for (const QString& entry : env.toStringList())
            envStore.push_back(entry.toLocal8Bit());
        std::vector<char*> argv, envp;
        for (QByteArray& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (QByteArray& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int outTarget = -1;
        int outPipe[2] = {-1, -1};
        int errPipe[2] = {-1, -1};
        if (!stdoutFile.isEmpty())
            outTarget = ::open(QFile::encodeName(stdoutFile).constData(), O_WRONLY | O_CLOEXEC);
        else if (::pipe2(outPipe, O_CLOEXEC) == 0)
            outTarget = outPipe[1];
        if (devNull < 0 || outTarget < 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            error = "cannot set up the child's descriptors: " + QByteArray(std::strerror(errno));
            return false;
        }
        pid = ::fork();
        if (pid == 0) {
            if (::dup2(devNull, 0) < 0 || ::dup2(outTarget, 1) < 0 || ::dup2(errPipe[1], 2) < 0)
                ::_exit(126);
            if (runAs != kSameUser &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(runAs, runAs, runAs) != 0 ||
                 ::setresuid(runAs, runAs, runAs) != 0))
                ::_exit(125);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const int forkErrno = errno;
        ::close(devNull);
        ::close(outTarget);
        ::close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
        if (pid < 0) {
            error = "fork: " + QByteArray(std::strerror(forkErrno));
            return false;
        }
        watch(outFd, &out);
        watch(errFd, &err);
        return true;
    }

    // Serves the event loop until the child has ended, or false at the bound.
    bool wait(int boundMs)
    {
        QElapsedTimer clock;
        clock.start();
        // Wakes the loop now and then, so that the end of the child and the bound are noticed.
        QTimer tick;
        tick.start(10);
        while (!reap()) {
            if (clock.hasExpired(boundMs)) {
                error = "still running after the bound";
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        collect();
        return true;
    }

    // Serves the event loop until standard output holds a whole line, or false at the bound.
    bool waitForLine(int boundMs)
    {
        QElapsedTimer clock;
        clock.start();
        QTimer tick;
        tick.start(10);
        while (!out.contains('\n')) {
            if (clock.hasExpired(boundMs) || reap())
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    // Takes in what the child has written so far and the notifiers have not yet delivered.
    void collect()
    {
        drain(outFd, &out);
        drain(errFd, &err);
    }

    // The exit status, or -1 when the child was killed by a signal.
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    QByteArray out;
    QByteArray err;
    QByteArray error;

private:
    bool reap()
    {
        if (!ended && pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
        return ended;
    }

    void watch(int fd, QByteArray* sink)
    {
        if (fd < 0)
            return;
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QSocketNotifier* raw = notifier.get();
        QObject::connect(raw, &QSocketNotifier::activated, raw, [raw, fd, sink] {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                sink->append(buffer, static_cast<int>(n));
            else if (n == 0 || errno != EINTR)
                raw->setEnabled(false);
        });
        notifiers.push_back(std::move(notifier));
    }

    static void drain(int fd, QByteArray* sink)
    {
        if (fd < 0)
            return;
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            sink->append(buffer, static_cast<int>(n));
    }

    pid_t pid = -1;
    bool ended = false;
    int status = 0;
    int outFd = -1;
    int errFd = -1;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
};

struct ProcessResult {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program while the event loop keeps serving the front end, until it ends or the bound.
ProcessResult runServing(const QStringList& command, const QProcessEnvironment& env,
                         const QString& stdoutFile = QString(),
                         uid_t runAs = ChildProcess::kSameUser)
{
    ChildProcess child;
    ProcessResult run;
    if (!child.start(command, env, stdoutFile, runAs)) {
        run.err = child.error;
        return run;
    }
    run.finished = child.wait(kBoundMs);
    run.exitCode = child.exitCode();
    run.out = child.out;
    run.err = child.err + child.error;
    return run;
}

enum class Answer {
    Reply,            // answer the prompt and keep the connection open
    ReplyThenClose,   // answer and close at once
    CloseOnAccept,    // close without reading anything
    CloseAfterPrompt, // read the prompt, close without answering
};

// The process that listens on the socket: reads each prompt up to 0x04 and answers it.
class FrontEnd
{
public:
    FrontEnd(const QString& path, Answer answer,
             std::function<QByteArray(const QByteArray&)> reply)
        : answer(answer), reply(std::move(reply))
    {
        QLocalServer::removeServer(path);
        listening = server.listen(path);
        QObject::connect(&server, &QLocalServer::newConnection, [this] { accept(); });
    }

    bool listening = false;
    int connections = 0;
    std::vector<QByteArray> prompts;
    QString error() const { return server.errorString(); }

private:
    void accept()
    {
        while (QLocalSocket* peer = server.nextPendingConnection()) {
            ++connections;
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            if (answer == Answer::CloseOnAccept) {
                peer->close();
                continue;
            }
            auto received = std::make_shared<QByteArray>();
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, received] {
                received->append(peer->readAll());
                if (!received->contains('\x04'))
                    return;
                prompts.push_back(*received);
                received->clear();
                if (answer == Answer::CloseAfterPrompt) {
                    peer->close();
                    return;
                }
                peer->write(reply(prompts.back()));
                peer->flush();
                if (answer == Answer::ReplyThenClose)
                    peer->disconnectFromServer();
            });
        }
    }

    QLocalServer server;
    Answer answer;
    std::function<QByteArray(const QByteArray&)> reply;
};

class AskPassTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ensureApplication(); }

    void SetUp() override { ASSERT_TRUE(dir.isValid()) << text(dir.errorString().toLocal8Bit()); }

    QString path(const char* name) const { return dir.filePath(name); }

    QTemporaryDir dir{QDir::tempPath() + "/askpass-XXXXXX"};
};

// --- Replies and prompts ----------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    QStringList arguments;
    QByteArray reply;
    Answer answer;
    QByteArray expectedPrompt;
    QByteArray expectedOut;
    int expectedExit;
};

const ReplyCase kReplyCases[] = {
    {"PromptAndPassword", {"Password:"}, "0secret\n", Answer::Reply,
     "Password:\n\x04", "secret\n", 0},
    {"NoArgument", {}, "0secret\n", Answer::Reply, "\n\x04", "secret\n", 0},
    {"OnlyFirstArgument", {"first", "second"}, "0secret\n", Answer::Reply,
     "first\n\x04", "secret\n", 0},
    {"OutsideLatin1BecomesQuestionMark", {"P\u00e4sswort f\u00fcr \u0436:"}, "0x", Answer::Reply,
     "P\xe4sswort f\xfcr ?:\n\x04", "x", 0},
    {"StatusOnly", {"Password:"}, "0", Answer::Reply, "Password:\n\x04", "", 0},
    {"FailureStatusPrintsText", {"Password:"}, "1oops", Answer::Reply,
     "Password:\n\x04", "oops", 1},
    {"TextKeptUnchanged", {"Password:"}, QByteArray("0a\0b\r\n\n", 7), Answer::Reply,
     "Password:\n\x04", QByteArray("a\0b\r\n\n", 6), 0},
    // The peer's close arrives as a socket error after the answer and must change nothing.
    {"PeerClosesAfterAnswer", {"Password:"}, "0secret", Answer::ReplyThenClose,
     "Password:\n\x04", "secret", 0},
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class AskPassReplyTest : public AskPassTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(AskPassReplyTest, RelaysPromptAndPrintsReply)
{
    const ReplyCase& c = GetParam();
    FrontEnd frontEnd(path("front-end"), c.answer, [&](const QByteArray&) { return c.reply; });
    ASSERT_TRUE(frontEnd.listening) << text(frontEnd.error().toLocal8Bit());

    QProcessEnvironment env = childEnvironment();
    env.insert("ORVEX_REMOTE_ASKPASS_SOCKET", path("front-end"));
    const ProcessResult run = runServing(relayCommand() + c.arguments, env);

    ASSERT_TRUE(run.finished) << text(run.err);
    ASSERT_EQ(frontEnd.prompts.size(), 1u) << text(run.err);
    EXPECT_EQ(text(frontEnd.prompts[0]), text(c.expectedPrompt));
    EXPECT_EQ(text(run.out), text(c.expectedOut));
    EXPECT_EQ(run.exitCode, c.expectedExit) << text(run.err);
    EXPECT_EQ(text(run.err), "");
}

INSTANTIATE_TEST_SUITE_P(Replies, AskPassReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Which variable names the socket ----------------------------------------------------------

// Values: "@front-end" is the listening socket, "@missing" a path where nothing listens.
struct LookupCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    bool connects;
    bool errorLine; // a failed connection reports itself; no variable at all stays silent
};

const LookupCase kLookupCases[] = {
    {"OrvexAlone", {{"ORVEX_REMOTE_ASKPASS_SOCKET", "@front-end"}}, true, false},
    {"VesporaBeforeOrvex",
     {{"VESPORA_REMOTE_ASKPASS_SOCKET", "@front-end"}, {"ORVEX_REMOTE_ASKPASS_SOCKET", "@missing"}},
     true, false},
    {"KylBeforeVespora",
     {{"KYL_REMOTE_ASKPASS_SOCKET", "@front-end"},
      {"VESPORA_REMOTE_ASKPASS_SOCKET", "@missing"},
      {"ORVEX_REMOTE_ASKPASS_SOCKET", "@missing"}},
     true, false},
    {"QebFirst",
     {{"QEB_REMOTE_ASKPASS_SOCKET", "@front-end"},
      {"KYL_REMOTE_ASKPASS_SOCKET", "@missing"},
      {"VESPORA_REMOTE_ASKPASS_SOCKET", "@missing"},
      {"ORVEX_REMOTE_ASKPASS_SOCKET", "@missing"}},
     true, false},
    {"EmptyQebStillChosen",
     {{"QEB_REMOTE_ASKPASS_SOCKET", ""}, {"ORVEX_REMOTE_ASKPASS_SOCKET", "@front-end"}},
     false, true},
    {"EmptyVesporaStillChosen",
     {{"VESPORA_REMOTE_ASKPASS_SOCKET", ""}, {"ORVEX_REMOTE_ASKPASS_SOCKET", "@front-end"}},
     false, true},
    {"NoVariable", {}, false, false},
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class AskPassLookupTest : public AskPassTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(AskPassLookupTest, FirstPresentVariableNamesSocket)
{
    const LookupCase& c = GetParam();
    FrontEnd frontEnd(path("front-end"), Answer::Reply, [](const QByteArray&) {
        return QByteArray("0secret");
    });
    ASSERT_TRUE(frontEnd.listening) << text(frontEnd.error().toLocal8Bit());

    QProcessEnvironment env = childEnvironment();
    for (const auto& [name, value] : c.variables)
        env.insert(name, value[0] == '@' ? path(value + 1) : QString(value));
    const ProcessResult run = runServing(relayCommand() << "Password:", env);

    ASSERT_TRUE(run.finished) << text(run.err);
    if (c.connects) {
        EXPECT_EQ(frontEnd.connections, 1);
        EXPECT_EQ(text(run.out), "secret");
        EXPECT_EQ(run.exitCode, 0) << text(run.err);
    } else {
        EXPECT_EQ(frontEnd.connections, 0);
        EXPECT_EQ(text(run.out), "");
        EXPECT_EQ(run.exitCode, 1) << text(run.err);
    }
    EXPECT_EQ(run.err.count('\n'), c.errorLine ? 1 : 0) << text(run.err);
}

INSTANTIATE_TEST_SUITE_P(Variables, AskPassLookupTest, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Socket errors ----------------------------------------------------------------------------

enum class Peer { None, BoundNotListening, ClosesOnAccept, ClosesAfterPrompt };

struct SocketErrorCase {
    const char* name;
    Peer peer;
    const char* reason;
};

const SocketErrorCase kSocketErrorCases[] = {
    {"NoServer", Peer::None, "no server"},
    {"ConnectionRefused", Peer::BoundNotListening, "refused"},
    {"PeerClosesBeforeReading", Peer::ClosesOnAccept, "closed"},
    {"EmptyReplyPeerCloses", Peer::ClosesAfterPrompt, "closed"},
};

void PrintTo(const SocketErrorCase& c, std::ostream* os) { *os << c.name; }

class AskPassSocketErrorTest : public AskPassTest,
                        public ::testing::WithParamInterface<SocketErrorCase> {};

TEST_P(AskPassSocketErrorTest, ExitsOneWithOneLineOnStandardError)
{
    const SocketErrorCase& c = GetParam();
    const QString socketPath = path("front-end");
    std::unique_ptr<FrontEnd> frontEnd;
    int boundFd = -1;
    if (c.peer == Peer::ClosesOnAccept || c.peer == Peer::ClosesAfterPrompt) {
        frontEnd = std::make_unique<FrontEnd>(
            socketPath, c.peer == Peer::ClosesOnAccept ? Answer::CloseOnAccept
                                                      : Answer::CloseAfterPrompt,
            [](const QByteArray&) { return QByteArray(); });
        ASSERT_TRUE(frontEnd->listening) << text(frontEnd->error().toLocal8Bit());
    } else if (c.peer == Peer::BoundNotListening) {
        // A socket file whose owner never listens: connect(2) answers ECONNREFUSED.
        boundFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(boundFd, 0) << std::strerror(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(socketPath);
        ASSERT_LT(static_cast<size_t>(encoded.size()), sizeof address.sun_path);
        std::memcpy(address.sun_path, encoded.constData(), encoded.size());
        ASSERT_EQ(::bind(boundFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
    }

    QProcessEnvironment env = childEnvironment();
    env.insert("ORVEX_REMOTE_ASKPASS_SOCKET", socketPath);
    const ProcessResult run = runServing(relayCommand() << "Password:", env);
    if (boundFd >= 0)
        ::close(boundFd);

    ASSERT_TRUE(run.finished) << text(run.err);
    EXPECT_EQ(run.exitCode, 1) << text(run.err);
    EXPECT_EQ(text(run.out), "");
    EXPECT_EQ(run.err.count('\n'), 1) << text(run.err);
    EXPECT_TRUE(run.err.endsWith('\n')) << text(run.err);
    EXPECT_TRUE(run.err.contains(QFile::encodeName(socketPath))) << text(run.err);
    EXPECT_TRUE(run.err.contains(c.reason)) << text(run.err);
}

INSTANTIATE_TEST_SUITE_P(Errors, AskPassSocketErrorTest, ::testing::ValuesIn(kSocketErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller reads the password from our output; losing it must not look like success.
TEST_F(AskPassTest, FailedOutputWriteExitsOne)
{
    FrontEnd frontEnd(path("front-end"), Answer::Reply, [](const QByteArray&) {
        return QByteArray("0secret\n");
    });
    ASSERT_TRUE(frontEnd.listening) << text(frontEnd.error().toLocal8Bit());
    QProcessEnvironment env = childEnvironment();
    env.insert("ORVEX_REMOTE_ASKPASS_SOCKET", path("front-end"));
    const ProcessResult run = runServing(relayCommand() << "Password:", env, "/dev/full");

    ASSERT_TRUE(run.finished) << text(run.err);
    EXPECT_EQ(frontEnd.connections, 1);
    EXPECT_EQ(run.exitCode, 1) << text(run.err);
}

// --- Whose front end ----------------------------------------------------------------------------

// Users made for these tests when useradd works here, else plain uids: a second user needs
// nothing but a uid of its own. The names carry the process id: cases run in parallel, and
// userdel refuses an account that another case's process is still running as.
struct TestUser {
    const char* name;
    uid_t fallback;
};

class TestUsers : public ::testing::Environment
{
public:
    void SetUp() override
    {
        attacker = make({"orvex-attacker", 54322});
        victim = make({"orvex-victim", 54323});
    }
    void TearDown() override
    {
        for (const std::string& name : created)
            (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    }
    uid_t attacker = 54322;
    uid_t victim = 54323;

private:
    uid_t make(const TestUser& user)
    {
        const std::string name = std::string(user.name) + "-" + std::to_string(::getpid());
        if (::getpwnam(name.c_str()) == nullptr && ::geteuid() == 0 &&
            std::system(("useradd --system --no-create-home --user-group "
                         "--shell /usr/sbin/nologin " +
                         name + " >/dev/null 2>&1")
                            .c_str()) == 0)
            created.push_back(name);
        const passwd* entry = ::getpwnam(name.c_str());
        return entry != nullptr ? entry->pw_uid : user.fallback;
    }
    std::vector<std::string> created;
};

TestUsers* const gUsers =
    static_cast<TestUsers*>(::testing::AddGlobalTestEnvironment(new TestUsers));

// A front end in a forked child running as another user: it binds the socket first, takes one
// connection, answers a prompt with "0secret" as the real front end would, and reports every
// byte it received.
class ForeignFrontEnd
{
public:
    ForeignFrontEnd() = default;
    ForeignFrontEnd(const ForeignFrontEnd&) = delete;
    ForeignFrontEnd& operator=(const ForeignFrontEnd&) = delete;
    ~ForeignFrontEnd()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
    }

    // Empty when listening, else why not.
    QByteArray listen(const QString& path, uid_t uid)
    {
        int ready[2], report[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
            return std::strerror(errno);
        const QByteArray encoded = QFile::encodeName(path);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(report[0]);
            serve(encoded, uid, ready[1], report[1]);
        }
        ::close(ready[1]);
        ::close(report[1]);
        reportFd = report[0];
        QByteArray answer;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(ready[0], buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<int>(n));
        ::close(ready[0]);
        return answer == "ok" ? QByteArray() : answer;
    }

    // Everything the front end received, once its connection has ended.
    QByteArray received()
    {
        QByteArray bytes;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(reportFd, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<int>(n));
        ::close(reportFd);
        (void)::waitpid(pid, nullptr, 0);
        pid = -1;
        return bytes;
    }

private:
    [[noreturn]] static void serve(const QByteArray& path, uid_t uid, int ready, int report)
    {
        auto fail = [ready](const char* what) {
            const std::string text = std::string(what) + ": " + std::strerror(errno);
            (void)!::write(ready, text.data(), text.size());
            ::_exit(1);
        };
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            fail("setresuid");
        ::umask(0);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), path.size());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("bind");
        if (::listen(listener, 1) != 0)
            fail("listen");
        (void)!::write(ready, "ok", 2);
        ::close(ready);
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, kBoundMs) == 1) {
            const int peer = ::accept(listener, nullptr, nullptr);
            QByteArray got;
            char buffer[4096];
            pollfd reading{peer, POLLIN, 0};
            while (::poll(&reading, 1, kBoundMs) == 1) {
                const ssize_t n = ::read(peer, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                got.append(buffer, static_cast<int>(n));
                if (got.contains('\x04'))
                    (void)!::write(peer, "0secret", 7);
            }
            (void)!::write(report, got.constData(), got.size());
        }
        ::_exit(0);
    }

    pid_t pid = -1;
    int reportFd = -1;
};

enum class Who { Root, Victim, Attacker };

struct OwnerCase {
    const char* name;
    Who relay;    // who runs socket-askpass
    Who frontEnd; // who bound the socket first
    int exitCode;
    QByteArray out;
    QByteArray err; // "@RELAY@" and "@FRONTEND@" stand for the uids
    QByteArray frontEndReceived;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

uid_t uidOf(Who who)
{
    switch (who) {
    case Who::Root:
        return 0;
    case Who::Victim:
        return gUsers->victim;
    case Who::Attacker:
        return gUsers->attacker;
    }
    return 0;
}

const OwnerCase kOwnerCases[] = {
    // Another user bound the plain name in the shared temporary directory first: the prompt
    // never reaches it, and nothing it would answer is printed.
    {"SquattedByAnotherUser", Who::Victim, Who::Attacker, 1, "",
     "socket-askpass: socket \"front-end\": the front end belongs to user @FRONTEND@, not to "
     "user @RELAY@; the prompt is not sent\n",
     ""},
    {"OwnUsersFrontEnd", Who::Victim, Who::Victim, 0, "secret", "", "Password:\n\x04"},
    {"RootUsesAnyFrontEnd", Who::Root, Who::Attacker, 0, "secret", "", "Password:\n\x04"},
};

class AskPassOwnerTest : public AskPassTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(AskPassOwnerTest, TalksOnlyToItsOwnUsersFrontEnd)
{
    const OwnerCase& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as two other users needs root";
    // A shared temporary directory, like /tmp: every user may bind a name in it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0) << std::strerror(errno);
    ForeignFrontEnd frontEnd;
    ASSERT_EQ(text(frontEnd.listen(path("front-end"), uidOf(c.frontEnd))), "");

    QProcessEnvironment env = childEnvironment();
    env.insert("TMPDIR", dir.path());
    env.insert("HOME", dir.path());
    env.insert("ORVEX_REMOTE_ASKPASS_SOCKET", "front-end");
    QElapsedTimer clock;
    clock.start();
    const ProcessResult run =
        runServing(relayCommand() << "Password:", env, QString(), uidOf(c.relay));
    ASSERT_TRUE(run.finished) << text(run.err);
    EXPECT_LT(clock.elapsed(), kBoundMs);
    QByteArray err = c.err;
    err.replace("@RELAY@", QByteArray::number(uidOf(c.relay)));
    err.replace("@FRONTEND@", QByteArray::number(uidOf(c.frontEnd)));
    EXPECT_EQ(run.exitCode, c.exitCode) << text(run.err);
    EXPECT_EQ(text(run.out), text(c.out));
    EXPECT_EQ(text(run.err), text(err));
    EXPECT_EQ(text(frontEnd.received()), text(c.frontEndReceived));
    // The squatter's socket is still there: the relay removes nothing.
    EXPECT_TRUE(QFileInfo::exists(path("front-end")));
}

INSTANTIATE_TEST_SUITE_P(Owners, AskPassOwnerTest, ::testing::ValuesIn(kOwnerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A real client ------------------------------------------------------------------------------

// Runs a setup command to its end and says whether it succeeded.
bool runTool(const QStringList& command, const QProcessEnvironment& env, QByteArray* output)
{
    const ProcessResult run = runServing(command, env);
    *output = command.join(' ').toLocal8Bit() + ": " + run.out + run.err;
    return run.finished && run.exitCode == 0;
}

TEST_F(AskPassTest, GitAsksForCredentialsThroughRelay)
{
    QProcessEnvironment env = childEnvironment();
    env.insert("HOME", dir.path());
    env.insert("GIT_CONFIG_NOSYSTEM", "1");
    env.insert("GIT_CONFIG_GLOBAL", "/dev/null");
    env.insert("GIT_TERMINAL_PROMPT", "0");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "SSH_ASKPASS", "GIT_ASKPASS"})
        env.remove(name);
    env.insert("NO_PROXY", "127.0.0.1");
    env.insert("GIT_AUTHOR_NAME", "Tester");
    env.insert("GIT_AUTHOR_EMAIL", "tester@example.invalid");
    env.insert("GIT_COMMITTER_NAME", "Tester");
    env.insert("GIT_COMMITTER_EMAIL", "tester@example.invalid");

    // A repository served the plain way: files and an info/refs index.
    const QString git = ASKPASS_GIT;
    QByteArray output;
    ASSERT_TRUE(runTool({git, "init", "-q", path("work")}, env, &output)) << text(output);
    QFile file(path("work/hello.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello through the relay\n");
    file.close();
    ASSERT_TRUE(runTool({git, "-C", path("work"), "add", "hello.txt"}, env, &output)) << text(output);
    ASSERT_TRUE(runTool({git, "-C", path("work"), "commit", "-q", "-m", "first"}, env, &output))
        << text(output);
    ASSERT_TRUE(QDir().mkpath(path("served")));
    ASSERT_TRUE(runTool({git, "clone", "-q", "--bare", path("work"), path("served/repo.git")}, env,
                        &output)) << text(output);
    ASSERT_TRUE(runTool({git, "-C", path("served/repo.git"), "update-server-info"}, env, &output))
        << text(output);

    ChildProcess http;
    ASSERT_TRUE(http.start({ASKPASS_PYTHON3, ASKPASS_HTTP_SERVER, path("served"), "alice", "s3cret"},
                           env)) << text(http.error);
    ASSERT_TRUE(http.waitForLine(kBoundMs)) << text(http.err);
    const int port = http.out.left(http.out.indexOf('\n')).trimmed().toInt();
    ASSERT_GT(port, 0) << text(http.out) << text(http.err);

    FrontEnd frontEnd(path("front-end"), Answer::Reply, [](const QByteArray& prompt) {
        if (prompt.startsWith("Username"))
            return QByteArray("0alice\n");
        if (prompt.startsWith("Password"))
            return QByteArray("0s3cret\n");
        return QByteArray("1");
    });
    ASSERT_TRUE(frontEnd.listening) << text(frontEnd.error().toLocal8Bit());

    // git runs its askpass program directly, so an emulated relay needs a one-line launcher.
    QString askPass = ASKPASS_PROGRAM;
    const QStringList command = relayCommand();
    if (command.size() > 1) {
        askPass = path("askpass-launcher");
        QFile launcher(askPass);
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
        QByteArray script = "#!/bin/sh\nexec";
        for (const QString& word : command)
            script += " '" + QFile::encodeName(word) + "'";
        launcher.write(script + " \"$@\"\n");
        launcher.close();
        ASSERT_TRUE(launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                                            QFile::ExeOwner));
    }
    env.insert("GIT_ASKPASS", askPass);
    env.insert("ORVEX_REMOTE_ASKPASS_SOCKET", path("front-end"));

    const QString url = QString("http://127.0.0.1:%1/repo.git").arg(port);
    const ProcessResult run = runServing({git, "clone", "-q", url, path("clone")}, env);
    http.collect();
    const QByteArray requests = http.out;

    ASSERT_TRUE(run.finished) << text(run.err);
    ASSERT_EQ(run.exitCode, 0) << text(run.err) << text(requests);
    QFile cloned(path("clone/hello.txt"));
    ASSERT_TRUE(cloned.open(QIODevice::ReadOnly));
    EXPECT_EQ(text(cloned.readAll()), "hello through the relay\n");

    ASSERT_EQ(frontEnd.prompts.size(), 2u);
    const QByteArray origin = QString("http://127.0.0.1:%1").arg(port).toUtf8();
    EXPECT_EQ(text(frontEnd.prompts[0]), text("Username for '" + origin + "': \n\x04"));
    EXPECT_EQ(text(frontEnd.prompts[1]),
              text("Password for 'http://alice@" + origin.mid(7) + "': \n\x04"));
    EXPECT_TRUE(requests.contains("challenged")) << text(requests);
    EXPECT_TRUE(requests.contains("authorized")) << text(requests);
    EXPECT_FALSE(requests.contains("rejected")) << text(requests);
}

} // namespace
