// The control point against real peers, a UPnP media renderer and a DLNA
// media server, inside a pair of network namespaces the test makes: the
// manager finds and describes them, follows a renderer that leaves, subscribes
// to its AVTransport events and plays movies served from our own namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "support/NamespaceFixture.h"
#include "upnp/MediaRenderer1Device.h"
#include "upnp/MediaServer1ContainerObject.h"
#include "upnp/MediaServer1Device.h"
#include "upnp/UPnPManager.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;

const std::string kRendererName = "Pellovani Peer Renderer";
const std::string kRendererUUID = "3e2a7c1d-5b4f-4e6a-9c8d-7f1e2d3c4b5a";
const std::string kServerName = "Pellovani Peer Server";

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class DatabaseWatcher : public upnp::UPnPDBObserver {
public:
    void UPnPDBWillUpdate(upnp::UPnPDB* db) override { record(true, db); }
    void UPnPDBUpdated(upnp::UPnPDB* db) override { record(false, db); }
    // Whether a device of that name was in the list at each call, in order.
    std::vector<std::pair<bool, bool>> callsSeeing(const std::string& name) {
        std::lock_guard lock(mMutex);
        std::vector<std::pair<bool, bool>> calls;
        for (const auto& [will, names] : mCalls)
            calls.emplace_back(will, std::find(names.begin(), names.end(), name) != names.end());
        return calls;
    }

private:
    void record(bool will, upnp::UPnPDB* db) {
        std::vector<std::string> names;
        for (const auto& device : db->rootDevices()) names.push_back(device->friendlyName().value_or(""));
        std::lock_guard lock(mMutex);
        mCalls.emplace_back(will, std::move(names));
    }
    std::mutex mMutex;
    std::vector<std::pair<bool, std::vector<std::string>>> mCalls;
};

// Every TransportState the renderer reports, and the URI it reports with it.
class TransportWatcher : public upnp::BasicUPnPServiceObserver {
public:
    void basicUPnPService(upnp::BasicUPnPService*, const upnp::UPnPEventDictionary& events) override {
        std::lock_guard lock(mMutex);
        if (const auto uri = events.find("AVTransportURI"); uri != events.end()) mURI = uri->second;
        if (const auto state = events.find("TransportState"); state != events.end())
            mStates.emplace_back(state->second, mURI);
        mChanged.notify_all();
    }
    // Waits for a state (with the URI current at the time, when given) after
    // the first `from` states.
    bool waitFor(const std::string& state, std::size_t from, std::chrono::milliseconds timeout,
                 const std::string& uri = {}) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] {
            for (std::size_t n = from; n < mStates.size(); ++n)
                if (mStates[n].first == state && (uri.empty() || mStates[n].second == uri)) return true;
            return false;
        });
    }
    std::size_t count() {
        std::lock_guard lock(mMutex);
        return mStates.size();
    }
    std::vector<std::pair<std::string, std::string>> states() {
        std::lock_guard lock(mMutex);
        return mStates;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::string mURI;
    std::vector<std::pair<std::string, std::string>> mStates;
};

class UPnPManagerNamespaceTest : public testsupport::NamespacePairTest {
protected:
    void SetUp() override {
        NamespacePairTest::SetUp();
        if (stopped()) return;
        upnp::UPnPManager::Options options;
        options.ssdp = upnp::SSDP::Options{pair->address(Side::Local), 1900};
        options.events.timerInterval = 1h;
        manager = std::make_unique<upnp::UPnPManager>(options);
        watcher = std::make_shared<DatabaseWatcher>();
        manager->DB()->addObserver(watcher);
    }
    void TearDown() override {
        manager.reset();
        if (pair)
            for (pid_t pid : peers) pair->Stop(pid, SIGTERM);
        NamespacePairTest::TearDown();
    }

