#pragma once
// The preferences window: a toolbar with one item per pane over the panes.
// The one pane, "General", reads and writes the user settings the slideshow
// uses: seconds per image, aiming at faces, music, and what follows an export.
#include <QVariantMap>
#include <QWidget>

class QAction;
class QCheckBox;
class QSpinBox;
class QStackedWidget;
class QToolBar;

class PreferencesViewController : public QWidget {
    Q_OBJECT
public:
    explicit PreferencesViewController(QWidget* parent = nullptr);

    // The toolbar's notice of an item it is about to add; the item (a QAction)
    // stands under "item". The "General" item gets the general-preferences icon.
    void toolbarWillAddItem(const QVariantMap& userInfo);

    QToolBar* toolbar() const { return _toolbar; }
    QSpinBox* slideDuration() const { return _slideDuration; }
    QCheckBox* checkBox(const QString& settingKey) const;

    // Reads the settings into the controls (each time the window is shown).
    void loadSettings();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void addPane(const QString& label, QWidget* pane);
    QWidget* makeGeneralPane();

    QToolBar* _toolbar;
    QStackedWidget* _panes;
    QSpinBox* _slideDuration = nullptr;
    QList<QCheckBox*> _checkBoxes;
};
