#pragma once
// The main window with three pictures to export, the workspace services
// replaced by a record of what would be revealed or opened, and settings of
// the test's own (two-second slides, no face search).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>

#include "MainWindowFixture.h"
#include "app/ui/BrowserViewController.h"
#include "app/ui/MainWindowController.h"
#include "casting/DeviceManager.h"
#include "casting/UpnpDeviceManager.h"
#include "platform/core/Bundle.h"
#include "platform/core/UserDefaults.h"

namespace exporttest {

namespace fs = std::filesystem;

inline std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

class BrowserExportTest : public MainWindowFixture {
protected:
    void SetUp() override {
        testApplication();
        root = makeTestFolder("export");
        ASSERT_FALSE(root.empty());
        setenv("PELLOVANI_SETTINGS_FILE", (root + "/settings.json").c_str(), 1);
        platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
        openWindow();
        browser = controller->browserViewController();
        browser->setWorkspace({[this](const std::string& path, const BrowserViewController::Shown& shown) {
                                   calls.push_back("reveal " + path);
                                   shown(true);
                               },
                               [this](const std::string& path, const BrowserViewController::Shown& shown) {
                                   calls.push_back("open " + path);
                                   shown(true);
                               }});
        // The store is the process's; its folder may be another test's, gone by now.
        auto& settings = platform::UserDefaults::standard();
        fs::create_directories(fs::path(settings.filePath()).parent_path());
        settings.setObject("SlideDuration", 2);
        settings.setObject("ZoomOnFaces", false);
        settings.removeObject("LastExportDirectory");
        settings.removeObject("ShowExportedInFinder");
        settings.removeObject("OpenExportedInPlayer");
    }

    void importThreeImages() {
        fs::create_directories(root + "/photos");
        const QColor colors[] = {QColor(200, 60, 40), QColor(40, 160, 90), QColor(50, 80, 210)};
        for (int i = 0; i < 3; ++i) {
            QImage picture(480, 320, QImage::Format_RGB32);
            picture.fill(colors[i]);
            std::string path = root + "/photos/" + std::to_string(i) + ".jpg";
            ASSERT_TRUE(picture.save(QString::fromStdString(path), "JPEG"));
            controller->importImages(std::vector<std::string>{path});
        }
        ASSERT_TRUE(processEventsUntil([&] { return controller->imageFiles().size() == 3; }));
    }

    // A casting manager without a renderer bridge whose TV list holds these
    // names; the browser's TV table follows it.
    void startCastingWith(const std::vector<std::string>& names) {
        casting::DeviceManager::Options options;
        options.port = 0;
        options.directoryPath = root;
        options.makeBridge = [] { return std::shared_ptr<casting::UpnpDeviceManager>(); };
        manager = casting::DeviceManager::init(options);
        browser->setDeviceManager(manager.get());
        casting::DeviceManager::Devices devices;
        for (const std::string& name : names) {
            auto device = std::make_shared<casting::PlaybackDevice>();
            device->setName(name);
            devices.push_back(device);
        }
        manager->availableDevices().set(devices);
    }

    // A casting manager whose bridge lists these renderers; the browser's TV
    // table follows it.
    void startCastingOn(const casting::UpnpDeviceManager::Devices& renderers) {
        casting::DeviceManager::Options options;
        options.port = 0;
        options.directoryPath = root;
        options.makeBridge = [renderers] {
            return casting::UpnpDeviceManager::initWithDevices([renderers] { return renderers; });
        };
        manager = casting::DeviceManager::init(options);
        std::shared_ptr<casting::UpnpDeviceManager> bridge;
        ASSERT_TRUE(processEventsUntil([&] { return (bridge = manager->upnpDeviceManager()) != nullptr; }));
        bridge->UPnPDBUpdated(nullptr);
        browser->setDeviceManager(manager.get());
    }

    BrowserViewController* browser = nullptr;
    std::vector<std::string> calls;
    // Outlives the window, whose controller keeps it (as the application's does).
    std::shared_ptr<casting::DeviceManager> manager;
};

}  // namespace exporttest
