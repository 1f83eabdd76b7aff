#pragma once
// The application's delegate: registers the default settings when it is made,
// styles the main window when its controller registers, shows it again on
// reopen, and empties the temporary directory at termination.
#include <QObject>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>

class MainWindowController;
class BrowserViewController;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The delegate of the running application (the most recently made one).
    static AppDelegate* current();

    MainWindowController* mainWindowController() const { return _mainWindowController; }
    // Set by the controller when its window has loaded; styles the window.
    void setMainWindowController(MainWindowController* controller);
    BrowserViewController* browserViewController() const { return _browserViewController; }
    void setBrowserViewController(BrowserViewController* controller) { _browserViewController = controller; }

    void showApplicationWindow();
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Another launch, or the tray icon, asks to bring the application back.
    // Shows the main window when none is visible; true only when the main
    // window is minimised (the caller then restores it).
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // Every way out of the application comes here (the Quit action, the last
    // window closing, SIGINT and SIGTERM). Without a job under way it is
    // ready at once. With one, the user is asked first (AskFirst: a signal
    // asks no one); then the job is cancelled and readyToTerminate follows
    // once it has stopped and removed its files, or after a few seconds.
    enum class Termination { AskFirst, Now };
    void requestTermination(Termination how);
    // True once the application is on its way out.
    bool isTerminating() const { return _terminating; }
    // The question shown while a termination waits for the user's answer.
    QMessageBox* terminationQuestion() const { return _terminationQuestion; }

signals:
    // The application may end now (main.cpp quits the event loop).
    void readyToTerminate();

private:
    void cancelJobAndTerminate();
    QPointer<QMessageBox> _terminationQuestion;
    bool _terminating = false;
    MainWindowController* _mainWindowController = nullptr;
    BrowserViewController* _browserViewController = nullptr;
};

// The dark look the application uses everywhere (Fusion with a dark palette).
void applyDarkAppearance();
// The application's icon (the resource "pellovani.png"); the window icon and
// the tray's. Empty when the resource is missing.
QIcon applicationIcon();
