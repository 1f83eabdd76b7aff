// The device database on a real SSDP engine fed with datagrams as devices send
// them, with descriptions served from loopback: reconciliation, the download
// queue, observers and their lock discipline, clearing.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "upnp/DeviceFactory.h"
#include "upnp/MediaRenderer1Device.h"
#include "upnp/UPnPDB.h"
#include "upnp/DeviceTestSupport.h"
#include "upnp/ssdp/Datagrams.h"
#include "upnp/ssdp/SSDP.h"

namespace {

using namespace std::chrono_literals;

const std::string kUUID = "uuid:5bbd4a9e-1f6f-4d2c-9b1e-0a7f6c1e2d3f";
const std::string kRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";
const std::string kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";

std::string RendererDescription() {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>" +
           kRendererType +
           "</deviceType><friendlyName>Living Room</friendlyName><manufacturer>Maker</manufacturer>"
           "<modelName>Model</modelName><UDN>" +
           kUUID + "</UDN><serviceList><service><serviceType>" + kAVTransport +
           "</serviceType><serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/avt.xml</SCPDURL>"
           "<controlURL>/avt/control</controlURL><eventSubURL>/avt/event</eventSubURL></service></serviceList>"
           "</device></root>";
}

// What each observer call saw of the database.
class RecordingObserver : public upnp::UPnPDBObserver {
public:
    void UPnPDBWillUpdate(upnp::UPnPDB* db) override { record("will", db); }
    void UPnPDBUpdated(upnp::UPnPDB* db) override {
        record("updated", db);
        if (onUpdated) onUpdated(db);
    }
    std::vector<std::pair<std::string, std::size_t>> calls() {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    std::function<void(upnp::UPnPDB*)> onUpdated;

private:
    void record(const char* what, upnp::UPnPDB* db) {
        const auto count = db->rootDevices().size();
        std::lock_guard lock(mMutex);
        mCalls.emplace_back(what, count);
    }
    std::mutex mMutex;
    std::vector<std::pair<std::string, std::size_t>> mCalls;
};

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class UPnPDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = std::make_shared<upnp::DeviceFactory>();
        db = upnp::UPnPDB::initWithSSDP(&face, [factory = factory](const upnp::SSDPDBDevice_ObjC& record) {
            return factory->allocDeviceForSSDPDevice(record);
        });
        ASSERT_TRUE(db);
        factory->setLinks(upnp::UPnPLinks{db, {}});
        observer = std::make_shared<RecordingObserver>();
        db->addObserver(observer);
        server.serve("/desc.xml", RendererDescription());
    }
    void TearDown() override {
        if (db) db->stop();
    }

    void announce(const std::string& nt, const std::string& location) {
        const std::string usn = nt.starts_with("uuid:") ? nt : kUUID + "::" + nt;
        send(datagrams::rendererAlive(nt, usn, location));
    }
    void byebye(const std::string& nt) { send(datagrams::rendererByeBye(nt, kUUID + "::" + nt)); }
    void send(const std::string& datagram) {
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        sender.sin_port = htons(1900);
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        engine.IncomingMessage(&sender, datagram.data(), datagram.size());
    }
    std::size_t descriptionFetches() const {
        std::size_t count = 0;
        for (const auto& line : server.requestLines()) count += line == "GET /desc.xml";
        return count;
    }

    upnp::SSDP engine;  // never started: datagrams are handed in directly
    upnp::SSDPDB_ObjC face{&engine};
    std::shared_ptr<upnp::DeviceFactory> factory;
    std::shared_ptr<upnp::UPnPDB> db;
    std::shared_ptr<RecordingObserver> observer;
    upnp_test::DocumentServer server;
};

