/*
 * Tests the SOAP action classes against a loopback HTTP stub that records each raw request and
 * answers from a callback. Parse splits a request into its request line, header lines and body.
 * That lets tests compare the envelope byte for byte, check the headers and the escaping, and read
 * single arguments. Other tests run one action object through many kinds of answers and from two
 * threads at once. The last checks the factory that picks an action class from a service type and
 * resolves its control and event URLs against the description URL.
 */
#include "upnp/SoapAction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/net/LoopbackHttpStub.h"
#include "upnp/SoapActionFamilies.h"
#include "upnp/SoapActionsAVTransport1.h"
#include "upnp/SoapActionsContentDirectory1.h"
#include "upnp/SoapActionsDimming1.h"
#include "upnp/SoapActionsSwitchPower1.h"

namespace {

using testing_support::LoopbackHttpStub;

const std::string kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";

struct ParsedRequest {
    std::string requestLine;
    std::vector<std::string> headerLines;
    std::string body;
};

// Splits at the first blank line: the first line of the head is the request line and every other
// line a header line. start jumps past each CRLF, and the loop ends once it passes the end of the
// head.
ParsedRequest Parse(const std::string& raw) {
    ParsedRequest parsed;
    const auto headEnd = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, headEnd);
    parsed.body = raw.substr(headEnd + 4);
    std::size_t start = 0;
    while (start <= head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const auto line = head.substr(start, end - start);
        if (parsed.requestLine.empty())
            parsed.requestLine = line;
        else
            parsed.headerLines.push_back(line);
        start = end + 2;
    }
    return parsed;
}

