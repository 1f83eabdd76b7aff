#pragma once
// What the parts of the main window need of the window's controller: the
// window, its list of images, the page it shows, and the import. The
// controller hands itself, as this interface, to the parts it builds (the
// browser, the browser's controller, the help) and takes itself back before
// it goes; no part includes the controller or asks the application delegate
// for it. Main thread only, except where a function says otherwise.
#include <optional>
#include <string>
#include <vector>

#include "app/engine/ImageFile.h"

class QMainWindow;

class MainWindow {
public:
    virtual QMainWindow* window() const = 0;
    virtual void showWindow() = 0;
    // The ordered list of imported images.
    virtual const std::vector<ImageFilePtr>& imageFiles() const = 0;
    // Resets the progress model and shows the progress page (true) or the browser.
    virtual void selectMainTab(bool showProgress, const std::optional<std::string>& operation = std::nullopt) = 0;
    // Finds the images under the paths on the calling thread (any thread);
    // the list gains them on the main thread.
    virtual void importImages(const std::vector<std::string>& fromPaths) = 0;
    // Called on the main thread: finds them on a background thread instead,
    // and the list gains them on the main thread when the walk ends.
    virtual void importImagesInBackground(std::vector<std::string> fromPaths) = 0;

protected:
    ~MainWindow() = default;
};
