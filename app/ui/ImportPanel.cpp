#include "app/ui/ImportPanel.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QTreeView>

#include "app/DRXTools.h"
#include "platform/types/TypeIdentifier.h"

namespace {

QString imageNameFilter() {
    QStringList patterns;
    for (const auto& type : DRXTools::supportedImportFileTypes()) {
        for (const auto& extension : platform::ExtensionsConformingTo(type)) {
            QString pattern = "*." + QString::fromStdString(extension);
            if (!patterns.contains(pattern)) patterns << pattern;
        }
    }
    return QObject::tr("Images (%1)").arg(patterns.join(' '));
}

}  // namespace

ImportPanel::ImportPanel(QWidget* parent) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    setWindowTitle(tr("Import Images"));
    setLabelText(QFileDialog::Accept, tr("Import"));
    // Name filters also hide files whose extension is in capitals, so match
    // without regard to case, like the import itself does.
    setNameFilters({imageNameFilter(), tr("All files (*)")});
    if (auto* model = findChild<QFileSystemModel*>()) model->setNameFilterDisables(false);
    setOption(QFileDialog::HideNameFilterDetails, true);
    for (auto* view : findChildren<QAbstractItemView*>()) view->setSelectionMode(QAbstractItemView::ExtendedSelection);

    // The stock dialog renames its button "Open" while a folder is selected,
    // since it would open the folder; here a folder is imported like a file.
    auto keepImportLabel = [this] {
        if (auto* buttons = findChild<QDialogButtonBox*>()) {
            if (QPushButton* button = buttons->button(QDialogButtonBox::Open)) button->setText(tr("Import"));
        }
    };
    if (auto* list = findChild<QListView*>("listView"); list && list->selectionModel()) {
        _labelConnections << connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                                     keepImportLabel);
    }
    if (auto* name = findChild<QLineEdit*>("fileNameEdit")) {
        _labelConnections << connect(name, &QLineEdit::textChanged, this, keepImportLabel);
    }

    auto* message =
        new QLabel(tr("Please select images to import. Select directories to import all contained images."), this);
    message->setObjectName("importMessage");
    message->setWordWrap(true);
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

ImportPanel::~ImportPanel() {
    // The base dialog's teardown still changes its views and field; this part
    // of the object is gone by then.
    for (const auto& connection : _labelConnections) disconnect(connection);
}

void ImportPanel::accept() {
    QStringList paths;
    // The views' selection holds folders as well as files; the stock dialog
    // would open a selected folder instead of returning it.
    auto* model = findChild<QFileSystemModel*>();
    auto* list = findChild<QListView*>("listView");
    if (model && list && list->selectionModel()) {
        // Column 0 only: the detail view selects every column of a row.
        for (const QModelIndex& index : list->selectionModel()->selectedIndexes()) {
            if (index.column() == 0 && !paths.contains(model->filePath(index))) paths << model->filePath(index);
        }
    }
    if (paths.isEmpty()) {
        // Names typed into the file name field.
        for (const QString& path : selectedFiles()) {
            if (QFileInfo::exists(path)) paths << path;
        }
    }
    if (paths.isEmpty()) {
        QFileDialog::accept();  // the stock behaviour: e.g. complain about a missing name
        return;
    }
    _chosenPaths = paths;
    done(QDialog::Accepted);
}
