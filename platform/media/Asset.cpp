/*
 * Opens a media file through the FFmpeg-based format input and turns each video and audio stream
 * with a positive duration into an AssetTrack. If the file cannot be opened, the asset keeps the
 * error text, stays unreadable and has no tracks. The asset's duration and its per-type track
 * lists are worked out afterwards from that stored track list.
 */
#include "platform/media/Asset.h"

#include "platform/media/FFmpegSupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace platform {

std::shared_ptr<Asset> Asset::assetWithURL(const std::string& path) {
    std::shared_ptr<Asset> asset(new Asset());
    asset->_path = path;
    media::FormatInput input;
    std::string error;
    if (!input.open(path, error)) {
        asset->_error = error;
        return asset;
    }
    AVFormatContext* format = input.get();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* stream = format->streams[i];
        AVMediaType kind = stream->codecpar->codec_type;
        if (kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_AUDIO) continue;
        // Cover art in a song file is a still picture, not a video track.
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        MediaTime duration = media::streamDuration(format, stream);
        // Streams with an unknown or non-positive duration are skipped, so every stored track
        // spans from zero to a positive end.
        if (!duration.isValid() || duration.value <= 0) continue;
        SizeF size;
        if (kind == AVMEDIA_TYPE_VIDEO) {
            size = {double(stream->codecpar->width), double(stream->codecpar->height)};
        }
        // The track id is the stream index plus one, so stream 0 becomes track 1 and no file track
        // takes id 0.
        asset->_tracks.push_back(std::make_shared<AssetTrack>(
            static_cast<std::int32_t>(i + 1), kind == AVMEDIA_TYPE_VIDEO ? MediaType::Video : MediaType::Audio,
            MediaTimeRange{MediaTime::zero(), duration}, size, path, static_cast<int>(i)));
    }
    asset->_readable = true;
    return asset;
}

MediaTime Asset::duration() const {
    // Starting from zero means an asset without tracks reports a zero duration.
    MediaTime longest = MediaTime::zero();
    for (const auto& track : tracks()) longest = MediaTimeMaximum(longest, track->timeRange().end());
    return longest;
}

std::vector<AssetTrackPtr> Asset::tracksWithMediaType(MediaType type) const {
    std::vector<AssetTrackPtr> result;
    for (const auto& track : tracks()) {
        if (track->mediaType() == type) result.push_back(track);
    }
    return result;
}

std::vector<AssetTrackPtr> Asset::tracks() const { return _tracks; }

}  // namespace platform
