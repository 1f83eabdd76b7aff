// The application: Qt's event loop drives the main dispatch queue, the
// delegate is made before the main window (which registers with it), and
// every way out (the Quit action, the last window closing without a tray to
// come back from, SIGINT, SIGTERM) passes through the delegate's termination,
// which empties the temporary directory.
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

namespace {

// One running instance per user and display: a second launch asks the first
// to come back (the reopen of a desktop without a dock) and ends.
QString instanceName() {
    QString display = qEnvironmentVariable("WAYLAND_DISPLAY", qEnvironmentVariable("DISPLAY", "none"));
    return QString("pellovani-%1-%2").arg(::getuid()).arg(display).replace(':', '_').replace('/', '_');
}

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
    QObject::connect(&terminationSignals, &TerminationSignals::terminationRequested, &application,
                     &QCoreApplication::quit);

    if (askRunningInstanceToReopen()) return 0;

    BindMainQueueToEventLoop();

    AppDelegate delegate;
    applyDarkAppearance();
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
    QSystemTrayIcon tray(application.style()->standardIcon(QStyle::SP_MediaPlay));
    QMenu trayMenu;
    const bool hasTray = QSystemTrayIcon::isSystemTrayAvailable();
    if (hasTray) {
        trayMenu.addAction(QObject::tr("Show Pellovani"), reopen);
        trayMenu.addAction(QObject::tr("Quit"), &application, &QCoreApplication::quit);
        tray.setContextMenu(&trayMenu);
        tray.setToolTip(QString::fromStdString(applicationName()));
        QObject::connect(&tray, &QSystemTrayIcon::activated, &tray, [reopen](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) reopen();
        });
        tray.show();
    }
    QApplication::setQuitOnLastWindowClosed(!hasTray);

    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate, [&delegate] {
        delegate.applicationWillTerminate();
    });

    mainWindowController.showWindow();
    QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
    int status = application.exec();
    UnbindMainQueueFromEventLoop();
    return status;
}
