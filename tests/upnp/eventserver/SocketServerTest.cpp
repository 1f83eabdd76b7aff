// The socket server on loopback: port search, chunk delivery, pool bound, idle
// connections, signals and stopping.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Client.h"
#include "upnp/eventserver/SocketServer.h"
#include "upnp/eventserver/SocketServer_ObjC.h"
#include "upnp/eventserver/StringUtilities.h"

using namespace upnp;
using testclient::Client;

namespace {

// Echoes every chunk back with a prefix, or declines to answer.
class Echo : public SocketServerObserver {
public:
    // Returning 0 asks the server to call DataToSend for a reply; returning 1 declines, and no
    // send call follows.
    int DataReceived(const sockaddr_in*, int count, const char* bytes) override {
        std::lock_guard<std::mutex> guard(mutex);
        chunks.emplace_back(bytes, static_cast<std::size_t>(count));
        last = chunks.back();
        return answer ? 0 : 1;
    }
    // Replies with the size of the last chunk: "hello" gives "got 5\n".
    int DataToSend(int* count, std::vector<char>* buffer) override {
        ++sendCalls;
        const std::string reply = "got " + std::to_string(last.size()) + "\n";
        buffer->assign(reply.begin(), reply.end());
        *count = static_cast<int>(reply.size());
        return 0;
    }
    void ConnectionClosed(const sockaddr_in*) override { ++closed; }
    std::string received() {
        std::lock_guard<std::mutex> guard(mutex);
        std::string all;
        for (auto& c : chunks) all += c;
        return all;
    }
    std::mutex mutex;
    std::vector<std::string> chunks;
    std::string last;
    bool answer = true;
    // Counted on the server thread and read from the test thread, hence atomic.
    std::atomic<int> sendCalls{0}, closed{0};
};

SocketServerOptions loopback() {
    SocketServerOptions options;
    options.ipAddress = "127.0.0.1";
    options.bindAddress = "127.0.0.1";
    return options;
}

// A socket bound to 127.0.0.1:port, holding the port.
struct PortHolder {
    // Binds without listening; that is enough to keep the server from binding the same port.
    explicit PortHolder(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortHolder() { close(fd); }
    int fd;
    bool bound;
};

// Steps by 7 through 47000–47999 until three ports in a row bind; the third is then freed, and its
// fd is replaced by a fresh unbound socket so the destructor closes a valid descriptor; the server
// must skip the two held ports and land on base + 2.
TEST(SocketServer, TakesTheFirstFreePortFromTheGivenOneUpward) {
    // Find three free ports in a row, hold the first two.
    for (int base = 47000; base < 48000; base += 7) {
        PortHolder first(base), second(base + 1), third(base + 2);
        if (!first.bound || !second.bound || !third.bound) continue;
        close(third.fd);
        third.fd = socket(AF_INET, SOCK_STREAM, 0);
        SocketServer server(static_cast<std::uint16_t>(base), loopback());
        ASSERT_EQ(server.Start(), 0);
        EXPECT_EQ(server.GetPort(), base + 2);
        return;
    }
    GTEST_SKIP() << "no three free ports in a row";
}

TEST(SocketServer, GivesUpWhenNoPortInTheRangeIsFree) {
    // A port in the ephemeral range may be in TIME-WAIT from another test's
    // client: hold the first one that can be had.
    std::unique_ptr<PortHolder> held;
    // Takes the first port in the range that can be bound and keeps it held.
    int port = 47990;
    for (; port < 48990; ++port) {
        held = std::make_unique<PortHolder>(port);
        if (held->bound) break;
    }
    ASSERT_TRUE(held->bound);
    SocketServerOptions options = loopback();
    // With a single try only the held port is attempted, so Start gives -2.
    options.maxPortTries = 1;
    SocketServer server(static_cast<std::uint16_t>(port), options);
    EXPECT_EQ(server.Start(), -2);
}

TEST(SocketServer, NoUsableInterfaceFailsAfterTheRetries) {
    SocketServerOptions options;
    options.interfaceName = "no-such-if0";
    // Three retries mean four attempts with three 40 ms pauses: at least 120 ms before Start gives
    // -1.
    options.findRetries = 3;
    options.findRetryDelay = std::chrono::milliseconds(40);
    SocketServer server(52809, options);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Start(), -1);
    const auto elapsed = std::chrono::steady_clock::now() - before;
    EXPECT_GE(elapsed, std::chrono::milliseconds(120)) << "three pauses between four attempts";
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
}

class SocketServerTest : public ::testing::Test {
protected:
    // The observer is added twice; were it kept twice, every chunk would be recorded twice and the
    // received text would no longer equal what was sent.
    void start(SocketServerOptions options = loopback()) {
        server = std::make_unique<SocketServer>(52809, options);
        server->AddObserver(&echo);
        server->AddObserver(&echo);  // listed once
        ASSERT_EQ(server->Start(), 0);
    }
    Echo echo;
    std::unique_ptr<SocketServer> server;
};

TEST_F(SocketServerTest, FullBufferChunksAreDeliveredNotDropped) {
    start();
    // One byte short of the 4096-byte read, exactly full, and three full reads plus 17.
    for (std::size_t size : {std::size_t(4095), std::size_t(4096), std::size_t(3 * 4096 + 17)}) {
        echo.chunks.clear();
        Client client(server->GetPort());
        const std::string data(size, 'x');
        client.send(data);
        // Polls up to about one second for all bytes to arrive.
        for (int i = 0; i < 200 && echo.received().size() < size; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(echo.received(), data) << size;
        // A full read must not be taken for a closed connection.
        EXPECT_FALSE(client.waitClosed(50)) << size;
    }
}

TEST_F(SocketServerTest, ObserverThatDeclinesGetsNoSendCall) {
    start();
    echo.answer = false;
    Client client(server->GetPort());
    client.send("hello");
    EXPECT_EQ(client.receive(1, 300), "");
    EXPECT_EQ(echo.received(), "hello");
    EXPECT_EQ(echo.sendCalls, 0);
    echo.answer = true;
    client.send("again");
    // Answering is decided per chunk: the declined "hello" stays unanswered and "again", 5 bytes,
    // gets "got 5\n".
    EXPECT_EQ(client.receive(6), "got 5\n");
}

TEST_F(SocketServerTest, FullPoolLeavesNewcomersWaitingUntilAPlaceIsFree) {
    SocketServerOptions options = loopback();
    // With two places in the pool, the third client is left unaccepted in the backlog.
    options.poolLimit = 2;
    start(options);
    auto a = std::make_unique<Client>(server->GetPort());
    Client b(server->GetPort());
    a->send("a");
    b.send("b");
    EXPECT_EQ(a->receive(6), "got 1\n");
    EXPECT_EQ(b.receive(6), "got 1\n");
    Client c(server->GetPort());  // waits in the backlog
    c.send("c");
    // Waiting costs nothing: the loop does not wake for the queued caller.
    timespec cpuBefore{}, cpuAfter{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    EXPECT_EQ(c.receive(6, 300), "");
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    const double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    // Under 60 ms of CPU over a 300 ms wait shows the loop sleeps rather than spinning on the
    // waiting caller.
    EXPECT_LT(cpuMs, 60.0);
    // Traffic on a pooled connection makes a pass, which reports the caller.
    testing::internal::CaptureStdout();
    a->send("again");
    EXPECT_EQ(a->receive(6), "got 5\n");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("New Connection Refused because connection pool is full!\n"), std::string::npos) << printed;
    // Closing a frees a place, so c's queued "c" is read and answered "got 1\n".
    a.reset();
    EXPECT_EQ(c.receive(6), "got 1\n");
}

TEST_F(SocketServerTest, IdleConnectionsAreDroppedAndReported) {
    SocketServerOptions options = loopback();
    // Connections silent for 200 ms are dropped; the busy client speaks every 50 ms.
    options.idleTimeout = std::chrono::milliseconds(200);
    start(options);
    Client idle(server->GetPort());
    Client busy(server->GetPort());
    const auto before = std::chrono::steady_clock::now();
    // The busy client speaks every 50 ms. On a busy machine this thread may
    // be kept from it for longer: the longest pause is measured, and the
    // connection must have stayed whenever that pause was well below the limit.
    auto longestPause = std::chrono::steady_clock::duration::zero();
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        const auto now = std::chrono::steady_clock::now();
        longestPause = std::max(longestPause, now - last);
        busy.send("tick");
        busy.receive(6);
        last = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(idle.waitClosed(2000));
    // Allows 10 ms of slack below the 200 ms limit.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(190));
    if (longestPause < std::chrono::milliseconds(150)) {
        EXPECT_FALSE(busy.closedByPeer);
    }
    for (int i = 0; i < 100 && echo.closed < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Polls up to about 500 ms for the observer to hear of at least one closed connection.
    EXPECT_GE(echo.closed, 1);
}

TEST_F(SocketServerTest, SignalsDoNotEndTheServerThread) {
    // Only the server thread takes SIGUSR1: it is created by a helper thread
    // that lets the signal through while this thread blocks it.
    struct sigaction action {
    }, previous{};
    // The handler does nothing; only the interruption of the server's wait matters.
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, &previous);  // no SA_RESTART: poll gets EINTR
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // Blocking the signal here keeps it from this thread; the helper unblocks it before start, so
    // the server thread it creates inherits a mask that lets SIGUSR1 in.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread([&] {
        pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
        start();
    }).join();
    for (int i = 0; i < 50; ++i) {
        kill(getpid(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Client client(server->GetPort());
    client.send("still there");
    // "still there" is 11 bytes, so the reply shows the server read it whole after 50 signals.
    EXPECT_EQ(client.receive(7), "got 11\n");
    // The server is destroyed before the mask and handler are restored, so no signal reaches the
    // handler after it is replaced.
    server.reset();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(SocketServerTest, StopEndsTheThreadAtOnceAndClosesConnections) {
    start();
    Client client(server->GetPort());
    client.send("x");
    client.receive(6);
    const auto before = std::chrono::steady_clock::now();
    // Stop must end the loop within 500 ms, not wait out a poll timeout.
    EXPECT_EQ(server->Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_TRUE(client.waitClosed(1000));
    // A stopped server can start again.
    EXPECT_EQ(server->Start(), 0);
    Client again(server->GetPort());
    again.send("y");
    EXPECT_EQ(again.receive(6), "got 1\n");
}

TEST_F(SocketServerTest, OutOfDescriptorsTheWaitingCallerCostsNoSpinAndIsServedLater) {
    start();
    // Made before the limit is lowered, so connecting later needs no new descriptor.
    const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(caller, 0);
    // Lower the limit to just above the highest descriptor in use and fill
    // the rest, so that the server's accept fails with EMFILE.
    int highest = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
        closedir(dir);
    }
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    // A descriptor number plus 8 stays an int.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);  // NOLINT(bugprone-misplaced-widening-cast)
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server->GetPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection into the listen backlog even though the server cannot
    // accept it now.
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);  // into the backlog
    timespec cpuBefore{}, cpuAfter{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    for (int fd : fillers) close(fd);
    // Releasing the fillers and restoring the limit lets the server's next accept succeed.
    setrlimit(RLIMIT_NOFILE, &original);
    const double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 60.0) << "the loop spun on the failing accept";

    const char x = 'x';
    ASSERT_EQ(::send(caller, &x, 1, MSG_NOSIGNAL), 1);
    pollfd readable{caller, POLLIN, 0};
    // Up to two seconds for the reply to the single byte sent.
    ASSERT_EQ(poll(&readable, 1, 2000), 1);
    char reply[16] = {};
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(recv(caller, reply, sizeof reply, 0))), "got 1\n");
    close(caller);
}

// Stops the server from its own thread when a chunk says "stop".
class StopOnCommand : public SocketServerObserver {
public:
    // Calls Stop from inside DataReceived, that is, on the server's own thread.
    explicit StopOnCommand(SocketServer* server) : server(server) {}
    int DataReceived(const sockaddr_in*, int count, const char* bytes) override {
        if (std::string(bytes, static_cast<std::size_t>(count)) == "stop") server->Stop();
        // Declines to answer, so DataToSend is not called for these chunks.
        return 1;
    }
    int DataToSend(int*, std::vector<char>*) override { return -1; }
    SocketServer* server;
};

// Counts directory entries, which include ".", ".." and the descriptor of the listing itself;
// these are the same at each call, so counts taken before and after can be compared.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

TEST_F(SocketServerTest, StoppedByItsObserverItClosesEverythingAndStartsAgainCleanly) {
    const std::size_t before = OpenDescriptors();
    start();
    StopOnCommand stopper(server.get());
    // Added after Start, so this also shows observers can join a running server.
    server->AddObserver(&stopper);
    {
        Client client(server->GetPort());
        client.send("stop");
        EXPECT_TRUE(client.waitClosed(1000)) << "the loop ends and drops its connections";
    }
    // The next start waits for the old loop, so only one loop serves.
    EXPECT_EQ(server->Start(), 0);
    {
        Client client(server->GetPort());
        client.send("ping");
        EXPECT_EQ(client.receive(6), "got 4\n");
    }
    EXPECT_EQ(server->Stop(), 0);
    // Counting again after Stop shows the stopped and restarted loops left no descriptors open.
    EXPECT_EQ(OpenDescriptors(), before) << "no socket or wake descriptor left behind";
}

}  // namespace

