#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QString>

// Relays one password prompt to the front end listening on a local socket and prints the text
// of its answer on standard output. Runs entirely from the Qt event loop.
//
// Wire protocol, one exchange per connection:
//   to the front end:   prompt bytes, "\n", 0x04 (one write, right after connecting)
//   from the front end: one status byte ('0' is success) followed by the text, in one piece
class SocketAskPass : public QLocalSocket
{
    Q_OBJECT

public:
    SocketAskPass(const QString& socketName, const QByteArray& prompt);
    ~SocketAskPass() override;

public slots:
    void connectToServer();

private slots:
    void sendPrompt();
    void readPassword();

private:
    // Empty when the peer is a front end we may talk to, else why not.
    QByteArray frontEndRefusal() const;
    void handleSocketError(QLocalSocket::LocalSocketError error);
    void finish(int status);

    QString socketName;
    QByteArray prompt;
};
