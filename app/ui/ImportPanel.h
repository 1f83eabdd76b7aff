#pragma once
// The open panel of the import: files and folders may be chosen together, and
// several of each. Qt's own dialog (not the desktop's) is used, since only it
// lets one selection hold both.
#include <QFileDialog>
#include <QList>
#include <QStringList>

class ImportPanel : public QFileDialog {
    Q_OBJECT
public:
    explicit ImportPanel(QWidget* parent = nullptr);
    ~ImportPanel() override;

    // The chosen files and folders, in the order shown, once accepted.
    QStringList chosenPaths() const { return _chosenPaths; }

    void accept() override;

private:
    QStringList _chosenPaths;
    QList<QMetaObject::Connection> _labelConnections;
};
