/*
 * Helpers for tests that run programs and network peers. RunProgram forks a child through spawn,
 * with stdin on /dev/null and stdout/stderr into a pipe, reads that pipe to end of file and then
 * reaps the child; MakeTestMovie and the namespace code build on it. NetNamespacePair::Create
 * checks for root, then SetUp names the two namespaces and wires them with `ip`. Spawn records
 * each started pid in mChildren; Stop and Exited reap a pid and erase it from that list, and the
 * destructor stops whatever is left. Enter swaps the calling thread's network namespace with setns
 * and restores it, which WaitForListening uses to make its probing socket inside a namespace.
 */
#include "support/NetNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testsupport {

namespace {

// The pointers point into argv's own strings, so argv must outlive the result and stay unchanged.
// The trailing nullptr ends the list as execvp requires.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Returns the child's pid to the parent, or -1 when fork fails. In the child, outFd (when not
// negative) becomes both stdout and stderr and stdin reads /dev/null; the program is then looked
// up on PATH. args is built before the fork, so the child allocates nothing before exec.
pid_t spawn(const std::vector<std::string>& argv, int outFd) {
    auto args = cArgs(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        if (outFd >= 0) {
            dup2(outFd, 1);
            dup2(outFd, 2);
        }
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // Own process group, so that a peer's helpers can be reached too.
        setpgid(0, 0);
        execvp(args[0], args.data());
        // _exit rather than exit, so the child runs none of the parent's atexit handlers and
        // flushes none of its copied stdio buffers; callers see 127 for a program that could not
        // be started.
        _exit(127);
    }
    return pid;
}

}  // namespace