    pid_t startRenderer(const std::string& name = kRendererName, const std::string& uuid = kRendererUUID,
                        int port = 49494, const std::string& logName = "renderer.log") {
        const pid_t pid = pair->Spawn(
            Side::Peer,
            {"gmediarender", "-I", pair->interface(Side::Peer), "-p", std::to_string(port), "-f", name, "-u", uuid,
             "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
            temp.path() + "/" + logName);
        peers.push_back(pid);
        return pid;
    }
    // The renderer has ended on its own assertion (it aborts now and then
    // when a Play arrives while it builds its pipeline): its fault, not ours.
    bool rendererDiedOnItsAssertion(pid_t pid, const std::string& logName) {
        int status = 0;
        if (!pair->Exited(pid, &status)) return false;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT &&
               log(logName).find("Assertion") != std::string::npos;
    }
    // A renderer of its own for each attempt: a new name and UUID, so that a
    // dead one's entry in the database is not taken for it.
    struct Attempt {
        pid_t pid;
        std::string logName;
        std::shared_ptr<upnp::MediaRenderer1Device> renderer;
    };
    Attempt startAttempt(int attempt) {
        const std::string name = attempt == 0 ? kRendererName : kRendererName + " " + std::to_string(attempt);
        const std::string uuid = kRendererUUID.substr(0, kRendererUUID.size() - 1) + std::to_string(attempt);
        Attempt started{-1, "renderer-" + std::to_string(attempt) + ".log", nullptr};
        started.pid = startRenderer(name, uuid, 49494 + attempt, started.logName);
        started.renderer = find<upnp::MediaRenderer1Device>(name);
        return started;
    }
    // Runs one play against a renderer of its own (attempt 0, 1, ...) until
    // it returns true; false means the renderer died on its own assertion,
    // and a fresh one is started, which the output says.
    void playAgainWhileTheRendererDiesOnItsAssertion(const std::function<bool(int attempt)>& playOnce) {
        constexpr int kAttempts = 3;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (playOnce(attempt)) return;
            std::cout << "[ RETRY    ] gmediarender died on its own assertion:\n"
                      << log("renderer-" + std::to_string(attempt) + ".log")
                      << "[ RETRY    ] starting a new renderer and playing again\n";
        }
        ADD_FAILURE() << "gmediarender died on its own assertion " << kAttempts << " times in a row";
    }
    pid_t startMediaServer(const std::string& mediaDirectory) {
        std::filesystem::create_directories(temp.path() + "/db");
        std::ofstream(temp.path() + "/minidlna.conf")
            << "port=8200\nnetwork_interface=" << pair->interface(Side::Peer) << "\nmedia_dir=V," << mediaDirectory
            << "\ndb_dir=" << temp.path() << "/db\nlog_dir=" << temp.path() << "/db\nfriendly_name=" << kServerName
            << "\ninotify=no\nnotify_interval=30\n";
        const pid_t pid = pair->Spawn(
            Side::Peer, {"minidlnad", "-f", temp.path() + "/minidlna.conf", "-d", "-P", temp.path() + "/db/pid"},
            temp.path() + "/server.log");
        peers.push_back(pid);
        return pid;
    }
    // Serves a directory over HTTP from our own namespace; its base URL.
    std::string serveDirectory(const std::string& directory) {
        const pid_t pid = pair->Spawn(Side::Local,
                                      {"/usr/bin/python3", "-m", "http.server", "8765", "--bind",
                                       pair->address(Side::Local), "--directory", directory},
                                      temp.path() + "/http.log");
        peers.push_back(pid);
        // The renderer fetches the URL once: it must be served by then.
        EXPECT_TRUE(pair->WaitForListening(Side::Local, pair->address(Side::Local), 8765, pid, 60s)) << log("http.log");
        return "http://" + pair->address(Side::Local) + ":8765/";
    }
    template <class Device>
    std::shared_ptr<Device> find(const std::string& name, std::chrono::milliseconds timeout = 30s) {
        std::shared_ptr<Device> found;
        auto nextSearch = std::chrono::steady_clock::now();
        WaitFor(
            [&] {
                for (const auto& device : manager->DB()->rootDevices())
                    if (device->friendlyName() == name)
                        if ((found = std::dynamic_pointer_cast<Device>(device))) return true;
                if (std::chrono::steady_clock::now() >= nextSearch) {
                    manager->SSDP()->searchSSDP();
                    lastSearch = std::chrono::steady_clock::now();
                    nextSearch = lastSearch + 2s;
                }
                return false;
            },
            timeout);
        return found;
    }
    std::string log(const std::string& name) const {
        std::ifstream in(temp.path() + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<upnp::UPnPManager> manager;
    std::shared_ptr<DatabaseWatcher> watcher;
    std::vector<pid_t> peers;
    std::chrono::steady_clock::time_point lastSearch;
};

TEST_F(UPnPManagerNamespaceTest, PeersAreDescribedWithTheirServicesAndARendererThatLeavesIsDropped) {
    const pid_t renderer = startRenderer();
    std::filesystem::create_directories(temp.path() + "/media");
    ASSERT_TRUE(testsupport::MakeTestMovie(temp.path() + "/media/clip.mp4", 1));
    startMediaServer(temp.path() + "/media");

    const auto device = find<upnp::MediaRenderer1Device>(kRendererName);
    ASSERT_TRUE(device) << log("renderer.log");
    const auto server = find<upnp::MediaServer1Device>(kServerName);
    ASSERT_TRUE(server) << log("server.log");

    EXPECT_EQ(device->urn(), "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(device->udn(), "uuid:" + kRendererUUID);
    const auto services = device->getServices();
    for (const char* type :
         {upnp::MediaRenderer1Device::kAVTransportServiceType, upnp::MediaRenderer1Device::kRenderingControlServiceType,
          upnp::MediaRenderer1Device::kConnectionManagerServiceType})
        EXPECT_EQ(services.count(type), 1u) << type;
    EXPECT_TRUE(server->contentDirectoryService());
    ASSERT_TRUE(device->avTransportService());
    EXPECT_TRUE(device->avTransportService()->controlURL());

    // The renderer says goodbye: it leaves the database and the observers
    // see it before the change and no longer after it. Its answers to our
    // searches come after a random delay of up to MX (5) seconds; one sent
    // after its goodbye would announce it anew, so those are let pass first.
    std::this_thread::sleep_until(lastSearch + 5500ms);
    pair->Stop(renderer, SIGTERM);
    // The list changes a moment before the observers hear of it: wait for
    // the notice after the change, not for the list alone.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const auto& root : manager->DB()->rootDevices())
                if (root->friendlyName() == kRendererName) return false;
            const auto seen = watcher->callsSeeing(kRendererName);
            return !seen.empty() && seen.back() == std::pair<bool, bool>{false, false};
        },
        15s))
        << log("renderer.log");
    const auto calls = watcher->callsSeeing(kRendererName);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], (std::pair<bool, bool>{true, true}));
    EXPECT_EQ(calls.back(), (std::pair<bool, bool>{false, false}));
    EXPECT_TRUE(find<upnp::MediaServer1Device>(kServerName, 1s)) << "the media server stays";
}

