#include "app/ui/WindowPlacement.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

void centreOverMainWindow(QWidget* window, QWidget* mainWindow) {
    if (!window || !mainWindow) return;
    const QRect over = mainWindow->frameGeometry();
    QScreen* screen = mainWindow->screen() ? mainWindow->screen() : QGuiApplication::primaryScreen();
    // Before its first showing a window has no frame yet: the main window's
    // tells how large the window manager's will be.
    QSize decoration = window->frameGeometry().size() - window->size();
    if (decoration.isNull()) decoration = mainWindow->frameGeometry().size() - mainWindow->size();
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
