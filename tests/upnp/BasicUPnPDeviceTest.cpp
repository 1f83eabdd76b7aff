/*
 * GoogleTest cases for BasicUPnPDevice and the device classes that DeviceFactory makes. Each test
 * serves description documents from a DocumentServer and builds a device from a DeviceRecord whose
 * location points at that server. It then checks what loadDeviceDescriptionFromXML, the icon
 * choice, the service list and the typed accessors give. The service list follows FakeDatabase
 * records passed in through UPnPLinks, and tests call UPnPDBUpdated directly where the database
 * would notify. The builders Root, Named, Embedded, Icon and Png compose description XML and real
 * PNG bytes, so each case states only what differs.
 */
#include "upnp/BasicUPnPDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>
#include <opencv2/imgcodecs.hpp>

#include "DeviceTestSupport.h"
#include "upnp/BinaryLight1Device.h"
#include "upnp/DeviceFactory.h"
#include "upnp/DigitalSecurityCamera1Device.h"
#include "upnp/DimmableLight1Device.h"
#include "upnp/InternetGateway2Device.h"
#include "upnp/LAN1Device.h"
#include "upnp/MediaRenderer1Device.h"
#include "upnp/MediaServer1Device.h"
#include "upnp/TelephonyClient1Device.h"
#include "upnp/TelephonyServer1Device.h"
#include "upnp/WAN2Device.h"
#include "upnp/WANConnection1Device.h"
#include "upnp/WANConnection2Device.h"

namespace {

using upnp::BasicUPnPDevice;
using upnp_test::DeviceRecord;
using upnp_test::DocumentServer;
using upnp_test::FakeDatabase;
using upnp_test::FakeEvents;
using upnp_test::ServiceRecord;

// Adds an XML declaration followed by a blank line, and the device-1-0 namespace on root. URLBase
// is written only when given, before the device.
std::string Root(const std::string& inside, const std::string& urlBase = {}) {
    return "<?xml version=\"1.0\"?>\n\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
           (urlBase.empty() ? std::string() : "<URLBase>" + urlBase + "</URLBase>") + "<device>" + inside +
           "</device></root>";
}

// UDN first, then friendlyName, then any extra elements, all at one level inside the caller's
// <device>.
std::string Named(const std::string& udn, const std::string& name, const std::string& more = {}) {
    return "<UDN>" + udn + "</UDN><friendlyName>" + name + "</friendlyName>" + more;
}

std::string Embedded(const std::string& devices) { return "<deviceList>" + devices + "</deviceList>"; }

// An empty mime, width or height leaves that element out, so cases can test icons that lack it;
// depth and url are always written.
std::string Icon(const std::string& mime, const std::string& width, const std::string& height, const std::string& url,
                 const std::string& depth = "24") {
    std::string icon = "<icon>";
    if (!mime.empty()) icon += "<mimetype>" + mime + "</mimetype>";
    if (!width.empty()) icon += "<width>" + width + "</width>";
    if (!height.empty()) icon += "<height>" + height + "</height>";
    icon += "<depth>" + depth + "</depth><url>" + url + "</url></icon>";
    return icon;
}

// cv::Mat takes rows first, so height comes before width. The solid image gives real PNG data
// whose decoded width tells which file was fetched.
std::string Png(int width, int height) {
    std::vector<unsigned char> bytes;
    cv::imencode(".png", cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 200, 30)), bytes);
    return std::string(bytes.begin(), bytes.end());
}

// A new server, fake database and fake events for each test, and links holds the last two.
// device() builds a MediaRenderer:1 device whose record location is the server URL for path.
struct DeviceFixture : testing::Test {
    DocumentServer server;
    std::shared_ptr<FakeDatabase> database = std::make_shared<FakeDatabase>();
    std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
    upnp::UPnPLinks links{database, events};

