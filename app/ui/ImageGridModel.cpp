#include "app/ui/ImageGridModel.h"

#include <algorithm>

#include <QFileInfo>
#include <QPainter>

#include "app/ui/QtImage.h"

ImageGridModel::ImageGridModel(QObject* parent) : QAbstractListModel(parent), _placeholder(iconSize, iconSize) {
    _placeholder.fill(QColor(60, 60, 64));
}

void ImageGridModel::reload(std::vector<ImageFilePtr> imageFiles) {
    // Thumbnails arrive one by one and imports append, so most reloads keep
    // the items there are; only a changed list resets the view (losing its
    // selection and scroll position).
    const std::size_t kept = _imageFiles.size();
    const bool sameStart =
        imageFiles.size() >= kept && std::equal(_imageFiles.begin(), _imageFiles.end(), imageFiles.begin());
    if (!sameStart) {
        beginResetModel();
        _imageFiles = std::move(imageFiles);
        _icons.clear();
        endResetModel();
        return;
    }
    if (kept > 0) emit dataChanged(index(0), index(static_cast<int>(kept) - 1), {Qt::DecorationRole});
    if (imageFiles.size() > kept) {
        beginInsertRows({}, static_cast<int>(kept), static_cast<int>(imageFiles.size()) - 1);
        _imageFiles = std::move(imageFiles);
        endInsertRows();
    }
}

int ImageGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_imageFiles.size());
}

QVariant ImageGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= _imageFiles.size()) return {};
    const ImageFilePtr& imageFile = _imageFiles[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return QFileInfo(QString::fromStdString(imageFile->path())).fileName();
    case Qt::ToolTipRole:
        return QString::fromStdString(imageFile->path());
    case Qt::DecorationRole: {
        if (auto it = _icons.constFind(imageFile.get()); it != _icons.constEnd()) return *it;
        QImage thumbnail = toQImage(imageFile->thumbnail());
        if (thumbnail.isNull()) return _placeholder;  // not made yet, or cannot be made
        // Centre it on a square so items of every aspect ratio line up.
        QPixmap icon(iconSize, iconSize);
        icon.fill(Qt::transparent);
        QPainter painter(&icon);
        QImage fitted = thumbnail.scaled(iconSize, iconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawImage((iconSize - fitted.width()) / 2, (iconSize - fitted.height()) / 2, fitted);
        painter.end();
        _icons.insert(imageFile.get(), icon);
        return icon;
    }
    default:
        return {};
    }
}