TEST_F(UPnPManagerNamespaceTest, RendererEventsFollowAMoviePlayedToItsEnd) {
    std::filesystem::create_directories(temp.path() + "/www");
    ASSERT_TRUE(testsupport::MakeTestMovie(temp.path() + "/www/movie.mp4", 3));
    const std::string movieURL = serveDirectory(temp.path() + "/www") + "movie.mp4";
    ASSERT_FALSE(HasFailure());

    // One run against a renderer of its own; false when the renderer died on
    // its own assertion, so that a fresh one (a new name, so that the dead
    // one's entry in the database is not taken for it) is tried.
    auto playOnce = [&](int attempt) -> bool {
        const auto [pid, logName, device] = startAttempt(attempt);
        if (!device && rendererDiedOnItsAssertion(pid, logName)) return false;
        EXPECT_TRUE(device) << log(logName);
        if (!device) return true;

        // Watched before it is set up, which subscribes: the initial event
        // can come back before a watcher added afterwards.
        auto transport = std::make_shared<TransportWatcher>();
        device->syncServices();
        const auto services = device->getServices();
        if (const auto found = services.find(upnp::MediaRenderer1Device::kAVTransportServiceType);
            found != services.end())
            found->second->addObserver(transport);
        const auto service = device->avTransportService();
        EXPECT_TRUE(service);
        if (!service) return true;
        if (!service->isObserver(transport.get())) service->addObserver(transport);
        // The initial event of the subscription carries the state as it is.
        EXPECT_TRUE(transport->waitFor("STOPPED", 0, 10s)) << log(logName);
        // A NOTIFY that overtook the SUBSCRIBE answer is delivered as soon as the
        // event manager knows the SID, a moment before the service hears its answer.
        EXPECT_TRUE(WaitFor([&] { return service->isSubscribedForEvents(); }, 2s));
        EXPECT_TRUE(manager->upnpEvents()->entryForSID(service->eventUUID().value_or("")));

        const auto action = device->avTransport();
        EXPECT_TRUE(action);
        if (!action) return true;
        const auto before = transport->count();
        EXPECT_EQ(action->SetAVTransportURIWithInstanceID("0", movieURL, ""), 0);
        const auto started = std::chrono::steady_clock::now();
        // The renderer's web server now and then drops the connection of a Play
        // that arrives while it is still building its pipeline for the new URI
        // (no answer at all: -408); a controller asks again, and so does the test.
        int played = action->PlayWithInstanceID("0", "1");
        if (played == -408 && !rendererDiedOnItsAssertion(pid, logName)) {
            std::this_thread::sleep_for(300ms);
            played = action->PlayWithInstanceID("0", "1");
        }
        if (played != 0 && rendererDiedOnItsAssertion(pid, logName)) return false;
        EXPECT_EQ(played, 0) << log(logName);
        if (!transport->waitFor("PLAYING", before, 15s)) {
            if (rendererDiedOnItsAssertion(pid, logName)) return false;
            ADD_FAILURE() << "no PLAYING\n" << log(logName) << log("http.log");
            return true;
        }
        const auto playing = transport->count();
        if (!transport->waitFor("STOPPED", playing, 20s)) {
            if (rendererDiedOnItsAssertion(pid, logName)) return false;
            ADD_FAILURE() << "no STOPPED after PLAYING\n" << log(logName);
            return true;
        }
        // Played in real time, not skipped through.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
        return true;
    };
    playAgainWhileTheRendererDiesOnItsAssertion(playOnce);
}

