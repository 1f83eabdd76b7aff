#pragma once
// The application help: the page "Help.html" of the resources, shown in a
// window of its own. The viewer reads that one file only: links to other
// files are not followed, web links open in the user's browser.
#include <QPointer>
#include <QWidget>

class QTextBrowser;

class HelpManager {
public:
    // Made on first use (main thread), never released.
    static HelpManager& shared();

    // Shows the help afresh and brings its window to the front; nothing when
    // the page is missing.
    void showHelp();

    // The window the help opens centred over, handed by the main window's
    // controller; without one (or once it is gone) the help opens centred on
    // the screen.
    void setMainWindow(QWidget* mainWindow) { _mainWindow = mainWindow; }

    QWidget* helpWindow() const { return _helpWindow; }
    QTextBrowser* browser() const { return _browser; }

private:
    HelpManager() = default;
    QWidget* _helpWindow = nullptr;
    QTextBrowser* _browser = nullptr;
    QPointer<QWidget> _mainWindow;
};
