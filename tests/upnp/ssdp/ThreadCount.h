#pragma once
// The number of threads of this process, for tests that check that a stopped
// loop does not run on. With a name, only the threads of that name count, so
// that threads of others (a sanitizer's own, a pool started meanwhile) do not.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace threadcount {

inline std::size_t ThreadCount(std::string_view name = {}) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (name.empty()) {
            ++count;
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) ++count;
    }
    return count;
}

}  // namespace threadcount
