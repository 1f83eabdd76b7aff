#pragma once
// A pair of network namespaces joined by a veth link, for tests that need real
// multicast and real peers without touching the host's network:
//
//   [ns "local"]  <local veth> 10.231.N.1/24 ---- 10.231.N.2/24 <peer veth>  [ns "peer"]
//
// Each side has its loopback up and a route for 224.0.0.0/4 on its veth, so
// SSDP multicast flows between the two. Peers run inside a namespace via
// `ip netns exec` and are killed by process id; the destructor kills what is
// left and deletes both namespaces.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class NetNamespacePair {
public:
    enum class Side { Local, Peer };

    // nullptr (and a reason) when namespaces cannot be made here (not root, no
    // `ip`); tests then skip.
    static std::unique_ptr<NetNamespacePair> Create(std::string* reason);
    ~NetNamespacePair();
    NetNamespacePair(const NetNamespacePair&) = delete;
    NetNamespacePair& operator=(const NetNamespacePair&) = delete;

    const std::string& name(Side side) const { return side == Side::Local ? mLocalName : mPeerName; }
    const std::string& interface(Side side) const { return side == Side::Local ? mLocalVeth : mPeerVeth; }
    const std::string& address(Side side) const { return side == Side::Local ? mLocalAddress : mPeerAddress; }

    // Starts argv inside the namespace with stdout/stderr to logPath (or
    // /dev/null); the process id, or -1.
    pid_t Spawn(Side side, const std::vector<std::string>& argv, const std::string& logPath = {});
    // Sends `signal`, waits up to `graceMs` for the exit, then SIGKILL. The exit
    // status as waitpid gives it, or -1 when the pid is not ours.
    int Stop(pid_t pid, int signal, int graceMs = 3000);
    // Runs argv inside the namespace to completion; its exit code (or -1).
    int Run(Side side, const std::vector<std::string>& argv, std::string* output = nullptr);
    // Waits until a TCP connection to address:port from inside the namespace
    // is accepted: a peer that serves is ready when it listens, however long
    // it takes to start on a busy machine. False when the time-out passes or
    // the process (when given) exits first.
    bool WaitForListening(Side side, const std::string& address, int port, pid_t pid,
                          std::chrono::milliseconds timeout);
    // Whether a process started by Spawn has ended (it is reaped then, with
    // its status as waitpid gives it).
    bool Exited(pid_t pid, int* status = nullptr);

    // Moves the calling thread into a namespace until destroyed. Sockets the
    // thread creates meanwhile, and threads it starts, live there.
    class Enter {
    public:
        Enter(const NetNamespacePair& pair, Side side);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;
        bool ok() const { return mOk; }

    private:
        int mOriginal = -1;
        bool mOk = false;
    };

private:
    NetNamespacePair() = default;
    bool SetUp(std::string* reason);

    std::string mLocalName, mPeerName, mLocalVeth, mPeerVeth, mLocalAddress, mPeerAddress;
    std::vector<pid_t> mChildren;
    bool mCreated = false;
};

// Runs a program on the host to completion; its exit code, or -1.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// A short H.264/AAC movie (a moving test picture and a tone, its index first)
// for a renderer to play; whether ffmpeg made it.
bool MakeTestMovie(const std::string& path, int seconds);

// A fresh directory under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

}  // namespace testsupport