TEST_F(UPnPDBTest, DeviceRecordIsDescribedThenJoinsTheList) {
    // Root-device and service records alone make no device.
    announce("upnp:rootdevice", server.url("/desc.xml"));
    announce(kAVTransport, server.url("/desc.xml"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(db->rootDevices().empty());
    EXPECT_TRUE(db->readyForDescription().empty());
    EXPECT_EQ(descriptionFetches(), 0u);
    EXPECT_TRUE(observer->calls().empty());

    announce(kRendererType, server.url("/desc.xml"));
    ASSERT_TRUE(WaitFor([&] { return db->rootDevices().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return db->readyForDescription().empty(); }));
    const auto renderer = std::dynamic_pointer_cast<upnp::MediaRenderer1Device>(db->rootDevices()[0]);
    ASSERT_TRUE(renderer);
    EXPECT_EQ(renderer->friendlyName(), "Living Room");
    EXPECT_EQ(renderer->usn(), kUUID + "::" + kRendererType);
    // Told only once the description loaded: before (still empty) and after.
    const std::vector<std::pair<std::string, std::size_t>> expected = {{"will", 0}, {"updated", 1}};
    EXPECT_EQ(observer->calls(), expected);
    // The device follows the database: its services come from the SSDP records.
    EXPECT_EQ(renderer->getServices().count(kAVTransport), 1u);
    EXPECT_EQ(db->getSSDPServicesFor(*renderer).size(), 1u);
}

TEST_F(UPnPDBTest, DeviceStillLoadingIsNotQueuedTwice) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // The handler runs on the server's thread, which may outlive this body.
    server.handle("/desc.xml", [released](const std::string&) {
        released.wait_for(5s);
        return testing_support::LoopbackHttpStub::Answer(200, RendererDescription());
    });
    announce(kRendererType, server.url("/desc.xml"));
    ASSERT_TRUE(WaitFor([&] { return descriptionFetches() == 1; }) || WaitFor([&] {
                    return !db->readyForDescription().empty() &&
                           db->readyForDescription()[0]->isLoadingDescriptionXML();
                }));
    // Further changes of the cache while the download runs.
    announce(kAVTransport, server.url("/desc.xml"));
    announce("urn:schemas-upnp-org:service:RenderingControl:1", server.url("/desc.xml"));
    EXPECT_EQ(db->readyForDescription().size(), 1u);
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return db->rootDevices().size() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(db->rootDevices().size(), 1u);
    EXPECT_EQ(descriptionFetches(), 1u);
}

TEST_F(UPnPDBTest, DepartedDeviceLeavesAndObserversSeeBeforeAndAfter) {
    announce(kRendererType, server.url("/desc.xml"));
    ASSERT_TRUE(WaitFor([&] { return db->rootDevices().size() == 1; }));
    std::weak_ptr<upnp::BasicUPnPDevice> device = db->rootDevices()[0];
    // The observer list holds the observer and the described device, once
    // each, however often the cache changes.
    for (int n = 0; n < 3; ++n)
        announce("urn:schemas-upnp-org:service:Extra" + std::to_string(n) + ":1", server.url("/desc.xml"));
    EXPECT_EQ(db->addObserver(observer), 2u);

    byebye(kRendererType);
    // Told from the description thread: the list may be empty a moment
    // before the observers have heard.
    ASSERT_TRUE(WaitFor([&] { return observer->calls().size() >= 4; }));
    EXPECT_TRUE(db->rootDevices().empty());
    const auto calls = observer->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], (std::pair<std::string, std::size_t>{"will", 1}));
    EXPECT_EQ(calls[3], (std::pair<std::string, std::size_t>{"updated", 0}));
    // Gone from the list and from the observers: nothing keeps it alive.
    EXPECT_EQ(db->addObserver(observer), 1u);
    EXPECT_TRUE(WaitFor([&] { return device.expired(); }));
}

// A TV restarted on a new port without byebye announces the same USN at a
// new LOCATION; the old description points at a dead address.
TEST_F(UPnPDBTest, ADeviceBackAtANewLocationWithTheSameUSNIsDescribedAnew) {
    announce(kRendererType, server.url("/desc.xml"));
    ASSERT_TRUE(WaitFor([&] { return db->rootDevices().size() == 1; }));
    const auto old = db->rootDevices()[0];

    upnp_test::DocumentServer moved;
    moved.serve("/desc.xml", RendererDescription());
    // The cache drops the old records and takes the new one at once; the
    // database reconciles after that, as when a burst of announcements
    // arrives before its thread gets its turn.
    db->lock();
    announce(kRendererType, moved.url("/desc.xml"));
    std::this_thread::sleep_for(50ms);
    db->unlock();
    EXPECT_TRUE(WaitFor([&] {
        const auto devices = db->rootDevices();
        return devices.size() == 1 && devices[0]->xmlLocation() == moved.url("/desc.xml");
    })) << "still listed at "
        << db->rootDevices()[0]->xmlLocation();
    EXPECT_NE(db->rootDevices()[0], old);
    std::size_t fetches = 0;
    for (const auto& line : moved.requestLines()) fetches += line == "GET /desc.xml";
    EXPECT_EQ(fetches, 1u);
    // Announced again at the new place: nothing more to describe.
    announce(kRendererType, moved.url("/desc.xml"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(db->rootDevices().size(), 1u);
}

TEST_F(UPnPDBTest, FailedDescriptionIsDroppedSilently) {
    announce(kRendererType, server.url("/missing.xml"));
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& line : server.requestLines())
            if (line == "GET /missing.xml") return true;
        return false;
    }));
    ASSERT_TRUE(WaitFor([&] { return db->readyForDescription().empty(); }));
    EXPECT_TRUE(db->rootDevices().empty());
    EXPECT_TRUE(observer->calls().empty());
}

