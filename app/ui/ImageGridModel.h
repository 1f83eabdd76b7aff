#pragma once
// The browser's items: one per imported image, its thumbnail as the icon and
// its file name as the text. A plain list model; the grid view does the layout.
#include <QAbstractListModel>
#include <QHash>
#include <QPixmap>
#include <vector>

#include "app/engine/ImageFile.h"

class ImageGridModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int iconSize = ImageFile::maxThumbnailEdgeSize;

    explicit ImageGridModel(QObject* parent = nullptr);

    // Replaces the items (main thread); icons are made again as thumbnails arrive.
    void reload(std::vector<ImageFilePtr> imageFiles);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<ImageFilePtr> _imageFiles;
    mutable QHash<const ImageFile*, QPixmap> _icons;  // only thumbnails that exist
    QPixmap _placeholder;
};