    std::shared_ptr<BasicUPnPDevice> device(const std::string& uuid = "uuid:dev",
                                            const std::string& path = "/dev/desc.xml") {
        return std::make_shared<BasicUPnPDevice>(
            *DeviceRecord(uuid, "urn:schemas-upnp-org:device:MediaRenderer:1", server.url(path)), links);
    }
};

// Expected: fields come only from the entry whose UDN matches the record's uuid, at any depth. A
// field the entry lacks stays nullopt. A sibling after the match changes nothing, and a root name
// written after an embedded device still counts. With no matching entry everything stays nullopt,
// yet loading returns 0 and baseURL is the description location.
TEST_F(DeviceFixture, DescriptionEntryChosenByUDN) {
    const struct {
        const char* name;
        std::string description;
        std::optional<std::string> friendlyName, manufacturer, modelName;
    } cases[] = {
        {"root entry",
         Root(Named("uuid:dev", "Living Room",
                    "<manufacturer>Acme</manufacturer><modelName>R1</modelName><serialNumber>7</serialNumber>")),
         "Living Room", "Acme", "R1"},
        {"no entry with the UDN", Root(Named("uuid:other", "Other")), std::nullopt, std::nullopt, std::nullopt},
        {"embedded two levels deep; the sibling after it changes nothing",
         Root(Named("uuid:root", "Root") +
              Embedded("<device>" + Named("uuid:mid", "Mid") +
                       Embedded("<device>" + Named("uuid:dev", "Deep", "<manufacturer>DeepCo</manufacturer>") +
                                "</device><device>" +
                                Named("uuid:sib", "Sibling", "<manufacturer>SibCo</manufacturer>") + "</device>") +
                       "</device>")),
         "Deep", "DeepCo", std::nullopt},
        {"embedded device before the root's own name",
         Root("<UDN>uuid:dev</UDN>" + Embedded("<device>" + Named("uuid:x", "Embedded") + "</device>") +
              "<friendlyName>Root Name</friendlyName>"),
         "Root Name", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        server.serve("/dev/desc.xml", c.description);
        const auto d = device();
        EXPECT_EQ(d->loadDeviceDescriptionFromXML(), 0) << c.name;
        EXPECT_EQ(d->friendlyName(), c.friendlyName) << c.name;
        EXPECT_EQ(d->manufacturer(), c.manufacturer) << c.name;
        EXPECT_EQ(d->modelName(), c.modelName) << c.name;
        // In these cases a matching entry was found exactly when a friendlyName is expected, so
        // udn must follow that.
        EXPECT_EQ(d->udn().has_value(), c.friendlyName.has_value()) << c.name;
        EXPECT_EQ(d->baseURL(), server.url("/dev/desc.xml")) << c.name;
    }
}

// type, usn and uuid come from the record before any load, and usn joins uuid and type with "::".
// manufacturerURL keeps a valid URL. modelURLString keeps the raw text, while modelURL gives
// nothing for text that does not parse as a URL.
TEST_F(DeviceFixture, RecordFieldsAndURLs) {
    server.serve("/dev/desc.xml", Root(Named("uuid:dev", "TV",
                                             "<manufacturerURL>http://maker.example/</manufacturerURL>"
                                             "<modelURL>not a url</modelURL>")));
    const auto d = device();
    EXPECT_EQ(d->type(), "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(d->usn(), "uuid:dev::urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(d->uuid(), "uuid:dev");
    EXPECT_GT(d->lastUpdated(), 8e8) << "seconds since 2001";
    ASSERT_EQ(d->loadDeviceDescriptionFromXML(), 0);
    EXPECT_EQ(d->manufacturerURL(), "http://maker.example/");
    EXPECT_EQ(d->modelURLString(), "not a url");
    EXPECT_FALSE(d->modelURL());
}

// A location too short to be a URL fails without any request reaching the server. A 404 fails too
// but still sets baseURL. A document with a DTD fails.
TEST_F(DeviceFixture, UnusableLocationOrDescriptionFails) {
    auto shortLocation = std::make_shared<BasicUPnPDevice>(
        *DeviceRecord("uuid:dev", "urn:schemas-upnp-org:device:MediaRenderer:1", "http"), links);
    EXPECT_EQ(shortLocation->loadDeviceDescriptionFromXML(), -1);
    EXPECT_TRUE(server.requests().empty());

    const auto missing = device("uuid:dev", "/missing.xml");
    EXPECT_EQ(missing->loadDeviceDescriptionFromXML(), -1);
    EXPECT_EQ(missing->baseURL(), server.url("/missing.xml")) << "the base is set whatever the result";

    server.serve("/dev/desc.xml", "<!DOCTYPE root [<!ENTITY big \"x\">]><root><device/></root>");
    EXPECT_EQ(device()->loadDeviceDescriptionFromXML(), -1) << "no DTDs";
}

// Expected choice: icons without a mimetype or with an SVG one are skipped, while PNG and x-icon
// count. The icon whose height is nearest 48 wins, and the first is kept on a tie: 40 and 56 are
// both 8 away, so 40 stays. A first icon without a size gives way to any sized one. Heights beyond
// the 32-bit range must not overflow the distance, so 48 still wins. With no usable icon the size
// stays 0 and the URL nullopt.
TEST_F(DeviceFixture, IconNearestFortyEightPixelsHigh) {
    const std::string png = "image/png";
    const struct {
        const char* name;
        std::string icons;
        std::int32_t width, height;
        std::optional<std::string> url;
    } cases[] = {
        {"120, 48, 32",
         Icon(png, "120", "120", "/i120.png") + Icon(png, "48", "48", "/i48.png") + Icon(png, "32", "32", "/i32.png"),
         48, 48, "/i48.png"},
        {"40 and 56 tie: the first stays", Icon(png, "40", "40", "/i40.png") + Icon(png, "56", "56", "/i56.png"), 40,
         40, "/i40.png"},
        {"SVG is passed over", Icon("image/svg+xml", "48", "48", "/i.svg") + Icon(png, "120", "120", "/i120.png"), 120,
         120, "/i120.png"},
        {"x-icon is accepted", Icon("image/x-icon", "32", "32", "/i.ico"), 32, 32, "/i.ico"},
        {"no mimetype is passed over", Icon("", "48", "48", "/i.bin"), 0, 0, std::nullopt},
        {"a first icon without size gives way to any",
         Icon(png, "", "", "/nosize.png") + Icon(png, "500", "500", "/i500.png"), 500, 500, "/i500.png"},
        {"extreme heights do not overflow the distance",
         Icon(png, "1", "-99999999999", "/neg.png") + Icon(png, "9", "99999999999", "/huge.png") +
             Icon(png, "48", "48", "/i48.png"),
         48, 48, "/i48.png"},
    };
    // Each case serves a new description under the same path and builds a fresh device, so no
    // choice carries over.
    for (const auto& c : cases) {
        server.serve("/dev/desc.xml", Root(Named("uuid:dev", "TV", "<iconList>" + c.icons + "</iconList>")));
        const auto d = device();
        ASSERT_EQ(d->loadDeviceDescriptionFromXML(), 0) << c.name;
        EXPECT_EQ(d->smallIconWidth(), c.width) << c.name;
        EXPECT_EQ(d->smallIconHeight(), c.height) << c.name;
        EXPECT_EQ(d->smallIconURL(), c.url) << c.name;
    }
}

// The relative url "icon.png" must resolve against URLBase when there is one, else against
// /dev/desc.xml. The two served PNGs are 48 and 24 wide, so the decoded width shows which one was
// fetched.
TEST_F(DeviceFixture, IconImageFetchedAgainstURLBaseOrLocation) {
    server.serve("/base/icon.png", Png(48, 40), "image/png");
    server.serve("/dev/icon.png", Png(24, 20), "image/png");
    const std::string icons = "<iconList>" + Icon("image/png", "48", "48", "icon.png") + "</iconList>";
    const struct {
        const char* name;
        std::string urlBase;
        int decodedWidth;
    } cases[] = {{"with URLBase", server.url("/base/"), 48}, {"without URLBase", "", 24}};
    for (const auto& c : cases) {
        server.serve("/dev/desc.xml", Root(Named("uuid:dev", "TV", icons), c.urlBase));
        const auto d = device();
        ASSERT_EQ(d->loadDeviceDescriptionFromXML(), 0) << c.name;
        ASSERT_TRUE(d->smallIcon()) << c.name;
        EXPECT_EQ(d->smallIcon()->width(), c.decodedWidth) << c.name;
    }

    // Non-image bytes under an image content type: loading must still return 0, with no icon.
    server.serve("/dev/icon.png", "not a picture", "image/png");
    server.serve("/dev/desc.xml", Root(Named("uuid:dev", "TV", icons)));
    const auto d = device();
    EXPECT_EQ(d->loadDeviceDescriptionFromXML(), 0) << "an undecodable icon is no failure";
    EXPECT_FALSE(d->smallIcon());
}

// Expected: a 16×16 PNG is accepted. A side one pixel over kMaxIconSide, empty data and SVG text
// are refused. Padding a valid PNG with zero bytes to one past kMaxIconBytes checks the byte cap
// on its own, since the picture inside is still valid.
TEST(UIImage, RefusesOversizedAndUndecodableData) {
    EXPECT_TRUE(upnp::UIImage::imageWithData(Png(16, 16)));
    EXPECT_FALSE(upnp::UIImage::imageWithData(Png(upnp::UIImage::kMaxIconSide + 1, 2)));
    EXPECT_FALSE(upnp::UIImage::imageWithData(""));
    std::string padded = Png(16, 16);
    padded.resize(upnp::UIImage::kMaxIconBytes + 1, '\0');
    EXPECT_FALSE(upnp::UIImage::imageWithData(padded)) << "icon data beyond the cap is not decoded";
    EXPECT_FALSE(upnp::UIImage::imageWithData("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
}

// Counts deviceServicesDidUpdate calls, so tests can check that one update notifies once.
struct Watcher : upnp::BasicUPnPDeviceObserver {
    int calls = 0;
    void deviceServicesDidUpdate(BasicUPnPDevice*) override { ++calls; }
};

// Expected: getServices holds one service per database record for the device's uuid, keyed by
// service type, so the "uuid:else" record is left out. After UPnPDBUpdated, a record that is kept
// keeps its object and the observer is told once. A record that returns later gets a new object.
// Observers are held weakly: dropping the test's pointer destroys the watcher, and an update after
// that must not fail.
TEST_F(DeviceFixture, ServicesFollowTheDatabaseRecords) {
    const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
    const std::string cm = "urn:schemas-upnp-org:service:ConnectionManager:1";
    const auto location = server.url("/dev/desc.xml");
    database->setRecords({ServiceRecord("uuid:dev", avt, location), ServiceRecord("uuid:dev", cm, location),
                          ServiceRecord("uuid:else", avt, location)});
    const auto d = device();
    auto watcher = std::make_shared<Watcher>();
    EXPECT_EQ(d->addObserver(watcher), 1u);

    auto services = d->getServices();
    ASSERT_EQ(services.size(), 2u);
    const auto transport = services.at(avt);
    const auto manager = services.at(cm);
    EXPECT_FALSE(transport->isSetUp()) << "services are made cheap";

    database->setRecords({ServiceRecord("uuid:dev", avt, location)});
    d->UPnPDBUpdated(nullptr);
    EXPECT_EQ(watcher->calls, 1);
    services = d->getServices();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services.at(avt), transport) << "a kept record keeps its service";

    database->setRecords({ServiceRecord("uuid:dev", avt, location), ServiceRecord("uuid:dev", cm, location)});
    EXPECT_NE(d->getServices().at(cm), manager) << "a service announced again is a new object";

    EXPECT_FALSE(d->getServiceForType("urn:schemas-upnp-org:service:Dimming:1"));

    std::weak_ptr<Watcher> weak = watcher;
    watcher.reset();
    EXPECT_TRUE(weak.expired()) << "the device must not keep its observers alive";
    d->UPnPDBUpdated(nullptr);
    EXPECT_EQ(d->removeObserver(nullptr), 0u);
}

// Both the test's and the links' references are dropped, so nothing keeps the database alive. The
// device must then report no services rather than fail.
TEST_F(DeviceFixture, ExpiredDatabaseLinkIsAnEmptyDatabase) {
    const auto d = device();
    database.reset();
    links.database.reset();
    EXPECT_TRUE(d->getServices().empty());
}

// Only an exact, case-sensitive type string picks a subclass. Another version, different case or
// an unknown type gives a plain BasicUPnPDevice; typeid compares the exact dynamic type, so a
// subclass there would fail. Building devices must send no request to the server.
TEST_F(DeviceFixture, FactoryPicksTheClassByExactDeviceType) {
    upnp::DeviceFactory factory(links);
    auto make = [&](const std::string& urn) {
        return factory.allocDeviceForSSDPDevice(*DeviceRecord("uuid:f", urn, server.url("/f.xml")));
    };
    const std::string d = "urn:schemas-upnp-org:device:";
    EXPECT_TRUE(dynamic_cast<upnp::MediaRenderer1Device*>(make(d + "MediaRenderer:1").get()));
    EXPECT_TRUE(dynamic_cast<upnp::MediaServer1Device*>(make(d + "MediaServer:1").get()));
    EXPECT_TRUE(dynamic_cast<upnp::BinaryLight1Device*>(make(d + "BinaryLight:1").get()));
    EXPECT_TRUE(dynamic_cast<upnp::DimmableLight1Device*>(make(d + "DimmableLight:1").get()));
    EXPECT_TRUE(dynamic_cast<upnp::WANConnection1Device*>(make(d + "WANConnectionDevice:1").get()));
    EXPECT_TRUE(dynamic_cast<upnp::WANConnection2Device*>(make(d + "WANConnectionDevice:2").get()));
    EXPECT_TRUE(dynamic_cast<upnp::DigitalSecurityCamera1Device*>(make(d + "DigitalSecurityCamera:1").get()));
    EXPECT_TRUE(dynamic_cast<upnp::InternetGateway2Device*>(make(d + "InternetGatewayDevice:2").get()));
    EXPECT_TRUE(dynamic_cast<upnp::WAN2Device*>(make(d + "WANDevice:2").get()));
    EXPECT_TRUE(dynamic_cast<upnp::LAN1Device*>(make(d + "LANDevice:1").get()));
    EXPECT_TRUE(dynamic_cast<upnp::TelephonyClient1Device*>(make(d + "TelephonyClient:1").get()));
    EXPECT_TRUE(dynamic_cast<upnp::TelephonyServer1Device*>(make(d + "TelephonyServer:1").get()));
    for (const std::string& other : {d + "MediaServer:2", d + "mediarenderer:1", std::string("urn:x:device:Y:1")}) {
        const auto plain = make(other);
        ASSERT_TRUE(plain) << other;
        EXPECT_EQ(typeid(*plain), typeid(BasicUPnPDevice)) << other;
    }
    EXPECT_TRUE(server.requests().empty()) << "making a device does no network work";
}

// Typed action accessors: none while the service is missing, then the
// service's action object, kept even after the service goes.
TEST_F(DeviceFixture, TypedActionAccessorsCacheOnceThereIsAnObject) {
    // v1 and v2 are built from the same record, so only the class decides which of the two service
    // types each looks up.
    const std::string ip1 = upnp::WANConnection1Device::kIpConnectionServiceType;
    const std::string ip2 = upnp::WANConnection2Device::kIpConnectionServiceType;
    EXPECT_NE(ip1, ip2);
    const auto location = server.url("/wan/desc.xml");
    server.serve("/wan/desc.xml",
                 Root(Named("uuid:wan", "Gateway",
                            "<serviceList><service><serviceType>" + ip1 +
                                "</serviceType><SCPDURL>/wan/scpd.xml</SCPDURL><controlURL>/wan/c1</controlURL>"
                                "</service><service><serviceType>" +
                                ip2 +
                                "</serviceType><SCPDURL>/wan/scpd.xml</SCPDURL><controlURL>/wan/c2</controlURL>"
                                "</service></serviceList>")));
    server.serve("/wan/scpd.xml", "<scpd><serviceStateTable/></scpd>");
    const auto record = DeviceRecord("uuid:wan", "urn:schemas-upnp-org:device:WANConnectionDevice:1", location);
    const auto v1 = std::make_shared<upnp::WANConnection1Device>(*record, links);
    const auto v2 = std::make_shared<upnp::WANConnection2Device>(*record, links);

    EXPECT_FALSE(v1->ipConnection()) << "no service yet";
    database->setRecords({ServiceRecord("uuid:wan", ip1, location), ServiceRecord("uuid:wan", ip2, location)});
    const auto action = v1->ipConnection();
    ASSERT_TRUE(action);
    // actionURL is the control URL /wan/c1 resolved against the server, while the v2 service keeps
    // its controlURL as written.
    EXPECT_EQ(action->actionURL(), server.url("/wan/c1"));
    database->setRecords({});
    EXPECT_EQ(v1->ipConnection(), action) << "kept after the service went";

    database->setRecords({ServiceRecord("uuid:wan", ip1, location), ServiceRecord("uuid:wan", ip2, location)});
    const auto service2 = v2->ipConnectionService();
    ASSERT_TRUE(service2);
    EXPECT_EQ(service2->urn(), ip2);
    EXPECT_EQ(service2->controlURL(), "/wan/c2");
    EXPECT_FALSE(v2->ipConnection()) << "no action family is made for version 2";
}

// A service's first set-up fetches its descriptions over HTTP; meanwhile the
// database's notifying thread (which holds the database lock) must still be
// able to re-synchronise the device's services and tell its observers.
TEST_F(DeviceFixture, SetupInProgressDoesNotBlockResynchronisation) {
    // The stub's handler gives no answer to any request, so the set-up that getServiceForType
    // starts stays waiting on its description until the stub is destroyed.
    auto stalling = std::make_unique<testing_support::LoopbackHttpStub>(
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
    database->setRecords({ServiceRecord("uuid:dev", avt, stalling->url("/desc.xml"))});
    const auto d = device();
    auto watcher = std::make_shared<Watcher>();
    d->addObserver(watcher);

    // Runs the set-up on another thread. The loop then polls every 5 ms, for up to 10 seconds,
    // until the stub has seen the request, so the update below overlaps a set-up still in
    // progress.
    auto setup = std::async(std::launch::async, [&] { return d->getServiceForType(avt); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stalling->requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(stalling->requests().size(), 1u) << "the set-up is waiting for its description";

    // The update must finish within 5 seconds while the set-up still waits, notify the observer
    // once and keep the one service.
    auto update = std::async(std::launch::async, [&] { d->UPnPDBUpdated(nullptr); });
    EXPECT_EQ(update.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(watcher->calls, 1);
    EXPECT_EQ(d->getServices().size(), 1u);

    // When set-up fails, getServiceForType still returns the service object, not set up.
    stalling.reset();  // the description fetch fails, the set-up ends
    const auto service = setup.get();
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->isSetUp());
    update.wait();
}

}  // namespace
