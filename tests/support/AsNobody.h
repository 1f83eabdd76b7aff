#pragma once
// Parts of a test that must run as a user who is not root (the tests run as
// root, whom no file mode keeps out): in a child process that has become
// "nobody" (65534:65534) for good. Without root the child cannot change user
// and the caller skips.
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace asnobody {

inline constexpr uid_t kUser = 65534;
inline constexpr gid_t kGroup = 65534;
inline constexpr int kCannotRun = 127;

// Empty when a child can become nobody here, else why not.
inline std::string unavailable() { return ::geteuid() == 0 ? std::string() : "the test needs root to become nobody"; }

inline bool becomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kGroup) == 0 && ::setuid(kUser) == 0 && ::geteuid() == kUser &&
           ::setuid(0) != 0;  // and cannot come back
}

inline int waitForChild(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` as nobody in a forked child (for code that starts no threads
// of its own). Its test failures are printed by the child; the exit status
// is 0 when it had none, 1 when it had, 2 when it could not become nobody.
inline int run(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!becomeNobody()) ::_exit(2);
        body();
        std::fflush(nullptr);
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    return waitForChild(child);
}

// Runs one test of this program (a DISABLED_ one, which runs only when asked
// for) as nobody in a fresh process, with `environment` added to its
// environment: for code with threads of its own, such as a window. The exit
// status is the program's (0 when the test passed), 2 when it could not become
// nobody, kCannotRun when nobody may not run the program (a build folder
// closed to other users).
inline int rerunTest(const std::string& testName, const std::vector<std::string>& environment) {
    char program[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) return -1;
    program[length] = '\0';
    std::vector<std::string> texts = {program, "--gtest_filter=" + testName, "--gtest_also_run_disabled_tests"};
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('=') + 1);
        bool replaced = false;
        for (const std::string& added : environment) replaced = replaced || added.rfind(name, 0) == 0;
        if (!replaced) variables.push_back(variable);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> argv, envp;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!becomeNobody()) ::_exit(2);
        ::execve(program, argv.data(), envp.data());
        ::_exit(kCannotRun);
    }
    return waitForChild(child);
}

}  // namespace asnobody
