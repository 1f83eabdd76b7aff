#pragma once
// A short text on how TVs are found, shown beside the device table; read from
// the resource "DeviceDetectionHelp.html" (rich text), so it can be reworded
// without a rebuild. Without the resource the field keeps its own text.
#include <QWidget>

class QLabel;

class DeviceDetectionHelp : public QWidget {
    Q_OBJECT
public:
    explicit DeviceDetectionHelp(QWidget* parent = nullptr);
    QLabel* textField() const { return _textField; }

private:
    void viewDidLoad();
    QLabel* _textField;
};
