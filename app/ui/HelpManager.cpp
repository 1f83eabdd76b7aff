/*
 * Shows the bundled help page in one reused top-level window and builds a new viewer on each
 * request. A local text-browser subclass loads no resource except the page itself, passes web and
 * mail links to the desktop and scrolls to in-page anchors. The shared singleton owns the window
 * and its current viewer. The main window, while it still exists, decides where the help window
 * first appears.
 */
#include "app/ui/HelpManager.h"

#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "app/AppEnvironment.h"
#include "app/ui/WindowPlacement.h"
#include "platform/core/Bundle.h"

namespace {

// A viewer bound to one file: it loads nothing else, local or remote.
class HelpBrowser : public QTextBrowser {
public:
    HelpBrowser(const QUrl& page, QWidget* parent) : QTextBrowser(parent), _page(page) {
        setOpenLinks(false);
        setOpenExternalLinks(false);
        connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
            if (link.scheme() == "http" || link.scheme() == "https" || link.scheme() == "mailto") {
                QDesktopServices::openUrl(link);
            } else if (link.fragment().size() &&
                       (link.isRelative() ? link.path().isEmpty() : link.adjusted(QUrl::RemoveFragment) == _page)) {
                scrollToAnchor(link.fragment());
            }
        });
    }

protected:
    QVariant loadResource(int type, const QUrl& name) override {
        QUrl resolved = name.isRelative() ? _page.resolved(name) : name;
        // Relative names are resolved against the page, so an image named beside the help file
        // becomes a different URL and loads as nothing.
        if (resolved.adjusted(QUrl::RemoveFragment) != _page) return {};  // the page only
        return QTextBrowser::loadResource(type, name);
    }

private:
    const QUrl _page;
};

}  // namespace

HelpManager& HelpManager::shared() {
    // It is allocated once and never deleted, so it outlives every window and needs no particular
    // destruction order.
    static HelpManager* instance = new HelpManager;
    return *instance;
}

void HelpManager::showHelp() {
    auto path = platform::Bundle::main().pathForResource("Help", "html");
    if (!path) return;
    const QUrl page = QUrl::fromLocalFile(QString::fromStdString(*path));

    if (!_helpWindow) {
        // An ordinary window: it goes behind others like any, and is not kept on top.
        _helpWindow = new QWidget(nullptr, Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowTitleHint |
                                               Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);
        _helpWindow->setObjectName("helpWindow");
        _helpWindow->setWindowTitle(QString::fromStdString(applicationName() + " Help"));
        _helpWindow->resize(400, 600);
        new QVBoxLayout(_helpWindow);
        _helpWindow->layout()->setContentsMargins(0, 0, 0, 0);
        addCloseShortcuts(_helpWindow, false);
        // Centred over the main window the first time; left where the user
        // moves it afterwards.
        centreOverMainWindow(_helpWindow, _mainWindow);
        // Without a main window, the window's frame is centred on the primary screen's available
        // area instead.
        if (!_mainWindow) {
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                QRect frame = _helpWindow->frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                _helpWindow->move(frame.topLeft());
            }
        }
    }
    // A fresh viewer each time: the page starts from its top.
    auto* browser = new HelpBrowser(page, _helpWindow);
    browser->setObjectName("helpBrowser");
    browser->setStyleSheet("QTextBrowser { background-color: #1c1c1e; color: #e6e6e6; border: none; padding: 12px; }");
    browser->setSource(page);
    // The old viewer gives its layout slot to the new one and is then deleted, so the window never
    // holds two viewers.
    if (_browser) {
        _helpWindow->layout()->replaceWidget(_browser, browser);
        delete _browser;
    } else {
        _helpWindow->layout()->addWidget(browser);
    }
    _browser = browser;
    _helpWindow->show();
    _helpWindow->raise();
    _helpWindow->activateWindow();
}
