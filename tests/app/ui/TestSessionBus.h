#pragma once
// Programs a window test starts (stopped by their process id), and a session
// bus of the test's own for the services the window talks to.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace exporttest {

// A program of the test's own, stopped by its process id.
class ChildProcess {
public:
    // `keptDescriptor`, when not -1, is the child's descriptor 3.
    bool start(const std::vector<std::string>& arguments, int keptDescriptor = -1) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (keptDescriptor >= 0) posix_spawn_file_actions_adddup2(&actions, keptDescriptor, 3);
        const int failed = ::posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed) _pid = -1;
        return _pid > 0;
    }
    pid_t pid() const { return _pid; }
    void stop() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }
    ~ChildProcess() { stop(); }

private:
    pid_t _pid = -1;
};

inline const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// Starts a session bus daemon listening in `folder`, with no service on it;
// its address, or empty when it could not start.
inline std::string startSessionBus(const std::string& folder, ChildProcess& bus) {
    const std::string config = folder + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << folder
                          << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                             "own=\"*\"/>"
                             "</policy></busconfig>\n";
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) return {};
    const bool started =
        bus.start({kDbusDaemon, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=3"}, address[1]);
    ::close(address[1]);
    std::string line;
    char c;
    while (started && ::read(address[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(address[0]);
    return started ? line : std::string();
}

}  // namespace exporttest
