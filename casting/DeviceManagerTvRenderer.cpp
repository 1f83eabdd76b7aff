/*
 * Adapts the casting manager to the TvRenderer interface that the movie queue uses. Each call
 * forwards to the DeviceManager given at construction and translates its result enums into
 * TvRenderer's. The renderer's GetPositionInfo answer is reduced to a parsed time and an
 * other-medium flag. State observers are registered directly on the manager's state observable, so
 * the token handed back is that observable's own.
 */
#include "casting/DeviceManagerTvRenderer.h"

#include <filesystem>
#include <utility>

namespace casting {

std::uint64_t DeviceManagerTvRenderer::observeState(std::function<void(std::int32_t)> changed) {
    return mManager->state().addObserver([changed = std::move(changed)](const std::int32_t& state) { changed(state); });
}

void DeviceManagerTvRenderer::removeStateObserver(std::uint64_t token) { mManager->state().removeObserver(token); }

TvRenderer::Sent DeviceManagerTvRenderer::playVideoAtURL(const std::string& moviePath) {
    using Result = DeviceManager::PlayResult;
    switch (mManager->playVideoAtURL(moviePath)) {
    case Result::Sent:
        return Sent::Ok;
    case Result::NoServer:
        return Sent::NoServer;
    case Result::NoRenderer:
        return Sent::NoRenderer;
    case Result::Unanswered:
        return Sent::Unanswered;
    case Result::Refused:
        return Sent::Refused;
    case Result::Unreachable:
        return Sent::Unreachable;
    }
    // Reached only for a value outside the enum, which is then reported as a refusal.
    return Sent::Refused;
}

TvRenderer::Status DeviceManagerTvRenderer::transportStatus() {
    const auto status = mManager->currentTransportStatus();
    return {status.reply, status.state, status.errorOccurred};
}

TvRenderer::Position DeviceManagerTvRenderer::position(const std::string& moviePath) {
    const auto info = mManager->currentPosition();
    Position position{info.reply};
    // Without an answer there is no time or URI to read, so time stays unset and otherMedium stays
    // false.
    if (position.reply != Reply::Answered) return position;
    position.time = parseRelTime(info.relTime);
    // The URL as we sent it; a renderer may give it back with another host
    // name or other escaping, so the movie's name decides.
    if (!info.trackURI.empty()) {
        // The text after the last '/'; a string without '/' gives the whole string, since npos
        // plus one wraps to zero.
        const auto segment = [](const std::string& url) { return url.substr(url.rfind('/') + 1); };
        const auto ours = mManager->httpURLForFile(moviePath);
        const std::string theirs = segment(info.trackURI);
        position.otherMedium =
            theirs != std::filesystem::path(moviePath).filename().string() && (!ours || theirs != segment(*ours));
    }
    return position;
}

TvRenderer::Reply DeviceManagerTvRenderer::stop() { return mManager->stopPlayback(); }

std::uint64_t DeviceManagerTvRenderer::bytesServed(const std::string& moviePath) {
    return mManager->bytesServed(moviePath);
}

std::optional<std::chrono::milliseconds> DeviceManagerTvRenderer::parseRelTime(const std::string& text) {
    // H+:MM:SS with an optional fraction, either ".F+" or ".F0/F1".
    unsigned long long hours = 0, minutes = 0, seconds = 0;
    std::size_t at = 0;
    // Reads at most maxDigits digits starting at `at`, advancing it; true when at least one digit
    // was read.
    const auto number = [&](unsigned long long& value, std::size_t maxDigits) {
        const std::size_t from = at;
        while (at < text.size() && at - from < maxDigits && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        return at > from;
    };
    // Hours take one to six digits; minutes and seconds take one or two digits each, and neither
    // may exceed 59.
    if (!number(hours, 6) || at >= text.size() || text[at++] != ':') return std::nullopt;
    if (!number(minutes, 2) || minutes > 59 || at >= text.size() || text[at++] != ':') return std::nullopt;
    if (!number(seconds, 2) || seconds > 59) return std::nullopt;
    unsigned long long millis = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t from = at;
        unsigned long long fraction = 0;
        if (!number(fraction, 9)) return std::nullopt;
        unsigned long long denominator = 0;
        if (at < text.size() && text[at] == '/') {
            ++at;
            if (!number(denominator, 9) || denominator == 0 || fraction >= denominator) return std::nullopt;
        } else {
            denominator = 1;
            // Without a slash the fraction is decimal, scaled by ten to its digit count: ".5" is
            // 5/10 and ".250" is 250/1000.
            for (std::size_t digits = at - from; digits > 0; --digits) denominator *= 10;
        }
        // Truncated to whole milliseconds: "1:02:03.5" gives 3723 s * 1000 + 500 = 3723500 ms, and
        // "0:00:01.1/3" gives 1000 + 333.
        millis = fraction * 1000 / denominator;
    }
    // Any trailing text makes the whole string invalid.
    if (at != text.size()) return std::nullopt;
    return std::chrono::milliseconds((hours * 3600 + minutes * 60 + seconds) * 1000 + millis);
}

}  // namespace casting
