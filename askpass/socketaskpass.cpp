#include "askpass/socketaskpass.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char kPromptEnd = '\n';
constexpr char kEndOfTransmission = 0x04;
constexpr char kStatusSuccess = '0';

// The caller reads the password from our standard output, so a short or failed write must not
// pass for success. One write delivers any password; the loop only covers a pipe that takes less.
bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

QByteArray errorReason(const SocketAskPass& socket, QLocalSocket::LocalSocketError error)
{
    switch (error) {
    case QLocalSocket::ServerNotFoundError:
        return "no server is listening under this name";
    case QLocalSocket::ConnectionRefusedError:
        return "the connection was refused";
    case QLocalSocket::PeerClosedError:
        return "the server closed the connection before answering";
    default:
        return socket.errorString().toLocal8Bit();
    }
}

} // namespace

SocketAskPass::SocketAskPass(const QString& socketName, const QByteArray& prompt)
    : QLocalSocket(nullptr), socketName(socketName), prompt(prompt)
{
    connect(this, &QLocalSocket::errorOccurred, this, &SocketAskPass::handleSocketError);
    connect(this, &QLocalSocket::readyRead, this, &SocketAskPass::readPassword);
    connect(this, &QLocalSocket::connected, this, &SocketAskPass::sendPrompt);
}

SocketAskPass::~SocketAskPass() = default;

void SocketAskPass::connectToServer()
{
    QLocalSocket::connectToServer(socketName, QIODevice::ReadWrite);
}

void SocketAskPass::sendPrompt()
{
    // A plain name resolves in a shared temporary directory, where any user can bind it first.
    // The prompt, and the password that comes back, are only for a front end of our own user.
    const QByteArray refusal = frontEndRefusal();
    if (!refusal.isEmpty()) {
        const QByteArray line =
            "socket-askpass: socket \"" + socketName.toLocal8Bit() + "\": " + refusal + '\n';
        (void)writeAll(STDERR_FILENO, line.constData(), line.size());
        finish(1);
        return;
    }
    QByteArray message = prompt;
    message.append(kPromptEnd);
    message.append(kEndOfTransmission);
    // Queued in the socket's buffer; the event loop sends it.
    write(message);
}

void SocketAskPass::readPassword()
{
    const QByteArray reply = readAll();
    if (reply.isEmpty()) {
        finish(1);
        return;
    }
    const bool success = reply.at(0) == kStatusSuccess;
    // The text is printed even for a failure status: it is the front end's message.
    if (!writeAll(STDOUT_FILENO, reply.constData() + 1, reply.size() - 1)) {
        finish(1);
        return;
    }
    finish(success ? 0 : 1);
}

QByteArray SocketAskPass::frontEndRefusal() const
{
    ucred peer{};
    socklen_t size = sizeof peer;
    errno = 0;
    if (::getsockopt(static_cast<int>(socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) !=
            0 ||
        size != sizeof peer) {
        const int error = errno;
        return "cannot tell whose front end this is (" + QByteArray(std::strerror(error)) +
               "); the prompt is not sent";
    }
    // root answers for every user's prompts anyway, so it may use any front end.
    const uid_t self = ::geteuid();
    if (self == 0 || peer.uid == self)
        return QByteArray();
    return "the front end belongs to user " + QByteArray::number(peer.uid) + ", not to user " +
           QByteArray::number(self) + "; the prompt is not sent";
}

void SocketAskPass::handleSocketError(QLocalSocket::LocalSocketError error)
{
    QByteArray line = "socket-askpass: socket \"" + socketName.toLocal8Bit() + "\": ";
    line += errorReason(*this, error);
    line += '\n';
    (void)writeAll(STDERR_FILENO, line.constData(), line.size());
    finish(1);
}

// The exit request takes effect only when control is back in the event loop, which may first
// deliver more signals: the peer closing right after its answer, or more data. Dropping our
// connections here makes the first outcome the only one.
void SocketAskPass::finish(int status)
{
    disconnect(this, nullptr, this, nullptr);
    QCoreApplication::exit(status);
}
