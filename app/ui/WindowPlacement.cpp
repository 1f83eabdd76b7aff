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
    QRect frame = window->frameGeometry();
    frame.moveCenter(over.center());
    QScreen* screen = main->window()->screen() ? main->window()->screen() : QGuiApplication::primaryScreen();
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
