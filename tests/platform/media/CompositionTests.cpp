/*
 * Tests how a composition hands out track ids, how a composition track lays out, shifts and splits
 * its segments on insertion and refuses sources it cannot use, and what an asset opened from an
 * unreadable file reports. The helpers build whole-second times, a file-backed source track, and
 * an ordered check of a track's segments.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/media/Asset.h"
#include "platform/media/MutableComposition.h"

using namespace platform;

namespace {

MediaTime S(std::int64_t seconds) { return MediaTime::make(seconds, 1); }

// A source track spanning 0 to the given seconds, with id 1 unless told otherwise.
AssetTrackPtr fileTrack(MediaType type, std::int64_t seconds, int id = 1) {
    return std::make_shared<AssetTrack>(id, type, MediaTimeRange{S(0), S(seconds)}, SizeF{320, 180}, "/clip.mp4", 0);
}

// One expected segment in whole seconds; the source start is only checked when the segment is not
// empty.
struct Expected {
    std::int64_t targetStart, targetLength, sourceStart;
    bool empty;
};

// The size is asserted first so that a wrong count stops before indexing; the index streamed with
// each failure is 1-based, having been incremented already.
void expectSegments(const CompositionTrack& track, std::initializer_list<Expected> expected) {
    auto segments = track.segments();
    ASSERT_EQ(segments.size(), expected.size());
    std::size_t i = 0;
    for (const auto& e : expected) {
        const auto& s = segments[i++];
        EXPECT_EQ(s.targetRange.start, S(e.targetStart)) << i;
        EXPECT_EQ(s.targetRange.duration, S(e.targetLength)) << i;
        EXPECT_EQ(s.source == nullptr, e.empty) << i;
        if (!e.empty) {
            EXPECT_EQ(s.sourceRange.start, S(e.sourceStart)) << i;
        }
    }
}

}  // namespace

TEST(MutableComposition, TracksGetFreshIdsAndRefuseTakenOnes) {
    auto composition = MutableComposition::composition();
    auto first = composition->addMutableTrackWithMediaType(MediaType::Video, kInvalidPersistentTrackID);
    auto second = composition->addMutableTrackWithMediaType(MediaType::Audio, kInvalidPersistentTrackID);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->trackID(), second->trackID());
    EXPECT_EQ(composition->addMutableTrackWithMediaType(MediaType::Video, first->trackID()), nullptr);
    EXPECT_EQ(composition->tracksWithMediaType(MediaType::Audio).size(), 1u);
    EXPECT_EQ(composition->duration(), S(0));
}

TEST(CompositionTrack, InsertionsPlaceShiftAndSplitSegments) {
    auto composition = MutableComposition::composition();
    auto track = composition->addMutableTrackWithMediaType(MediaType::Video, 0);
    auto clip = fileTrack(MediaType::Video, 8);
    // Clips laid with one-second overlaps on their own tracks start after a gap.
    ASSERT_TRUE(track->insertTimeRange({S(0), S(8)}, clip, S(7)));
    // Inserting the 8 s clip at 7 s on an empty track leaves an empty segment over 0–7 s, so the
    // composition lasts 7 + 8 = 15 s.
    expectSegments(*track, {{0, 7, 0, true}, {7, 8, 0, false}});
    EXPECT_EQ(composition->duration(), S(15));
    // Inserting inside a segment splits it and moves the rest later.
    ASSERT_TRUE(track->insertTimeRange({S(2), S(3)}, clip, S(10)));
    // Source 2–5 s goes in at 10 s, three seconds into the clip's segment at 7 s, so the rest of
    // that segment (source 3–8 s) moves to 13–18 s.
    expectSegments(*track, {{0, 7, 0, true}, {7, 3, 0, false}, {10, 3, 2, false}, {13, 5, 3, false}});
    track->insertEmptyTimeRange({S(0), S(1)});
    // One empty second at the start moves everything later: 18 + 1 = 19.
    EXPECT_EQ(track->timeRange().end(), S(19));
}

TEST(CompositionTrack, RefusesWhatItCannotPlay) {
    auto track = MutableComposition::composition()->addMutableTrackWithMediaType(MediaType::Video, 0);
    struct Case {
        const char* what;
        MediaTimeRange range;
        AssetTrackPtr source;
    } cases[] = {
        {"no source", {S(0), S(1)}, nullptr},
        {"other media type", {S(0), S(1)}, fileTrack(MediaType::Audio, 8)},
        {"beyond the source", {S(5), S(4)}, fileTrack(MediaType::Video, 8)},
        {"invalid range", {MediaTime::invalid(), S(1)}, fileTrack(MediaType::Video, 8)},
        {"track without a file", {S(0), S(1)}, std::make_shared<CompositionTrack>(9, MediaType::Video)},
    };
    // Each refusal must also fill in the error; the check after the loop shows that a refusal adds
    // no segment.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(track->insertTimeRange(c.range, c.source, S(0), &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    EXPECT_TRUE(track->segments().empty());
}

TEST(Asset, UnreadableFileGivesAnEmptyAsset) {
    std::string path = ::testing::TempDir() + "/not-a-movie.mp4";
    std::ofstream(path) << "plain text, not a movie";
    // A file of plain text and a path that does not exist both still give an asset, with no tracks
    // and zero duration.
    for (const std::string& p : {path, std::string("/nonexistent/movie.mp4")}) {
        auto asset = Asset::assetWithURL(p);
        ASSERT_NE(asset, nullptr);
        EXPECT_FALSE(asset->isReadable());
        EXPECT_FALSE(asset->error().empty());
        EXPECT_TRUE(asset->tracks().empty());
        EXPECT_EQ(asset->duration(), MediaTime::zero());
    }
    std::remove(path.c_str());
}
