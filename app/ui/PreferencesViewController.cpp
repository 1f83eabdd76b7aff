/*
 * Builds the preferences window and ties its General pane to the user-settings store. Each control
 * writes its setting to the store as soon as it changes, then refreshes the problem line.
 * loadSettings runs at construction and at every show, and reads the store back into the controls
 * with their signals blocked, so reading never writes. Check boxes come from kToggles and are
 * named by their setting keys, which is how checkBox and loadSettings find each box's setting.
 * Panes are added through addPane, which passes each toolbar item to toolbarWillAddItem before the
 * toolbar gets it.
 */
#include "app/ui/PreferencesViewController.h"

#include <iostream>

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/UserSettings.h"
#include "app/engine/KenBurns.h"
#include "platform/core/UserDefaults.h"

namespace {

// The engine refuses a slide shorter than this; Preferences offers none.
static_assert(settings::slideDuration.minimum >= KenBurns::minimumSlideDuration);

struct Toggle {
    const BooleanSetting& setting;
    const char* text;
};
// One check box per entry, in this order down the pane; an entry here is all a boolean setting
// needs to be shown, loaded and saved.
constexpr Toggle kToggles[] = {
    {settings::zoomOnFaces, "Zoom in on faces"},
    {settings::playMusic, "Play music"},
    {settings::showExportedInFinder, "Show the exported movie in the file manager"},
    {settings::openExportedInPlayer, "Open the exported movie in the default player"},
};

// Maps a box's object name back to its setting; null for a name no entry has, and loadSettings
// then leaves that box untouched.
const BooleanSetting* toggleSetting(const QString& key) {
    for (const Toggle& toggle : kToggles)
        if (key == toggle.setting.key) return &toggle.setting;
    return nullptr;
}

}  // namespace

// Uses the application's standard store when none is given; loadSettings runs last, once every
// control exists.
PreferencesViewController::PreferencesViewController(QWidget* parent, platform::UserDefaults* store)
    : QWidget(parent, Qt::Window), _store(store ? *store : platform::UserDefaults::standard()) {
    setObjectName("preferencesWindow");
    setWindowTitle(tr("Preferences"));
    _toolbar = new QToolBar(this);
    _toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    _toolbar->setMovable(false);
    _panes = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_toolbar);
    layout->addWidget(_panes, 1);
    addPane("General", makeGeneralPane());
    setStyleSheet(
        "QToolBar { background-color: #232326; border-bottom: 1px solid #111; padding: 4px; }"
        "QToolButton { color: palette(window-text); padding: 4px 10px; }");
    loadSettings();
}

void PreferencesViewController::addPane(const QString& label, QWidget* pane) {
    auto* item = new QAction(label, this);
    item->setCheckable(true);
    // Called before the toolbar has the action, so the General icon is set before the item
    // appears.
    toolbarWillAddItem({{"item", QVariant::fromValue(static_cast<QObject*>(item))}});
    const int index = _panes->addWidget(pane);
    // The pane's index in the stack is captured by value (0 for General), so clicking the item
    // selects that same pane.
    connect(item, &QAction::triggered, this, [this, index] { _panes->setCurrentIndex(index); });
    _toolbar->addAction(item);
    if (index == 0) item->setChecked(true);
}

// Items without a QAction under "item" are ignored silently; any label other than General only
// logs a warning and gets no icon.
void PreferencesViewController::toolbarWillAddItem(const QVariantMap& userInfo) {
    if (userInfo.isEmpty()) return;
    auto* item = qobject_cast<QAction*>(userInfo.value("item").value<QObject*>());
    if (!item) return;
    if (item->text() == "General") {
        item->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
        return;
    }
    std::cout << "WARNING: Unexpected toolbar item \"" << item->text().toStdString() << "\"" << std::endl;
}

QWidget* PreferencesViewController::makeGeneralPane() {
    auto* pane = new QWidget(this);
    auto* form = new QFormLayout(pane);
    form->setContentsMargins(24, 20, 24, 20);
    form->setVerticalSpacing(10);

    // Said once, here, for as long as it holds: not a box at every change.
    _settingsProblem = new QLabel(pane);
    _settingsProblem->setObjectName("settingsProblem");
    _settingsProblem->setWordWrap(true);
    // Plain text, so a path or reason that contains markup characters is shown exactly as written.
    _settingsProblem->setTextFormat(Qt::PlainText);
    _settingsProblem->setStyleSheet("color: #ff8a80;");
    _settingsProblem->hide();
    form->addRow(_settingsProblem);

    _slideDuration = new QSpinBox(pane);
    _slideDuration->setObjectName("SlideDuration");
    // The range is set before any value is loaded, so the box never shows a number outside the
    // setting's bounds.
    _slideDuration->setRange(settings::slideDuration.minimum, settings::slideDuration.maximum);
    _slideDuration->setSuffix(tr(" s"));
    form->addRow(tr("Show each image for:"), _slideDuration);
    // Each step writes at once: arrowing from 5 to 8 stores 6, 7 and 8, and the problem line is
    // refreshed after each write.
    connect(_slideDuration, &QSpinBox::valueChanged, this, [this](int seconds) {
        _store.setObject(settings::slideDuration.key, seconds);
        showStoreProblem();
    });

    for (const Toggle& toggle : kToggles) {
        auto* box = new QCheckBox(tr(toggle.text), pane);
        box->setObjectName(toggle.setting.key);
        // Copied into a std::string so the lambda owns the key it writes under.
        const std::string key = toggle.setting.key;
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
            _store.setObject(key, on);
            showStoreProblem();
        });
        form->addRow(QString(), box);
        _checkBoxes.append(box);
    }
    return pane;
}

QCheckBox* PreferencesViewController::checkBox(const QString& settingKey) const {
    for (QCheckBox* box : _checkBoxes) {
        if (box->objectName() == settingKey) return box;
    }
    return nullptr;
}

void PreferencesViewController::loadSettings() {
    // Shown as a run reads them (a value of another type as its default, a
    // number out of range at the nearer end); loading writes nothing back.
    QSignalBlocker blockDuration(_slideDuration);
    _slideDuration->setValue(settings::slideDuration.read(_store));
    for (QCheckBox* box : _checkBoxes) {
        QSignalBlocker block(box);
        // The per-box blocker keeps setChecked from writing the value it just read back into the
        // store.
        if (const BooleanSetting* setting = toggleSetting(box->objectName())) box->setChecked(setting->read(_store));
    }
    showStoreProblem();
}

// Rebuilt from the store on each call: cannotRead selects the read-failure text, otherwise the
// save-failure text, each naming the file's path and the reason.
void PreferencesViewController::showStoreProblem() {
    const auto problem = _store.problem();
    if (!problem) {
        _settingsProblem->clear();
        _settingsProblem->hide();
        return;
    }
    const QString path = QString::fromStdString(problem->path);
    const QString reason = QString::fromStdString(problem->reason);
    _settingsProblem->setText(
        problem->cannotRead
            ? tr("Your settings cannot be read or saved: the file \u201c%1\u201d cannot be read (%2). It is left as "
                 "it is; changes made here last until you quit.")
                  .arg(path, reason)
            : tr("Your changes cannot be saved: \u201c%1\u201d cannot be written (%2). They last until you quit.")
                  .arg(path, reason));
    _settingsProblem->show();
}

// Reloading on each show brings in changes made to the store while the window was hidden, and
// shows any problem again.
void PreferencesViewController::showEvent(QShowEvent* event) {
    loadSettings();
    QWidget::showEvent(event);
}
