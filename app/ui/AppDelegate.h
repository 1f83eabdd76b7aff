#pragma once
// The application's delegate: registers the default settings when it is made,
// styles the main window when its controller registers, shows it again on
// reopen, and empties the temporary directory at termination.
#include <QObject>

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

private:
    MainWindowController* _mainWindowController = nullptr;
    BrowserViewController* _browserViewController = nullptr;
};

// The dark look the application uses everywhere (Fusion with a dark palette).
void applyDarkAppearance();