// Builds a successful answer body in the AVTransport namespace, with the action's Response element
// around the out-arguments.
std::string Answer(const std::string& action, const std::string& inner) {
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"" + kAVTransport + "\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

// Returns the text between the first <name> and the first </name>, or <missing> if either tag is
// absent. For <Speed>1</Speed> the text starts at open + 5 + 2 and is close - open - 7 long,
// giving 1.
std::string ArgumentText(const std::string& body, const std::string& name) {
    const auto open = body.find("<" + name + ">");
    const auto close = body.find("</" + name + ">");
    if (open == std::string::npos || close == std::string::npos) return "<missing>";
    return body.substr(open + name.size() + 2, close - open - name.size() - 2);
}

TEST(SoapAction, GoldenEnvelopeAndHeaders) {
    LoopbackHttpStub stub([](const std::string&) {
        return LoopbackHttpStub::Answer(200, Answer("GetTransportInfo",
                                                    "<CurrentTransportState>STOPPED</CurrentTransportState>"
                                                    "<CurrentTransportStatus>OK</CurrentTransportStatus>"
                                                    "<CurrentSpeed>1</CurrentSpeed>"));
    });
    upnp::SoapActionsAVTransport1 avTransport(stub.url("/AVTransport/control"), stub.url("/AVTransport/event"),
                                              kAVTransport);
    std::string state = "unset", status = "unset", speed = "unset";
    // The out-arguments start as unset, so the checks show that each was overwritten from the
    // answer.
    EXPECT_EQ(avTransport.GetTransportInfoWithInstanceID("0", state, status, speed), 0);
    EXPECT_EQ(state, "STOPPED");
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(speed, "1");

    const auto request = Parse(stub.requests().at(0));
    EXPECT_EQ(request.requestLine, "POST /AVTransport/control HTTP/1.1");
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
        "<InstanceID>0</InstanceID></u:GetTransportInfo></s:Body></s:Envelope>";
    // The envelope must match exactly, down to attribute order and the absence of whitespace
    // between elements.
    EXPECT_EQ(request.body, golden);

    const std::vector<std::string> ours = {
        "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"",
        "CONTENT-LENGTH: " + std::to_string(golden.size()),
        "CONTENT-TYPE: text/xml;charset=\"utf-8\"",
    };
    // Each expected header is searched for from where the previous one was found, so they must
    // come in this order, though other headers may come between them.
    auto at = request.headerLines.begin();
    for (const auto& line : ours) {
        at = std::find(at, request.headerLines.end(), line);
        EXPECT_NE(at, request.headerLines.end()) << "missing or out of order: " << line;
    }
    // Compared in lower case, each of these fields must appear exactly once, whatever case it is
    // sent in.
    for (const char* field : {"content-length:", "content-type:", "soapaction:"}) {
        const auto count = std::count_if(request.headerLines.begin(), request.headerLines.end(), [&](std::string line) {
            std::transform(line.begin(), line.end(), line.begin(), ::tolower);
            return line.starts_with(field);
        });
        EXPECT_EQ(count, 1) << field;
    }
}

TEST(SoapAction, ResultsOfOneObjectAcrossAnswers) {
    // One object through every kind of answer: a failed call must not
    // disturb the next one (the answer parser starts clean every time).
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // nothing: the stub stalls
        bool refused;
        std::int64_t result;
        std::string state;  // the out-argument afterwards ("before" when untouched)
    };
    const std::string ok = Answer("GetTransportInfo", "<CurrentTransportState>PLAYING</CurrentTransportState>");
    // Results: 0 for a 200, the negated status for an HTTP error, -1 for an answer that cannot be
    // parsed, and -408 when no answer arrives in time or the connection is refused. A 200 without
    // the expected response element still gives 0 but leaves the out-argument untouched.
    const Case cases[] = {
        {"200 with the answer", LoopbackHttpStub::Answer(200, ok), false, 0, "PLAYING"},
        {"200 with an empty body", LoopbackHttpStub::Answer(200, ""), false, 0, "before"},
        {"500 with a SOAP fault", LoopbackHttpStub::Answer(500, "<s:Envelope><s:Body><s:Fault/></s:Body></s:Envelope>"),
         false, -500, "before"},
        {"truncated XML", LoopbackHttpStub::Answer(200, ok.substr(0, ok.size() / 2)), false, -1, "before"},
        {"200 again after the truncated one", LoopbackHttpStub::Answer(200, ok), false, 0, "PLAYING"},
        {"200 that is not XML", LoopbackHttpStub::Answer(200, "OK, playing", "text/plain"), false, -1, "before"},
        {"200 that is not UTF-8", LoopbackHttpStub::Answer(200, "<a>\xFF</a>"), false, -1, "before"},
        {"200 with another response element", LoopbackHttpStub::Answer(200, Answer("Play", "")), false, 0, "before"},
        {"404", LoopbackHttpStub::Answer(404, ""), false, -404, "before"},
        {"stall", std::nullopt, false, -408, "before"},
        {"refused connection", std::nullopt, true, -408, "before"},
    };
    // Index of the case being run, set by the loop and read by the stub's callback.
    std::atomic<std::size_t> current{0};
    LoopbackHttpStub stub([&](const std::string&) { return cases[current.load()].answer; });
    upnp::SoapActionsAVTransport1 avTransport(stub.url("/ctl"), "", kAVTransport);
    // Points at a port with nothing listening, for the refused case.
    upnp::SoapActionsAVTransport1 nowhere("http://127.0.0.1:" + std::to_string(LoopbackHttpStub::ClosedPort()) + "/ctl",
                                          "", kAVTransport);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the index of this case in the array.
        current = static_cast<std::size_t>(&c - cases);
        auto& target = c.refused ? nowhere : avTransport;
        // A short timeout bounds the stall case; the 3-second check confirms that neither a stall
        // nor a refusal blocks for longer.
        target.setRequestTimeout(std::chrono::milliseconds(300));
        std::string state = "before", status = "before", speed = "before";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(target.GetTransportInfoWithInstanceID("0", state, status, speed), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(state, c.state);
        // No answer in the table carries CurrentTransportStatus, so status always stays at before.
        EXPECT_EQ(status, "before");
        // response() is set whenever an HTTP answer came back, and error() only in the -408 cases.
        EXPECT_EQ(target.response().has_value(), c.result != -408);
        EXPECT_EQ(target.error().has_value(), c.result == -408);
    }
}