// The pipe is O_CLOEXEC, so after exec the child holds only its dup2 copies on descriptors 1 and
// 2. The parent closes its write end at once, so read sees end of file when the child's copies
// close. All output is read before waitpid, so a child that writes more than the pipe holds cannot
// block. Returns -1 when pipe, fork or waitpid fails or the child died by a signal; *output is set
// only for a reaped child.
int RunProgram(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = spawn(argv, pipeFds[1]);
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    // Checked only after reading: when fork failed, the write end is already closed and the read
    // loop ends at once.
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True only when ffmpeg exits with 0. When ffmpeg is not on PATH, spawn's child exits with 127, so
// the result is false.
bool MakeTestMovie(const std::string& path, int seconds) {
    return RunProgram({"ffmpeg",    "-v",
                       "error",     "-y",
                       "-f",        "lavfi",
                       "-i",        "testsrc2=size=320x180:rate=30",
                       "-f",        "lavfi",
                       "-i",        "sine=frequency=440:sample_rate=44100",
                       "-t",        std::to_string(seconds),
                       "-c:v",      "libx264",
                       "-pix_fmt",  "yuv420p",
                       "-c:a",      "aac",
                       "-movflags", "+faststart",
                       path}) == 0;
}

// reason must not be null. nullptr comes back both when not root and when any SetUp step fails; in
// the second case, destroying the half-built pair deletes the namespaces already added.
std::unique_ptr<NetNamespacePair> NetNamespacePair::Create(std::string* reason) {
    if (geteuid() != 0) {
        *reason = "network namespaces need root";
        return nullptr;
    }
    std::unique_ptr<NetNamespacePair> pair(new NetNamespacePair());
    if (!pair->SetUp(reason)) return nullptr;
    return pair;
}

// Names carry the pid modulo 1000000 and a per-process counter, so parallel test processes and
// successive pairs stay apart. E.g. pid 4321234 and the third pair give tag "321234x3", namespaces
// "pvl321234x3"/"pvp321234x3", veths "vl321234x3"/"vp321234x3" and subnet 10.231.4.x. The subnet
// repeats every 250 pairs: counters 1 and 251 both give 10.231.2.
bool NetNamespacePair::SetUp(std::string* reason) {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    const std::string tag = std::to_string(getpid() % 1000000) + "x" + std::to_string(n);
    mLocalName = "pvl" + tag;
    mPeerName = "pvp" + tag;
    mLocalVeth = "vl" + tag;  // at most 15 bytes (IFNAMSIZ)
    mPeerVeth = "vp" + tag;
    const std::string subnet = "10.231." + std::to_string(n % 250 + 1) + ".";
    mLocalAddress = subnet + "1";
    mPeerAddress = subnet + "2";

    std::string output;
    // Runs `ip` with args on the host. On failure it writes the command and its output into
    // *reason, so the skip message shows which step broke. output is shared by all calls and is
    // overwritten by each one.
    auto ip = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (RunProgram(argv, &output) == 0) return true;
        *reason = "ip";
        for (const auto& a : args) *reason += " " + a;
        *reason += ": " + output;
        return false;
    };
    // mCreated is set once the first namespace exists, so a failure in any later step still lets
    // the destructor delete it. The destructor ignores the result of deleting a peer namespace
    // that was never added.
    if (!ip({"netns", "add", mLocalName})) return false;
    mCreated = true;
    if (!ip({"netns", "add", mPeerName})) return false;
    // No IPv6 duplicate address detection: peers that bind their link-local
    // address (UPnP SDK stacks do) would otherwise fail for the first seconds.
    for (const auto& ns : {mLocalName, mPeerName})
        RunProgram({"ip", "netns", "exec", ns, "sh", "-c",
                    "for f in all default; do echo 0 > /proc/sys/net/ipv6/conf/$f/accept_dad; done 2>/dev/null"});
    // The veth pair is created straight into both namespaces before addresses and link state are
    // set on its ends. The multicast routes come last, after both ends are up.
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", mLocalVeth, "netns", mLocalName, "type", "veth", "peer", "name", mPeerVeth, "netns", mPeerName},
        {"-n", mLocalName, "link", "set", "lo", "up"},
        {"-n", mPeerName, "link", "set", "lo", "up"},
        {"-n", mLocalName, "addr", "add", mLocalAddress + "/24", "dev", mLocalVeth},
        {"-n", mPeerName, "addr", "add", mPeerAddress + "/24", "dev", mPeerVeth},
        {"-n", mLocalName, "link", "set", mLocalVeth, "up"},
        {"-n", mPeerName, "link", "set", mPeerVeth, "up"},
        // SSDP multicast follows the route for the group.
        {"-n", mLocalName, "route", "add", "224.0.0.0/4", "dev", mLocalVeth},
        {"-n", mPeerName, "route", "add", "224.0.0.0/4", "dev", mPeerVeth},
    };
    // Stops at the first failing step; the destructor deletes the namespaces made so far.
    for (const auto& step : steps)
        if (!ip(step)) return false;
    // Carrier takes a moment; wait until the link reports up.
    for (int i = 0; i < 50; ++i) {
        // Either marker counts as up. After 50 tries 20 ms apart, about one second, the loop gives
        // up silently and SetUp still returns true.
        std::string state;
        RunProgram({"ip", "-n", mLocalName, "-o", "link", "show", mLocalVeth}, &state);
        if (state.find("state UP") != std::string::npos || state.find("LOWER_UP") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Iterates over a copy because Stop erases from mChildren. Each leftover child gets SIGKILL and up
// to one second to be reaped before the namespaces are deleted.
NetNamespacePair::~NetNamespacePair() {
    for (pid_t pid : std::vector<pid_t>(mChildren)) Stop(pid, SIGKILL, 1000);
    if (mCreated) {
        RunProgram({"ip", "netns", "del", mLocalName});
        RunProgram({"ip", "netns", "del", mPeerName});
    }
}

// The log file is truncated on every spawn. When it cannot be opened, fd is -1 and the child keeps
// the parent's stdout/stderr. The parent's copy of fd is closed after the fork, since the child
// holds its own. Only pids from a successful fork are recorded.
pid_t NetNamespacePair::Spawn(Side side, const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<std::string> full{"ip", "netns", "exec", name(side)};
    full.insert(full.end(), argv.begin(), argv.end());
    int fd = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // `ip netns exec` replaces itself with the program: the pid is the peer's.
    const pid_t pid = spawn(full, fd);
    if (fd >= 0) close(fd);
    if (pid > 0) mChildren.push_back(pid);
    return pid;
}

// Polls with WNOHANG every 10 ms until the child is reaped or graceMs passes (3000 ms is about 300
// polls), then sends SIGKILL and waits without limit. A waitpid error gives -1. On every path
// after the signal the pid leaves mChildren, so a second Stop on it returns -1.
int NetNamespacePair::Stop(pid_t pid, int signal, int graceMs) {
    if (std::find(mChildren.begin(), mChildren.end(), pid) == mChildren.end()) return -1;
    kill(pid, signal);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            status = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::erase(mChildren, pid);
    return status;
}

// Unlike Spawn, the child is not recorded in mChildren, because RunProgram reaps it itself.
int NetNamespacePair::Run(Side side, const std::vector<std::string>& argv, std::string* output) {
    std::vector<std::string> full{"ip", "netns", "exec", name(side)};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunProgram(full, output);
}

// A pid not in mChildren counts as exited, and *status is left untouched. A waitpid result of 0
// means the child is still running. Otherwise the child is reaped, or waitpid failed and gives -1,
// and the pid leaves the list, so any later call also returns true.
bool NetNamespacePair::Exited(pid_t pid, int* status) {
    if (std::find(mChildren.begin(), mChildren.end(), pid) == mChildren.end()) return true;
    int result = 0;
    const pid_t done = waitpid(pid, &result, WNOHANG);
    if (done == 0) return false;
    if (status) *status = done == pid ? result : -1;
    std::erase(mChildren, pid);
    return true;
}

// Each round first checks that pid is still alive. It then creates a non-blocking socket while
// inside the namespace and connects after leaving it: the socket stays in the namespace it was
// made in, so only its creation needs Enter. An address that inet_pton rejects, a failed Enter or
// a failed socket call ends the wait at once with false.
bool NetNamespacePair::WaitForListening(Side side, const std::string& address, int port, pid_t pid,
                                        std::chrono::milliseconds timeout) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pid > 0 && Exited(pid)) return false;
        int socket = -1;
        {
            Enter inside(*this, side);
            if (!inside.ok()) return false;
            socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        }
        if (socket < 0) return false;
        bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
        if (!connected && errno == EINPROGRESS) {
            // Refused at once while nothing listens; a listener answers at once too.
            pollfd descriptor{socket, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof(error);
            // Each attempt waits at most one second. SO_ERROR tells whether the pending connect
            // succeeded, because poll reports a refused connect as ready too.
            connected = ::poll(&descriptor, 1, 1000) == 1 &&
                        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        ::close(socket);
        if (connected) return true;
        // The deadline is checked after the attempt, so even a zero timeout tries once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Nothing to be told when the peer starts listening: ask again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Saves the thread's own namespace through thread-self, because setns moves only the calling
// thread. It then joins the namespace that `ip netns add` bound under /run/netns. mOk stays false
// when either open or setns fails.
NetNamespacePair::Enter::Enter(const NetNamespacePair& pair, Side side) {
    mOriginal = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string path = "/run/netns/" + pair.name(side);
    const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mOriginal >= 0 && target >= 0) mOk = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

// Switches back only when the switch took place; the saved descriptor is closed either way.
NetNamespacePair::Enter::~Enter() {
    if (mOriginal >= 0) {
        if (mOk) setns(mOriginal, CLONE_NEWNET);
        close(mOriginal);
    }
}

// mkdtemp fills in the X's in pattern's own buffer and creates the directory for the owner only.
// On failure mPath stays empty and the destructor removes nothing.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellovani-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) mPath = pattern;
}

// The error_code overload keeps remove_all from throwing out of the destructor.
TempDir::~TempDir() {
    if (!mPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
}

}  // namespace testsupport
