/*
 * Builds a grey, word-wrapped rich-text label that starts with a placeholder line and then swaps
 * in the bundled help page whenever that resource can be found and read.
 */
#include "app/ui/DeviceDetectionHelp.h"

#include <fstream>
#include <sstream>

#include <QLabel>
#include <QVBoxLayout>

#include "platform/core/Bundle.h"

DeviceDetectionHelp::DeviceDetectionHelp(QWidget* parent) : QWidget(parent), _textField(new QLabel(this)) {
    _textField->setObjectName("deviceDetectionHelp");
    _textField->setWordWrap(true);
    _textField->setTextFormat(Qt::RichText);
    _textField->setOpenExternalLinks(false);
    _textField->setStyleSheet("color: #8a8a8e;");
    _textField->setText(tr("Looking for TVs on the local network…"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_textField);
    viewDidLoad();
}

void DeviceDetectionHelp::viewDidLoad() {
    auto path = platform::Bundle::main().pathForResource("DeviceDetectionHelp", "html");
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    // If the input stream reports an error other than reaching end of file, the placeholder text
    // stays instead of a possibly partial page.
    if (!in.good() && !in.eof()) return;
    _textField->setText(QString::fromStdString(text.str()));
}
