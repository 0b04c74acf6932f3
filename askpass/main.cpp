#include "askpass/socketaskpass.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>

#include <cstdlib>

namespace {

// The first of these present in the environment names the socket, even when its value is empty.
constexpr const char* kSocketVariables[] = {
    "QEB_REMOTE_ASKPASS_SOCKET",
    "KYL_REMOTE_ASKPASS_SOCKET",
    "VESPORA_REMOTE_ASKPASS_SOCKET",
    "ORVEX_REMOTE_ASKPASS_SOCKET",
};

const char* socketVariableValue()
{
    for (const char* name : kSocketVariables) {
        if (const char* value = std::getenv(name))
            return value;
    }
    return nullptr;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);

    const char* const value = socketVariableValue();
    if (value == nullptr)
        return 1;
    const QString socketName = QString::fromLocal8Bit(value);

    const QStringList arguments = QCoreApplication::arguments();
    // Characters outside Latin-1 become '?'.
    const QByteArray prompt = arguments.size() > 1 ? arguments.at(1).toLatin1() : QByteArray();

    SocketAskPass askPass(socketName, prompt);
    // Connecting from inside the event loop lets the exit requests of the slots take effect.
    QMetaObject::invokeMethod(&askPass, "connectToServer", Qt::QueuedConnection);
    return app.exec();
}