TEST_F(UPnPDBTest, ClearTellsUpdatedAloneAndDropsADescriptionStillLoading) {
    announce(kRendererType, server.url("/desc.xml"));
    ASSERT_TRUE(WaitFor([&] { return db->rootDevices().size() == 1; }));

    std::promise<void> release;
    auto released = release.get_future().share();
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // The handler runs on the server's thread, which may outlive this body.
    server.handle("/slow.xml", [released, asked](const std::string&) {
        *asked = true;
        released.wait_for(5s);
        return testing_support::LoopbackHttpStub::Answer(200, RendererDescription());
    });
    send(datagrams::rendererAlive("urn:schemas-upnp-org:device:MediaServer:1",
                                  "uuid:other::urn:schemas-upnp-org:device:MediaServer:1", server.url("/slow.xml")));
    ASSERT_TRUE(WaitFor([&] { return asked->load(); }));

    db->clearRootDevices();
    EXPECT_TRUE(db->rootDevices().empty());
    EXPECT_TRUE(db->readyForDescription().empty());
    const auto calls = observer->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], (std::pair<std::string, std::size_t>{"updated", 0}));

    release.set_value();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(db->rootDevices().empty()) << "a description finished after the clear is not appended";
    EXPECT_EQ(observer->calls().size(), 3u);
}

TEST_F(UPnPDBTest, ObserverMayWaitForAnotherThreadThatReadsTheDatabase) {
    // An observer that hands work to another thread and waits for it (the
    // casting bridge does so) must not find the database locked against it.
    std::atomic<int> reads{0};
    observer->onUpdated = [&](upnp::UPnPDB* database) {
        std::async(std::launch::async, [&] {
            database->lock();
            reads += static_cast<int>(database->rootDevices().size());
            database->unlock();
            EXPECT_GE(database->removeObserver(nullptr), 1u) << "the observer list is not locked against us";
        }).wait();
    };
    announce(kRendererType, server.url("/desc.xml"));
    ASSERT_TRUE(WaitFor([&] { return reads.load() == 1; }));
    byebye(kRendererType);
    ASSERT_TRUE(WaitFor([&] { return observer->calls().size() == 4; }));
}

TEST_F(UPnPDBTest, DepartureIsToldWithoutTheFaceLockedAgainstOtherThreads) {
    // The face reports a departure with its lock held. An observer that waits
    // for another thread reading the face (a device syncing its services for
    // the casting bridge) would close a cycle if it were told right there.
    announce(kRendererType, server.url("/desc.xml"));
    ASSERT_TRUE(WaitFor([&] { return db->rootDevices().size() == 1; }));
    std::mutex helpersMutex;
    std::vector<std::thread> helpers;
    std::atomic<int> answered{0};
    std::atomic<int> stuck{0};
    observer->onUpdated = [&](upnp::UPnPDB*) {
        auto read = std::make_shared<std::promise<void>>();
        auto done = read->get_future();
        {
            std::lock_guard lock(helpersMutex);
            helpers.emplace_back([this, read] {
                face.SSDPObjCDevices();
                read->set_value();
            });
        }
        (done.wait_for(2s) == std::future_status::ready ? answered : stuck)++;
    };
    byebye(kRendererType);
    ASSERT_TRUE(WaitFor([&] { return answered + stuck == 1; }));
    EXPECT_EQ(stuck.load(), 0);
    EXPECT_TRUE(db->rootDevices().empty());
    std::lock_guard lock(helpersMutex);
    for (auto& helper : helpers) helper.join();
}

TEST_F(UPnPDBTest, HolderOfTheListLockMayReadTheFaceWhileTheCacheChanges) {
    // A reader holding the database's lock for a stable view (the order is
    // the database's lock, then the face's) reads the face, for instance
    // through a device's services, while an SSDP change is being reported
    // with the face's lock held.
    announce(kRendererType, server.url("/desc.xml"));
    ASSERT_TRUE(WaitFor([&] { return db->rootDevices().size() == 1; }));
    db->lock();
    std::thread change([&] { byebye(kRendererType); });
    std::this_thread::sleep_for(100ms);  // the face now reports the change
    auto read = std::make_shared<std::promise<void>>();
    auto done = read->get_future();
    std::thread reader([this, read] {
        face.SSDPObjCDevices();
        read->set_value();
    });
    const bool answered = done.wait_for(2s) == std::future_status::ready;
    db->unlock();
    change.join();
    reader.join();
    EXPECT_TRUE(answered) << "the face stayed locked while the change waited for the database";
    EXPECT_TRUE(WaitFor([&] { return db->rootDevices().empty(); }));
}

TEST(UPnPDBCreationTest, RefusesAMissingFaceOrDeviceMaker) {
    upnp::SSDP engine;
    upnp::SSDPDB_ObjC face(&engine);
    EXPECT_FALSE(upnp::UPnPDB::initWithSSDP(nullptr, [](const upnp::SSDPDBDevice_ObjC&) { return nullptr; }));
    EXPECT_FALSE(upnp::UPnPDB::initWithSSDP(&face, nullptr));
}

}  // namespace
