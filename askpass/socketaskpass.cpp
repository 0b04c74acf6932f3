#include "askpass/socketaskpass.h"

#include <QCoreApplication>

#include <cerrno>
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
