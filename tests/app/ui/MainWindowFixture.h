#pragma once
// A fixture with the main window over a folder of the test's own. A derived
// SetUp makes `root` (and whatever the window should find), then calls
// openWindow().
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindowController.h"

class MainWindowFixture : public testing::Test {
protected:
    void openWindow() {
        delegate = std::make_unique<AppDelegate>();
        controller = std::make_unique<MainWindowController>(delegate.get());
    }
    void TearDown() override {
        // Thumbnails still being made would read files removed below.
        if (controller)
            for (const auto& file : controller->imageFiles()) file->waitForThumbnail(std::chrono::seconds(10));
        controller.reset();
        delegate.reset();
        processPendingEvents();
        std::filesystem::remove_all(root);
    }

    std::string root;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<MainWindowController> controller;
};