TEST_F(UPnPManagerNamespaceTest, PlaylistFromTheMediaServerPlaysItsItemsOnTheRenderer) {
    std::filesystem::create_directories(temp.path() + "/media");
    ASSERT_TRUE(testsupport::MakeTestMovie(temp.path() + "/media/a-first.mp4", 2));
    ASSERT_TRUE(testsupport::MakeTestMovie(temp.path() + "/media/b-second.mp4", 2));
    startMediaServer(temp.path() + "/media");
    const auto server = find<upnp::MediaServer1Device>(kServerName);
    ASSERT_TRUE(server) << log("server.log");

    // One run against a renderer of its own; false when the renderer died on
    // its own assertion, so that a fresh one (a new name, so that the dead
    // one's entry in the database is not taken for it) is tried.
    auto playOnce = [&](int attempt) -> bool {
        const auto [pid, logName, renderer] = startAttempt(attempt);
        if (!renderer && rendererDiedOnItsAssertion(pid, logName)) return false;
        EXPECT_TRUE(renderer) << log(logName);
        if (!renderer) return true;

        // "All Video" of the server's video tree.
        auto container = std::make_shared<upnp::MediaServer1ContainerObject>();
        container->setObjectID("2$8");
        const auto playlist = renderer->playList();
        std::vector<std::shared_ptr<upnp::MediaServer1ItemObject>> items;
        const bool loaded = WaitFor(
            [&] {
                playlist->loadWithMediaServer(server, container);
                items = playlist->playList();
                return items.size() == 2;
            },
            20s);
        EXPECT_TRUE(loaded) << log("server.log");
        if (!loaded || !items[0]->uri() || !items[1]->uri()) {
            ADD_FAILURE() << "items without their URIs";
            return true;
        }

        const auto service = renderer->avTransportService();
        EXPECT_TRUE(service);
        if (!service) return true;
        auto transport = std::make_shared<TransportWatcher>();
        service->addObserver(transport);
        // Events reach the watcher once the subscription holds (its initial
        // event may have come before the watcher was added).
        EXPECT_TRUE(WaitFor([&] { return service->isSubscribedForEvents(); }, 10s));

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(renderer->playWithMedia(items[0]), 0);
        if (!transport->waitFor("PLAYING", 0, 15s, *items[0]->uri())) {
            if (rendererDiedOnItsAssertion(pid, logName)) return false;
            ADD_FAILURE() << "no PLAYING of the first item\n" << log(logName);
            return true;
        }
        // At the end of the first item the renderer moves on to the second by itself.
        if (!transport->waitFor("PLAYING", 0, 20s, *items[1]->uri())) {
            if (rendererDiedOnItsAssertion(pid, logName)) return false;
            ADD_FAILURE() << "states seen: " << testing::PrintToString(transport->states()) << "\n" << log(logName);
            return true;
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms) << "the first item was played, not skipped";
        EXPECT_EQ(playlist->currentTrack(), 1);
        return true;
    };
    playAgainWhileTheRendererDiesOnItsAssertion(playOnce);
}