TEST(SoapAction, ArgumentsAreEscapedOnceAndPreEscapedTextGoesAsGiven) {
    LoopbackHttpStub stub([](const std::string&) { return LoopbackHttpStub::Answer(200, ""); });
    upnp::SoapActionsAVTransport1 avTransport(stub.url("/ctl"), "", kAVTransport);

    // The & and < > of a plain argument must reach the body as &amp;, &lt; and &gt;.
    const std::string uri = "http://10.0.0.1:8080/12345.mp4?a=1&b=<2>";
    // What the casting bridge sends: DIDL-Lite it has escaped itself.
    const std::string metadata =
        "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;&gt;"
        "&lt;item id=&quot;12345.mp4&quot;&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
    // preEscaped marks text that goes into the body unchanged, so the metadata appears there
    // exactly as given.
    EXPECT_EQ(avTransport.SetAVTransportURIWithInstanceID("0", uri, upnp::SoapArgument::preEscaped(metadata)), 0);
    const auto body = Parse(stub.requests().at(0)).body;
    EXPECT_EQ(ArgumentText(body, "CurrentURI"), "http://10.0.0.1:8080/12345.mp4?a=1&amp;b=&lt;2&gt;");
    EXPECT_EQ(ArgumentText(body, "CurrentURIMetaData"), metadata);

    // Plain text is escaped by the envelope builder; CONTENT-LENGTH counts bytes.
    EXPECT_EQ(avTransport.SetAVTransportURIWithInstanceID("0", "http://h/\xC3\xA9t\xC3\xA9.mp4", "<a title=\"x\"/>"),
              0);
    const auto second = Parse(stub.requests().at(1));
    EXPECT_EQ(ArgumentText(second.body, "CurrentURIMetaData"), "&lt;a title=&quot;x&quot;/&gt;");
    EXPECT_NE(std::find(second.headerLines.begin(), second.headerLines.end(),
                        "CONTENT-LENGTH: " + std::to_string(second.body.size())),
              second.headerLines.end());
}

