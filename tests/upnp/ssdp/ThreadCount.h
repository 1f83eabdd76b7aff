#pragma once
// The number of threads of this process, for tests that check that a stopped
// loop does not run on.
#include <cstddef>
#include <filesystem>

namespace threadcount {

inline std::size_t ThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace threadcount
