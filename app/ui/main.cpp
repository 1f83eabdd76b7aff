// The application: Qt's event loop drives the main dispatch queue, the
// delegate is made before the main window (which registers with it), and
// every way out (the Quit action, the last window closing without a tray to
// come back from, SIGINT, SIGTERM) passes through the delegate, which asks
// before it cancels a job under way, waits for the job to remove its files,
// and empties the temporary directory.
#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMainWindow>
#include <QStyle>
#include <QSystemTrayIcon>

#include <unistd.h>

#include "app/AppEnvironment.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MainQueueBinding.h"
#include "app/ui/MainWindowController.h"
#include "app/ui/TerminationSignals.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

// One running instance per user and display: a second launch asks the first
// to come back (the reopen of a desktop without a dock) and ends.
QString instanceName() {
    QString display = qEnvironmentVariable("WAYLAND_DISPLAY", qEnvironmentVariable("DISPLAY", "none"));
    return QString("pellovani-%1-%2").arg(::getuid()).arg(display).replace(':', '_').replace('/', '_');
}

// Without a tray to come back from, closing the main window is quitting: it
// goes through the delegate, which asks first while a job runs.
class CloseIsQuit : public QObject {
public:
    explicit CloseIsQuit(AppDelegate& delegate) : _delegate(delegate) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && !_delegate.isTerminating()) {
            event->ignore();
            _delegate.requestTermination(AppDelegate::Termination::AskFirst);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    AppDelegate& _delegate;
};

bool askRunningInstanceToReopen() {
    QLocalSocket socket;
    socket.connectToServer(instanceName());
    if (!socket.waitForConnected(500)) return false;
    socket.write("reopen\n");
    socket.waitForBytesWritten(500);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Pellovani");
    QApplication::setDesktopFileName("pellovani");

    // From here on SIGINT and SIGTERM end the event loop instead of the process.
    TerminationSignals terminationSignals;
    const QMetaObject::Connection quitOnSignal = QObject::connect(
        &terminationSignals, &TerminationSignals::terminationRequested, &application, &QCoreApplication::quit);

    if (askRunningInstanceToReopen()) return 0;

    BindMainQueueToEventLoop();

    AppDelegate delegate;
    applyDarkAppearance();
    QApplication::setWindowIcon(applicationIcon());
    // Our own folder first (made and locked), then those that runs killed
    // before their clean-up left behind, away from the window's thread.
    temporaryDirectoryPath();
    platform::DispatchQueue::global().async([] { removeStaleTemporaryDirectories(); });
    // From here on a signal cancels a job under way before the loop ends.
    QObject::disconnect(quitOnSignal);
    QObject::connect(&terminationSignals, &TerminationSignals::terminationRequested, &delegate,
                     [&delegate] { delegate.requestTermination(AppDelegate::Termination::Now); });
    // exit, not quit: quit would first ask every window to close, and the
    // main window's close asks the delegate again.
    QObject::connect(
        &delegate, &AppDelegate::readyToTerminate, &application, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    MainWindowController mainWindowController(&delegate);

    auto reopen = [&delegate] {
        bool visible = delegate.mainWindowController() && delegate.mainWindowController()->window()->isVisible() &&
                       !delegate.mainWindowController()->window()->isMinimized();
        if (delegate.applicationShouldHandleReopen(visible)) delegate.mainWindowController()->showWindow();
    };

    QLocalServer::removeServer(instanceName());  // a socket left by a crashed instance
    QLocalServer instanceServer;
    instanceServer.setSocketOptions(QLocalServer::UserAccessOption);
    instanceServer.listen(instanceName());
    QObject::connect(&instanceServer, &QLocalServer::newConnection, &instanceServer, [&] {
        while (QLocalSocket* socket = instanceServer.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            reopen();
        }
    });

    // Closing the main window keeps the application running only where it can
    // be brought back: from the tray icon (or by launching it again).
    QSystemTrayIcon tray(applicationIcon());
    QMenu trayMenu;
    const bool hasTray = QSystemTrayIcon::isSystemTrayAvailable();
    if (hasTray) {
        trayMenu.addAction(QObject::tr("Show Pellovani"), reopen);
        trayMenu.addAction(QObject::tr("Quit"), &delegate,
                           [&delegate] { delegate.requestTermination(AppDelegate::Termination::AskFirst); });
        tray.setContextMenu(&trayMenu);
        tray.setToolTip(QString::fromStdString(applicationName()));
        QObject::connect(&tray, &QSystemTrayIcon::activated, &tray, [reopen](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) reopen();
        });
        tray.show();
    }
    // The way out is the delegate's, never Qt's own.
    QApplication::setQuitOnLastWindowClosed(false);
    CloseIsQuit closeIsQuit(delegate);
    if (!hasTray) mainWindowController.window()->installEventFilter(&closeIsQuit);

    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                     [&delegate] { delegate.applicationWillTerminate(); });

    mainWindowController.showWindow();
    QMetaObject::invokeMethod(
        &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
    int status = application.exec();
    UnbindMainQueueFromEventLoop();
    return status;
}
