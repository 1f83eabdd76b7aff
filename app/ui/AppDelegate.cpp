#include "app/ui/AppDelegate.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>
#include <unistd.h>

#include "app/AppEnvironment.h"
#include "app/ui/BrowserViewController.h"
#include "app/ui/MainWindow.h"
#include "casting/DeviceManager.h"
#include "platform/core/Bundle.h"

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) { registerDefaults(); }

AppDelegate::~AppDelegate() = default;

void applyDarkAppearance() {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230), highlight(42, 130, 218);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, QColor(120, 120, 120));
    }
    QApplication::setPalette(palette);
}

QIcon applicationIcon() {
    auto path = platform::Bundle::main().pathForResource("pellovani", "png");
    return path ? QIcon(QString::fromStdString(*path)) : QIcon();
}

void AppDelegate::setMainWindowController(MainWindow* controller) {
    _mainWindowController = controller;
    if (controller && controller->window()) {
        // Qt has no per-window appearance; the whole application takes the dark
        // look, and the window picks it up from there.
        applyDarkAppearance();
        // A Linux window manager draws the title; it stays, naming the
        // application, since an untitled window cannot be told apart in the
        // task list.
        controller->window()->setWindowTitle(QString::fromStdString(applicationName()));
    }
}

void AppDelegate::showApplicationWindow() {
    if (_mainWindowController) _mainWindowController->showWindow();
}

void AppDelegate::applicationDidFinishLaunching() {
    // The first request starts the embedded HTTP server and the search for
    // renderers; the browser's TV table follows the manager from then on.
    casting::DeviceManager* manager = casting::DeviceManager::sharedInstance();
    if (_browserViewController) _browserViewController->setDeviceManager(manager);
}

void AppDelegate::applicationWillTerminate() {
    cleanTemporaryDirectory();
    // The emptied folder is private to this process and of no use once it
    // ends; leaving it would litter $TMPDIR with one folder per run.
    ::rmdir(temporaryDirectoryPath().c_str());
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows && _mainWindowController) _mainWindowController->showWindow();
    return _mainWindowController && _mainWindowController->window() && _mainWindowController->window()->isMinimized();
}

void AppDelegate::requestTermination(Termination how) {
    if (_terminating) return;
    if (!_browserViewController || !_browserViewController->isJobRunning()) {
        _terminating = true;
        emit readyToTerminate();
        return;
    }
    if (how == Termination::Now) {
        cancelJobAndTerminate();
        return;
    }
    if (_terminationQuestion) {
        _terminationQuestion->raise();
        return;
    }
    QWidget* window = _mainWindowController ? _mainWindowController->window() : nullptr;
    auto* question =
        new QMessageBox(QMessageBox::Question, tr("Quit"), tr("A slideshow is being made. Quit and cancel it?"),
                        QMessageBox::NoButton, window);
    question->setObjectName("terminationQuestion");
    question->setInformativeText(tr("What is made so far is removed; a movie you exported before stays as it was."));
    QPushButton* quit = question->addButton(tr("Cancel and Quit"), QMessageBox::AcceptRole);
    QPushButton* keepWorking = question->addButton(tr("Keep Working"), QMessageBox::RejectRole);
    // Return and Esc both keep the job: throwing away a long export takes a
    // deliberate click, never a stray keystroke.
    question->setDefaultButton(keepWorking);
    question->setEscapeButton(keepWorking);
    question->setAttribute(Qt::WA_DeleteOnClose);
    question->setWindowModality(Qt::WindowModal);
    connect(question, &QMessageBox::finished, this, [this, question, quit] {
        if (question->clickedButton() == quit) cancelJobAndTerminate();
    });
    _terminationQuestion = question;
    question->open();
}

void AppDelegate::cancelJobAndTerminate() {
    _terminating = true;
    if (_terminationQuestion) _terminationQuestion->close();
    auto done = std::make_shared<bool>(false);
    auto terminate = [this, done] {
        if (*done) return;
        *done = true;
        emit readyToTerminate();
    };
    // The engine stops within a moment; should it not, the application still ends.
    QTimer::singleShot(5000, this, terminate);
    if (_browserViewController)
        _browserViewController->cancelJob(terminate);
    else
        terminate();
}
