#include <cstdlib>
// The application executable as a user starts it: it ends cleanly on SIGINT
// and SIGTERM, emptying and removing its temporary directory, and a second
// launch hands over to the running one.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ApplicationProcess : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "appprocess-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        for (pid_t pid : started) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        fs::remove_all(folder);
    }

    static bool canIsolateNetwork() { return std::system("/usr/bin/unshare --net true >/dev/null 2>&1") == 0; }

    pid_t launch(const std::string& output) {
        std::vector<std::string> environment = {
            "TMPDIR=" + folder, "QT_QPA_PLATFORM=offscreen", "PELLOVANI_SETTINGS_FILE=" + folder + "/settings.json",
            "HOME=" + folder,   "XDG_RUNTIME_DIR=" + folder, "DISPLAY=:test"};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // The application looks for TVs as it starts; in a network namespace of
        // its own (loopback only) none of that reaches the machine's network.
        // unshare execs the application, so the process id is the application's.
        std::string executable = "/usr/bin/unshare";
        std::string isolate = "--net";
        std::string application = PELLOVANI_BINARY_DIR "/app/ui/pellovani";
        std::vector<char*> argv = {executable.data(), isolate.data(), application.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        int result = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(result, 0);
        started.push_back(pid);
        return pid;
    }

    // The instance socket appears once the application has set itself up.
    bool waitUntilRunning(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.is_socket()) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Exit status, or -1 when the process did not end in time.
    int waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string folder;
    std::vector<pid_t> started;
};

TEST_P(ApplicationProcess, EndsCleanlyOnTheSignalAndLeavesNoTemporaryDirectory) {
    if (!canIsolateNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    std::string output = folder + "/stdout";
    // The temporary folder of a run killed before its clean-up (its process
    // id is above any the kernel hands out): the start removes it.
    const std::string stale = folder + "/pellovani-99999998-k1lled";
    fs::create_directories(stale + "/Import");
    std::ofstream(stale + "/1234.mp4") << "a clip";
    pid_t application = launch(output);
    ASSERT_TRUE(waitUntilRunning(20s)) << read(output + ".err");
    for (int i = 0; i < 100 && fs::exists(stale); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(stale)) << "a stale temporary folder stays";

    // A second launch asks the first to show its window, and ends.
    pid_t second = launch(output + ".second");
    EXPECT_EQ(waitForExit(second, 20s), 0);

    ASSERT_EQ(kill(application, GetParam()), 0);
    EXPECT_EQ(waitForExit(application, 20s), 0) << read(output + ".err");

    std::string printed = read(output);
    EXPECT_EQ(printed.rfind("Temporary directory: " + folder + "/pellovani-", 0), 0u) << printed;
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_NE(entry.path().filename().string().rfind("pellovani-", 0), 0u) << entry.path() << " left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ApplicationProcess, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

}  // namespace
