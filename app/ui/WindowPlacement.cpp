#include "app/ui/WindowPlacement.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindowController.h"

void centreOverMainWindow(QWidget* window) {
    AppDelegate* delegate = AppDelegate::current();
    MainWindowController* main = delegate ? delegate->mainWindowController() : nullptr;
    if (!window || !main || !main->window()) return;
    const QRect over = main->window()->frameGeometry();
    QScreen* screen = main->window()->screen() ? main->window()->screen() : QGuiApplication::primaryScreen();
    // Before its first showing a window has no frame yet: the main window's
    // tells how large the window manager's will be.
    QSize decoration = window->frameGeometry().size() - window->size();
    if (decoration.isNull()) decoration = main->window()->frameGeometry().size() - main->window()->size();
    if (screen) {
        // A window larger than the screen is made to fit it first.
        const QSize fits = window->size().boundedTo(screen->availableGeometry().size() - decoration);
        if (fits != window->size()) window->resize(fits.expandedTo(window->minimumSize()));
    }
    QRect frame(QPoint(0, 0), window->size() + decoration);
    frame.moveCenter(over.center());
    if (screen) {
        // Partly off screen helps no one: keep the title bar and as much as fits on it.
        const QRect area = screen->availableGeometry();
        frame.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() - frame.width() + 1)));
        frame.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() - frame.height() + 1)));
    }
    window->move(frame.topLeft());
}

void addCloseShortcuts(QWidget* window, bool escapeCloses) {
    auto* close = new QShortcut(QKeySequence::Close, window, window, &QWidget::close);
    close->setContext(Qt::WindowShortcut);
    if (escapeCloses) {
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window, window, &QWidget::close);
        escape->setContext(Qt::WindowShortcut);
    }
}
