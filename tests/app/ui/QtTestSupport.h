#pragma once
// A QApplication on Qt's offscreen platform, with the main dispatch queue
// bound to its event loop as in the application.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <functional>
#include <thread>

#include <QApplication>
#include <gtest/gtest.h>

#include "app/ui/MainQueueBinding.h"
#include "platform/dispatch/DispatchQueue.h"

// Before the process exits: main-queue work is dropped and the pool's threads
// are joined, so no thumbnail finishing late posts into a Qt that is being
// torn down.
class QtTestEnvironment : public testing::Environment {
public:
    void TearDown() override {
        UnbindMainQueueFromEventLoop();
        platform::ShutdownGlobalQueueForTesting();
    }
};
inline const bool kQtTestEnvironmentRegistered = (testing::AddGlobalTestEnvironment(new QtTestEnvironment), true);

inline QApplication& testApplication() {
    static int argc = 1;
    static char name[] = "app_ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* app = new QApplication(argc, argv);
        BindMainQueueToEventLoop();
        return app;
    }();
    return *application;
}

// Runs the event loop until the condition holds or the time-out passes.
inline bool processEventsUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A folder of its own under the system's temporary directory.
inline std::string makeTestFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

inline void processPendingEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}
