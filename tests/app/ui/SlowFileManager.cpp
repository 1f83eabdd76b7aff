// A file manager for the window's tests, on the session bus named by the
// environment: it owns org.freedesktop.FileManager1 and answers ShowItems only
// after a delay, as a file manager that is busy or still starting does. Each
// call is noted in the record file, "asked <uri>" on arrival and
// "answered <uri>" once the reply is sent.
//
// Usage: slow_file_manager <delay in ms> <record file>
#include <cstdlib>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <QTimer>

namespace {

constexpr const char* kService = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";

class SlowFileManager : public QDBusVirtualObject {
public:
    SlowFileManager(int delayMs, QString record) : _delayMs(delayMs), _record(std::move(record)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kService || message.member() != "ShowItems") return false;
        const QString uris = message.arguments().value(0).toStringList().join(' ');
        note("asked " + uris);
        QTimer::singleShot(_delayMs, this, [this, reply = message.createReply(), connection, uris] {
            QDBusConnection(connection).send(reply);
            note("answered " + uris);
        });
        return true;
    }

private:
    void note(const QString& line) const {
        QFile file(_record);
        if (file.open(QIODevice::Append | QIODevice::Text)) file.write((line + '\n').toUtf8());
    }

    const int _delayMs;
    const QString _record;
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    if (argc != 3) return 2;
    SlowFileManager manager(std::atoi(argv[1]), QString::fromLocal8Bit(argv[2]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerVirtualObject(kPath, &manager) || !bus.registerService(kService)) return 1;
    return application.exec();
}