namespace {

class Listener : public SocketServer_ObjC_Observer {
public:
    // Each chunk is appended with its source address as text.
    void DataIn(SocketServer_ObjC*, const char* data, int length, const std::string& source) override {
        std::lock_guard<std::mutex> guard(mutex);
        seen += std::string(data, static_cast<std::size_t>(length));
        from = source;
    }
    std::mutex mutex;
    std::string seen, from;
};

TEST(SocketServerFace, ListenersHearEveryChunkAndNothingIsAnswered) {
    SocketServer_ObjC face(42809, loopback());
    Listener listener;
    face.addObserver(&listener);
    ASSERT_EQ(face.start(), 0);
    EXPECT_EQ(face.getIPAddress(), "127.0.0.1");
    Client client(face.getPort());
    client.send("ping");
    // Listeners give no reply, so nothing comes back within 300 ms.
    EXPECT_EQ(client.receive(1, 300), "");
    std::lock_guard<std::mutex> guard(listener.mutex);
    EXPECT_EQ(listener.seen, "ping");
    EXPECT_EQ(listener.from, "127.0.0.1");
}

TEST(StringUtilities, HexDumpBreaksLinesEvery32Bytes) {
    std::string bytes(33, '\x01');
    bytes[32] = '\xab';
    ::testing::internal::CaptureStdout();
    // 32 bytes per line, each as two lowercase hex digits and a space; byte 33 starts a new line,
    // giving "ab \n".
    HexDump(bytes.data(), bytes.size());
    std::string line;
    for (int i = 0; i < 32; ++i) line += "01 ";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line + "\nab \n");
}

TEST(StringUtilities, GeneratedUUIDsAreVersion4AndDistinct) {
    const std::string a = GenerateUUID(), b = GenerateUUID();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // Dashes at 8, 13, 18 and 23 split 36 characters into groups of 8, 4, 4, 4 and 12.
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    EXPECT_EQ(a[14], '4');
    // The character at 19 must be one of 8, 9, A or B; only upper-case hex digits and dashes may
    // appear.
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
}

TEST(StringUtilities, TrimmingBlanks) {
    // TrimLeft drops leading spaces and tabs; TrimRightLength gives the length once trailing
    // blanks are dropped: " value" is 6.
    EXPECT_EQ(TrimLeft(" \t value "), "value ");
    EXPECT_EQ(TrimRightLength(" value \t "), 6u);
    EXPECT_EQ(TrimLeft("   "), "");
    EXPECT_EQ(TrimRightLength("   "), 0u);
}

}  // namespace
