#pragma once
// The grid of the imported images' thumbnails, and the drop target through
// which the user adds images by dragging.
//
// Files dragged by name are imported where they are. A desktop drag can also
// carry a picture with no file behind it (an image dragged out of a web
// browser or an image editor); its data is written into the "Import" folder
// of the temporary directory and imported from there, while the progress page
// is shown.
#include <QListView>
#include <QPointer>

class MainWindow;
class QMimeData;

class Browser : public QListView {
    Q_OBJECT
public:
    explicit Browser(QWidget* parent = nullptr);

    // Whether a drag carrying this data is taken, as a copy; highlights the
    // browser when it is.
    bool draggingEntered(const QMimeData* data, Qt::DropActions sourceActions);
    void clearDropHighlight();
    bool isHighlighted() const { return _highlighted; }
    // Performs a drop; false when it is refused (no main window, nothing usable).
    bool performDragOperation(const QMimeData* data);
    // The main window whose list a drop adds to, handed by the window's
    // controller (a QObject too); none: drops are refused.
    void setMainWindow(MainWindow* mainWindow);

    // The idle and the drop-target background.
    static QColor idleColor() { return QColor(0, 0, 0); }
    static QColor highlightColor() { return QColor::fromRgbF(0.1f, 0.1f, 0.1f, 1.0f); }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setBackground(const QColor& color);
    bool _highlighted = false;
    MainWindow* _mainWindow = nullptr;
    // Null once the main window's controller is gone.
    QPointer<QObject> _mainWindowAlive;
};