TEST(SoapAction, RepresentativeActions) {
    LoopbackHttpStub stub([](const std::string&) { return LoopbackHttpStub::Answer(200, ""); });
    const auto body = [&stub](std::size_t index) { return Parse(stub.requests().at(index)).body; };
    // Extracts an action's argument markup: from just past the '>' that closes the opening action
    // tag up to the closing tag.
    const auto inner = [&body](std::size_t index, const std::string& action) {
        const auto text = body(index);
        const auto open = text.find("<u:" + action + " ");
        const auto close = text.find("</u:" + action + ">");
        const auto start = text.find('>', open) + 1;
        return text.substr(start, close - start);
    };

    upnp::SoapActionsAVTransport1 avTransport(stub.url("/av"), "", kAVTransport);
    // Absent arguments go out as empty elements, except InstanceID, which the expected body shows
    // as 0.
    EXPECT_EQ(avTransport.SetAVTransportURIWithInstanceID(std::nullopt, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(inner(0, "SetAVTransportURI"),
              "<InstanceID>0</InstanceID><CurrentURI></CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
    EXPECT_EQ(avTransport.PlayWithInstanceID("0", "1"), 0);
    EXPECT_EQ(inner(1, "Play"), "<InstanceID>0</InstanceID><Speed>1</Speed>");

    upnp::SoapActionsContentDirectory1 contentDirectory(stub.url("/cd"), "",
                                                        "urn:schemas-upnp-org:service:ContentDirectory:1");
    std::string result, returned, total, update;
    EXPECT_EQ(contentDirectory.BrowseWithObjectID("0", "BrowseDirectChildren", "*", "0", "10", "", result, returned,
                                                  total, update),
              0);
    EXPECT_EQ(inner(2, "Browse"),
              "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
              "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>");

    upnp::SoapActionsDimming1 dimming(stub.url("/dim"), "", "urn:schemas-upnp-org:service:Dimming:1");
    // An action with no in-arguments still sends an empty action element with its namespace, and
    // the matching SOAPACTION header.
    EXPECT_EQ(dimming.StepUp(), 0);
    EXPECT_NE(body(3).find("<u:StepUp xmlns:u=\"urn:schemas-upnp-org:service:Dimming:1\"></u:StepUp>"),
              std::string::npos);
    const auto soapAction = Parse(stub.requests().at(3)).headerLines;
    EXPECT_NE(std::find(soapAction.begin(), soapAction.end(),
                        "SOAPACTION: \"urn:schemas-upnp-org:service:Dimming:1#StepUp\""),
              soapAction.end());
}

TEST(SoapAction, CallsOnOneObjectFromTwoThreadsKeepTheirOwnAnswers) {
    // The stub answers each call with a state named after its InstanceID.
    LoopbackHttpStub stub([](const std::string& request) {
        const auto body = request.substr(request.find("\r\n\r\n") + 4);
        const auto id = ArgumentText(body, "InstanceID");
        return LoopbackHttpStub::Answer(
            200, Answer("GetTransportInfo", "<CurrentTransportState>STATE-" + id + "</CurrentTransportState>"));
    });
    // Two threads share one object. Each checks that its answer names its own InstanceID, so
    // concurrent calls must not swap answers.
    upnp::SoapActionsAVTransport1 avTransport(stub.url("/av"), "", kAVTransport);
    std::atomic<int> wrong{0};
    auto caller = [&](const std::string& id) {
        for (int i = 0; i < 15; ++i) {
            std::string state, status, speed;
            if (avTransport.GetTransportInfoWithInstanceID(id, state, status, speed) != 0 || state != "STATE-" + id)
                ++wrong;
        }
    };
    std::thread first(caller, "1"), second(caller, "2");
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SoapAction, FactoryMakesTheFamilyForKnownServiceTypesWithResolvedURLs) {
    struct Case {
        std::string urn;
        const char* family;  // null: no object
    };
    // Only exact version-1 types in the expected case yield an object; AVTransport:2, a lower-case
    // type, an unknown type and empty text yield null.
    const Case cases[] = {
        {"urn:schemas-upnp-org:service:AVTransport:1", "SoapActionsAVTransport1"},
        {"urn:schemas-upnp-org:service:ConnectionManager:1", "SoapActionsConnectionManager1"},
        {"urn:schemas-upnp-org:service:ContentDirectory:1", "SoapActionsContentDirectory1"},
        {"urn:schemas-upnp-org:service:RenderingControl:1", "SoapActionsRenderingControl1"},
        {"urn:schemas-upnp-org:service:SwitchPower:1", "SoapActionsSwitchPower1"},
        {"urn:schemas-upnp-org:service:Dimming:1", "SoapActionsDimming1"},
        {"urn:schemas-upnp-org:service:WANIPConnection:1", "SoapActionsWANIPConnection1"},
        {"urn:schemas-upnp-org:service:WANPPPConnection:1", "SoapActionsWANPPPConnection1"},
        {"urn:schemas-upnp-org:service:AVTransport:2", nullptr},
        {"urn:schemas-upnp-org:service:avtransport:1", nullptr},
        {"urn:schemas-upnp-org:service:Layer3Forwarding:1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urn);
        // Both URLs are resolved against the description URL: /ctl/x replaces the whole path,
        // while evt/x is taken relative to the /desc/ directory.
        const auto action =
            upnp::SoapAction::soapActionWithURN(c.urn, "http://10.0.0.2:49152/desc/device.xml", "/ctl/x", "evt/x");
        ASSERT_EQ(action != nullptr, c.family != nullptr);
        if (!action) continue;
        EXPECT_EQ(action->upnpNameSpace(), c.urn);
        EXPECT_EQ(action->actionURL(), "http://10.0.0.2:49152/ctl/x");
        EXPECT_EQ(action->eventURL(), "http://10.0.0.2:49152/desc/evt/x");
        // The family table must list each type the factory knows, with the class name it builds
        // and madeByFactory set.
        const auto family = std::find_if(upnp::kSoapActionFamilies.begin(), upnp::kSoapActionFamilies.end(),
                                         [&](const auto& info) { return c.urn == info.serviceType; });
        ASSERT_NE(family, upnp::kSoapActionFamilies.end());
        EXPECT_STREQ(family->name, c.family);
        EXPECT_TRUE(family->madeByFactory);
    }
    EXPECT_NE(dynamic_cast<upnp::SoapActionsAVTransport1*>(
                  upnp::SoapAction::soapActionWithURN(kAVTransport, "", "http://10.0.0.3:80/ctl", "").get()),
              nullptr)
        << "an absolute control URL needs no base";
    EXPECT_NE(
        dynamic_cast<upnp::SoapActionsSwitchPower1*>(
            upnp::SoapAction::soapActionWithURN("urn:schemas-upnp-org:service:SwitchPower:1", "", "http://h/c", "")
                .get()),
        nullptr);
}

}  // namespace
