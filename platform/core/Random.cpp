#include "platform/core/Random.h"

#include <cstdlib>
#include <mutex>

#include <openssl/rand.h>

#include "platform/core/Log.h"

namespace platform {
namespace {

std::mutex gSourceMutex;  // guards gScriptedSource
std::function<std::uint32_t()> gScriptedSource;

std::uint32_t systemDraw() {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        // Without a working system generator nothing we derive from it can be trusted.
        Log("FATAL: the secure random generator failed");
        std::abort();
    }
    return value;
}

}  // namespace

std::uint32_t RandomUInt32() {
    std::function<std::uint32_t()> source;
    {
        std::lock_guard lock(gSourceMutex);
        source = gScriptedSource;
    }
    return source ? source() : systemDraw();
}

std::uint32_t RandomUniform(std::uint32_t upperBound) {
    if (upperBound < 2) return 0;
    // Reject draws from the incomplete last block so every result is equally likely.
    std::uint32_t threshold = static_cast<std::uint32_t>(-upperBound) % upperBound;
    for (;;) {
        std::uint32_t draw = RandomUInt32();
        if (draw >= threshold) return draw % upperBound;
    }
}

double RandomDouble() { return static_cast<double>(RandomUInt32()) / 4294967296.0; }

void SetRandomSourceForTesting(std::function<std::uint32_t()> source) {
    std::lock_guard lock(gSourceMutex);
    gScriptedSource = std::move(source);
}

}  // namespace platform