TEST_F(UPnPManagerNamespaceTest, ClearingEmptiesCacheAndDatabaseAndTellsObservers) {
    startRenderer();
    ASSERT_TRUE(find<upnp::MediaRenderer1Device>(kRendererName)) << log("renderer.log");
    manager->clearAllDevices();
    EXPECT_TRUE(manager->DB()->rootDevices().empty());
    EXPECT_TRUE(manager->SSDP()->SSDPObjCDevices().empty());
    const auto calls = watcher->callsSeeing(kRendererName);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (std::pair<bool, bool>{false, false}));
    // A new search brings the renderer back.
    EXPECT_TRUE(find<upnp::MediaRenderer1Device>(kRendererName));
}

TEST_F(UPnPManagerNamespaceTest, RestartAskedTwiceRunsBothCompletionsOnTheMainQueue) {
    platform::SetMainThread();
    std::vector<std::chrono::steady_clock::duration> after;
    int onMainThread = 0;
    const auto asked = std::chrono::steady_clock::now();
    for (int n = 0; n < 2; ++n)
        manager->restartSSDPSearchWithCompletionBlock([&] {
            after.push_back(std::chrono::steady_clock::now() - asked);
            onMainThread += platform::IsMainThread();
        });
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return after.size() == 2; }, 5s));
    EXPECT_EQ(onMainThread, 2);
    for (const auto& delay : after) EXPECT_GE(delay, 100ms);
    // SSDP runs again afterwards: the renderer is found by a search.
    startRenderer();
    EXPECT_TRUE(find<upnp::MediaRenderer1Device>(kRendererName)) << log("renderer.log");
}

TEST(UPnPManagerSingletonTest, GetInstanceFromTwoThreadsMakesOneManager) {
    std::string reason;
    auto pair = NetNamespacePair::Create(&reason);
    if (!pair) GTEST_SKIP() << reason;
    // The process's manager binds and joins on whatever interfaces it finds:
    // only inside a namespace of ours. It is never destroyed, by design.
    NetNamespacePair::Enter inside(*pair, Side::Local);
    ASSERT_TRUE(inside.ok());
    upnp::UPnPManager* seen[2] = {};
    std::thread first([&] { seen[0] = upnp::UPnPManager::GetInstance(); });
    std::thread second([&] { seen[1] = upnp::UPnPManager::GetInstance(); });
    first.join();
    second.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(upnp::UPnPManager::GetInstance(), seen[0]);
    // Its parts are made and started, in an order that lets each reach the last.
    const auto manager = seen[0];
    ASSERT_TRUE(manager->upnpEvents() && manager->deviceFactory() && manager->SSDP() && manager->DB() &&
                manager->defaultPlaylist());
    EXPECT_EQ(manager->upnpEvents()->server().getIPAddress(), pair->address(Side::Local));
    EXPECT_EQ(manager->deviceFactory()->links().database.lock().get(), manager->DB());
    EXPECT_EQ(manager->deviceFactory()->links().events.lock().get(), manager->upnpEvents());
    EXPECT_EQ(manager->defaultMediaRenderer1(), nullptr);
    EXPECT_EQ(manager->SSDP()->searchSSDP(), 0) << "SSDP was started";
}

}  // namespace
