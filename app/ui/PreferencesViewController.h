#pragma once
// The preferences window: a toolbar with one item per pane over the panes.
// The one pane, "General", reads and writes the user settings the slideshow
// uses: seconds per image, aiming at faces, music, and what follows an export.
// When the settings file cannot be read, or a change cannot be saved, the
// window says so, and why, in one line above the controls.
#include <QVariantMap>
#include <QWidget>

namespace platform {
class UserDefaults;
}

class QAction;
class QCheckBox;
class QLabel;
class QSpinBox;
class QStackedWidget;
class QToolBar;

class PreferencesViewController : public QWidget {
    Q_OBJECT
public:
    // Reads and writes `store` (the application's own unless a test gives one).
    explicit PreferencesViewController(QWidget* parent = nullptr, platform::UserDefaults* store = nullptr);

    // The toolbar's notice of an item it is about to add; the item (a QAction)
    // stands under "item". The "General" item gets the general-preferences icon.
    void toolbarWillAddItem(const QVariantMap& userInfo);

    QToolBar* toolbar() const { return _toolbar; }
    QSpinBox* slideDuration() const { return _slideDuration; }
    QCheckBox* checkBox(const QString& settingKey) const;
    // The line that says the settings cannot be read or saved; hidden while they can.
    QLabel* settingsProblem() const { return _settingsProblem; }

    // Reads the settings into the controls (each time the window is shown).
    void loadSettings();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void addPane(const QString& label, QWidget* pane);
    QWidget* makeGeneralPane();
    // Shows what keeps the store from reading or saving its file, if anything.
    void showStoreProblem();

    platform::UserDefaults& _store;
    QLabel* _settingsProblem = nullptr;

    QToolBar* _toolbar;
    QStackedWidget* _panes;
    QSpinBox* _slideDuration = nullptr;
    QList<QCheckBox*> _checkBoxes;
};
