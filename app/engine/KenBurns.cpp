#include "app/engine/KenBurns.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppEnvironment.h"
#include "app/engine/ImageAnalyzer.h"
#include "app/engine/StatusManager.h"
#include "platform/animation/BasicAnimation.h"
#include "platform/animation/KeyframeAnimation.h"
#include "platform/animation/MediaTimingFunction.h"
#include "platform/core/Bundle.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/Random.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/media/MutableAudioMix.h"
#include "platform/media/MutableComposition.h"
#include "platform/media/MutableVideoComposition.h"
#include "platform/media/VideoCompositionCoreAnimationTool.h"
#include "platform/media/VideoCompositionInstruction.h"
#include "platform/media/VideoCompositionLayerInstruction.h"

using platform::MediaTime;
using platform::MediaTimeRange;
using platform::MediaType;

namespace {

// The engine's messages are lines on standard output; a lock keeps lines from
// different export threads whole.
void printLine(const std::string& line) {
    static std::mutex mutex;  // guards standard output between the run's threads
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The shortest text that reads back as the same double, with ".0" on whole
// numbers ("1800.0"), as the face line has always shown them.
std::string describe(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Why a picture that could be read is left out all the same.
constexpr const char* kSlideNotMade = "its slide could not be made";

// A slide's length in whole seconds: the clip's length, and the length of its
// animation, so that the motion ends exactly on the clip's last frame.
MediaTime slideLength(double slideDuration) { return MediaTime::makeWithSeconds(slideDuration, 1); }

std::optional<std::string> resourcePath(const char* name, const char* type) {
    return platform::Bundle::main().pathForResource(name, type);
}

std::mutex gMusicMutex;  // guards gMusicTrackPaths
std::optional<std::vector<std::string>> gMusicTrackPaths;

std::vector<std::string> findMusicTrackPaths() {
    std::vector<std::string> paths;
    // "TrueLove" stands twice: it is drawn twice as often as each other song.
    for (const char* name :
         {"AtmosphericPianoBacking", "TrueLove", "HappyInstrumental", "HappyFootsteps", "TrueLove"}) {
        if (auto path = resourcePath(name, "mp3")) paths.push_back(*path);
    }
    return paths;
}

// Why a picture could not be loaded, in the words a user needs to mend it.
std::string unreadablePictureReason(const std::string& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) return "the file is missing";
    if (S_ISDIR(status.st_mode)) return "it is a folder, not a picture";
    const platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::string("the file cannot be read (") + std::strerror(errno) + ")";
    if (status.st_size == 0) return "the file is empty";
    return "the file is damaged or is not a picture";
}

// The bytes of the files among paths that exist, and how many exist.
std::pair<std::uintmax_t, std::size_t> sizesOfFiles(const std::vector<std::string>& paths) {
    std::uintmax_t bytes = 0;
    std::size_t count = 0;
    for (const std::string& path : paths) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec) continue;
        bytes += size;
        ++count;
    }
    return {bytes, count};
}

bool onSameFileSystem(const std::string& folder, const std::string& path) {
    struct stat a {
    }, b{};
    const std::string other = std::filesystem::path(path).parent_path().string();
    return ::stat(folder.c_str(), &a) == 0 && ::stat(other.empty() ? "." : other.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev;
}

// About how many bytes a movie whose clips take clipBytes needs free in a
// folder: the clips, when they are made on its file system, and the movie
// (about as large as its clips together), when it is written there.
std::uintmax_t spaceNeededIn(const std::string& folder, std::uintmax_t clipBytes,
                             const std::optional<std::string>& moviePath) {
    std::uintmax_t needed = 0;
    if (onSameFileSystem(folder, temporaryDirectoryPath() + "/clip")) needed += clipBytes;
    if (onSameFileSystem(folder, moviePath.value_or(temporaryDirectoryPath() + "/movie"))) needed += clipBytes;
    return needed;
}

// One more picture is done with. When the next one's clip is already under
// way (clips are made side by side), the progress page shows that one next.
void countProcessedImage(bool showNext) {
    platform::DispatchQueue::main().async([showNext] {
        StatusManager& status = StatusManager::shared();
        status.setImagesProcessed(status.imagesProcessed() + 1);
        if (showNext) status.updateProcessedImage();
    });
}

}  // namespace

struct KenBurns::Movie {
    std::vector<ImageFilePtr> images;     // this movie's images, in order
    std::vector<ImageFilePtr> remaining;  // the images of later movies
    bool splitForTv = false;
    std::optional<std::string> outputURL;
    Completion completion;

    // Held while the next image is taken and its clip prepared (load, faces,
    // layers, the export's start): images are prepared one at a time and in
    // order, so the random draws and the face lines follow the image order.
    std::mutex prepareMutex;

    using Ending = SlideClipOutcome::Ending;
    using Outcome = SlideClipOutcome;
    // Guards the fields below and, while clips run, slideClipsToMerge.
    std::mutex mutex;
    std::size_t next = 0;            // the first image whose clip is not begun
    std::vector<Outcome> outcomes;   // one per image
    std::size_t running = 0;         // clips begun whose outcome is not known yet
    std::size_t reported = 0;        // the first image whose outcome is not recorded
    bool ended = false;              // merged or abandoned: nothing more is recorded
    std::optional<Outcome> abandon;  // why the movie is given up, once known

    // How each begun clip was made: its picture, whether it shows it from the
    // start, and the picture it fades into at its end (none: to black). Kept
    // until the clip's outcome is recorded, so that a clip can be made again.
    struct Plan {
        std::shared_ptr<Slide> slide;
        bool fromStart = false;
        std::shared_ptr<Slide> next;
    };
    std::vector<Plan> plans;  // one per image
    // The last clip kept, held back until the clip after it is known: a clip
    // that failed after the kept one had faded into its picture means the
    // kept one is made again to fade into the next picture kept instead (or
    // to black at the end), so the neighbours of a left-out picture cross-fade
    // into each other and the movie keeps k * d - (k - 1) seconds.
    struct Kept {
        std::size_t index = 0;
        std::string path;
        std::shared_ptr<Slide> slide;
        bool fromStart = false;
        std::optional<std::size_t> fadesInto;
    };
    std::optional<Kept> kept;
    bool remaking = false;  // a clip is being made again; recording waits for it

    // Under prepareMutex: the one picture made ready ahead of its clip (the
    // one after the clip prepared last, drawn under that clip's last second;
    // loading more ahead while two clips are encoded raises the peak of
    // memory more than it saves time), the first image not looked at yet, the
    // images found unreadable on the way, with why, and whether a clip of this
    // movie has been begun (the clips after the first begin where the fade
    // into their picture ends).
    std::shared_ptr<Slide> upcoming;
    std::size_t lookedAt = 0;
    std::map<std::size_t, std::string> unreadable;
    bool clipBegun = false;
};

// One picture made ready for its slide: its layers, with the motion aimed
// once, taken as drawn (prefiltered) once, and shared by the picture's own
// clip and the fade that ends the clip before it.
struct KenBurns::Slide {
    std::size_t index = 0;
    platform::VideoCompositionCoreAnimationToolPtr tool;
};

// A clip to make again: the picture at index, shown from its start or not,
// fading into next (the picture at nextIndex) or to black. The kept clip held
// back is made again, or else the clip at index whose outcome is still to be
// recorded.
struct KenBurns::Remake {
    std::size_t index = 0;
    bool ofKept = false;
    std::shared_ptr<Slide> slide;
    bool fromStart = false;
    std::shared_ptr<Slide> next;
};

KenBurns::KenBurns()
    : randomUniform(platform::RandomUniform),
      faceRegionDetector([](const platform::Image& image) { return ImageAnalyzer().detectFaceRegion(image); }) {}

std::shared_ptr<KenBurns> KenBurns::create() { return std::shared_ptr<KenBurns>(new KenBurns()); }

const std::string& KenBurns::exportPresetName() {
    if (!_exportPresetName)
        _exportPresetName = std::string(videoFrameSize.height == 1080.0 ? platform::kAssetExportPreset1920x1080
                                                                        : platform::kAssetExportPreset1280x720);
    return *_exportPresetName;
}

// ------------------------------------------------------------------ the run

void KenBurns::generateSlideshow(std::vector<ImageFilePtr> imageFiles, const UserSettings& runSettings, bool splitForTv,
                                 std::optional<std::string> outputURL, Completion completion) {
    settings = runSettings;
    generateMovie(std::move(imageFiles), splitForTv, std::move(outputURL), std::move(completion));
}

void KenBurns::generateMovie(std::vector<ImageFilePtr> imageFiles, bool splitForTv,
                             std::optional<std::string> outputURL, Completion completion) {
    // A run that cannot begin ends at once, through its completion.
    auto failToBegin = [&](const std::string& why) {
        setFailure(FailureReason::Other, why);
        {
            std::lock_guard lock(_runMutex);
            _runFinished = true;
        }
        if (completion) completion(outputURL.value_or(std::string()), false);
    };
    const MediaTime length = slideLength(settings.slideDuration);
    if (!length.isValid() || length.seconds() < minimumSlideDuration) {
        printLine("ERROR: slide duration of " + describe(settings.slideDuration) +
                  " s is too short: a slide must last at least 2 s");
        failToBegin("a slide must last at least 2 s");
        return;
    }

    // This runs on a queue that only logs what is thrown: an exception here
    // (the song, the list of the movie's images) must end the run as failed,
    // or the window would wait for it for ever.
    std::shared_ptr<Movie> movie;
    try {
        movie = prepareMovie(std::move(imageFiles), splitForTv);
    } catch (const std::exception& error) {
        printLine(std::string("ERROR: the slideshow could not be started: ") + error.what());
        failToBegin(std::string("the slideshow could not be started: ") + error.what());
        return;
    }
    movie->outputURL = std::move(outputURL);
    movie->completion = std::move(completion);

    slideClipsToMerge.clear();
    makeSlideClips(movie);
}

std::shared_ptr<KenBurns::Movie> KenBurns::prepareMovie(std::vector<ImageFilePtr> imageFiles, bool splitForTv) {
    // The audio first: in TV mode the song's length decides how many images
    // this movie takes.
    if (settings.playMusic) {
        currentAudioAsset = randomMusicAsset();
    } else if (auto silence = resourcePath("dummy", "m4a")) {
        currentAudioAsset = platform::Asset::assetWithURL(*silence);
    }

    std::size_t count = imageFiles.size();
    if (splitForTv) {
        double wanted = 5;
        if (settings.playMusic) {
            const double songSeconds = currentAudioAsset ? currentAudioAsset->duration().seconds() : 0.0;
            wanted = std::ceil(songSeconds / settings.slideDuration);
        }
        // Every movie takes at least one image, or a silent or unreadable song
        // would make movies of nothing, forever.
        if (!(wanted >= 1)) wanted = 1;
        if (wanted < static_cast<double>(count)) count = static_cast<std::size_t>(wanted);
    }

    auto movie = std::make_shared<Movie>();
    movie->images.assign(imageFiles.begin(), imageFiles.begin() + static_cast<std::ptrdiff_t>(count));
    movie->outcomes.resize(count);
    movie->plans.resize(count);
    movie->remaining.assign(imageFiles.begin() + static_cast<std::ptrdiff_t>(count), imageFiles.end());
    movie->splitForTv = splitForTv;
    return movie;
}

void KenBurns::makeSlideClips(const std::shared_ptr<Movie>& movie) {
    // While one clip is encoded the next image is loaded, searched for faces
    // and prefiltered, and its clip is encoded beside the first: the encoder
    // never waits for a photo, and never runs dry between two clips. At most
    // kClipsAtOnce full images are held, however long the list is.
    // A loop, not a recursion: a long run of images that cannot be loaded
    // fails one after another on this thread without growing the stack.
    for (;;) {
        std::unique_lock prepare(movie->prepareMutex);
        std::size_t index;
        {
            std::lock_guard lock(movie->mutex);
            if (movie->ended || movie->abandon || movie->next >= movie->images.size() || movie->running >= kClipsAtOnce)
                break;
            if (cancelled()) {
                movie->abandon = Movie::Outcome{true, Movie::Ending::Abandon, std::string(), "the export was cancelled",
                                                FailureReason::Cancelled};
                break;
            }
            index = movie->next++;
            ++movie->running;
        }
        std::string reason;
        bool started = false;
        try {
            started = makeSlideClip(movie, index, reason);
        } catch (const std::exception& failure) {
            // Memory or threads running out while the picture is made ready or
            // its export starts: the picture is left out, as when its export fails.
            reason = std::string(kSlideNotMade) + ": " + failure.what();
        } catch (...) {
            reason = kSlideNotMade;
        }
        if (!started) {
            slideClipEnded(movie, index,
                           Movie::Outcome{true, Movie::Ending::LeftOut, std::string(), reason, FailureReason::None});
        }
    }
    reportSlideClips(movie);
}

void KenBurns::slideClipEnded(const std::shared_ptr<Movie>& movie, std::size_t index, SlideClipOutcome outcome) {
    std::lock_guard lock(movie->mutex);
    movie->outcomes[index] = std::move(outcome);
    --movie->running;
}

void KenBurns::reportSlideClips(const std::shared_ptr<Movie>& movie) {
    std::vector<std::string> unrecorded;  // clips made after the movie was given up
    std::optional<Remake> remake;
    {
        std::lock_guard lock(movie->mutex);
        if (movie->ended || movie->remaking) return;
        // Clips are recorded and counted in image order, whichever export ends
        // first; after the first that gives the movie up, none is.
        while (!movie->abandon && movie->reported < movie->outcomes.size() &&
               movie->outcomes[movie->reported].finished) {
            const std::size_t index = movie->reported;
            const Movie::Outcome& outcome = movie->outcomes[index];
            Movie::Plan& plan = movie->plans[index];
            if (outcome.ending == Movie::Ending::Made) {
                // A clip between the one kept last and this one failed after
                // the kept one had faded into its picture: the kept one is made
                // again to fade into this picture instead.
                if (movie->kept && movie->kept->fadesInto != index) {
                    remake = Remake{movie->kept->index, true, movie->kept->slide, movie->kept->fromStart, plan.slide};
                    break;
                }
                // Every clip begun before this one failed: it begins one second
                // in, where a fade into it would have ended, and is made again
                // to show its picture from the start.
                if (!movie->kept && !plan.fromStart) {
                    remake = Remake{index, false, plan.slide, true, plan.next};
                    break;
                }
            }
            ++movie->reported;
            // Every picture counts once it is done with, so the count reaches
            // the total and whoever waits for it (the TV queue) is not left waiting.
            countProcessedImage(movie->reported < movie->images.size());
            switch (outcome.ending) {
            case Movie::Ending::Made:
                if (movie->kept) recordSlideClip(movie->kept->path, true, std::string());
                movie->kept = Movie::Kept{index, outcome.path, plan.slide, plan.fromStart,
                                          plan.next ? std::optional(plan.next->index) : std::nullopt};
                break;
            case Movie::Ending::LeftOut:
                if (!outcome.reason.empty()) leaveOut(movie->images[index], outcome.reason);
                recordSlideClip(outcome.path, false, movie->images[index]->path());
                break;
            case Movie::Ending::Abandon:
                printLine("ERROR: clip generation failed at " + outcome.path);
                movie->abandon = outcome;
                break;
            }
            plan = Movie::Plan();
        }
        if (movie->abandon) {
            // The clip still being made is stopped; the movie ends when it has.
            if (movie->running > 0) {
                cancelExports();
                return;
            }
            for (std::size_t i = movie->reported; i < movie->outcomes.size(); ++i) {
                if (movie->outcomes[i].ending == Movie::Ending::Made) unrecorded.push_back(movie->outcomes[i].path);
            }
            if (movie->kept) unrecorded.push_back(movie->kept->path);
        } else if (!remake && (movie->reported < movie->images.size() || movie->running > 0)) {
            return;
        } else if (!remake && movie->kept && movie->kept->fadesInto) {
            // Every clip after the one kept last failed: it fades to black instead.
            remake = Remake{movie->kept->index, true, movie->kept->slide, movie->kept->fromStart, nullptr};
        }
        if (remake) {
            movie->remaking = true;
            ++movie->running;
        } else {
            if (movie->kept && !movie->abandon) recordSlideClip(movie->kept->path, true, std::string());
            movie->kept.reset();
            movie->ended = true;
        }
    }
    if (remake) return remakeSlideClip(movie, *remake);
    dropUpcomingSlide(movie);
    if (movie->abandon) {
        std::string folder;
        std::uintmax_t needed = 0;
        const FailureReason failure = movie->abandon->failure;
        if (failure == FailureReason::DiskFull || failure == FailureReason::FolderNotWritable) {
            folder = std::filesystem::path(movie->abandon->path).parent_path().string();
            // The clips made so far tell the size of the movie's clips.
            std::vector<std::string> made = slideClipsToMerge;
            made.insert(made.end(), unrecorded.begin(), unrecorded.end());
            const auto [bytes, count] = sizesOfFiles(made);
            if (failure == FailureReason::DiskFull && count > 0)
                needed = spaceNeededIn(folder, bytes / count * movie->images.size(), movie->outputURL);
        }
        for (const std::string& path : unrecorded) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        return abandonMovie(movie, failure, movie->abandon->reason, folder, needed);
    }
    printLine("Merge the generated slide clips");
    auto self = shared_from_this();
    try {
        mergeSlideClips(movie->outputURL, [self, movie](const std::string& path, bool success) {
            self->slideshowMovieFinished(movie, path, success);
        });
    } catch (const std::exception& failure) {
        // The merge could not be set up or started (memory or threads ran
        // out): the movie fails with why, instead of never being reported.
        abandonMovie(movie, FailureReason::Other, failure.what());
    }
}

void KenBurns::remakeSlideClip(const std::shared_ptr<Movie>& movie, const Remake& remake) {
    auto self = shared_from_this();
    std::string why = "no export could be made";
    try {
        if (startSlideClipExport(movie, *remake.slide, remake.next, remake.fromStart,
                                 [self, movie, remake](platform::ExportSession& ended) {
                                     self->endExport(ended);
                                     self->slideClipRemade(movie, remake, slideClipOutcome(ended));
                                 }))
            return;  // its completion carries on
    } catch (const std::exception& failure) {
        why = failure.what();
    }
    slideClipRemade(movie, remake,
                    SlideClipOutcome{true, SlideClipOutcome::Ending::LeftOut, std::string(), why, FailureReason::None});
}

void KenBurns::slideClipRemade(const std::shared_ptr<Movie>& movie, const Remake& remake, SlideClipOutcome outcome) {
    std::string unused;  // the clip made before, when the new one takes its place
    {
        std::lock_guard lock(movie->mutex);
        --movie->running;
        movie->remaking = false;
        std::string& path = remake.ofKept ? movie->kept->path : movie->outcomes[remake.index].path;
        switch (outcome.ending) {
        case SlideClipOutcome::Ending::Made:
            unused = std::exchange(path, outcome.path);
            break;
        case SlideClipOutcome::Ending::LeftOut:
            // The picture stays in the movie with its clip as first made.
            printLine("WARNING: the clip of " + movie->images[remake.index]->path() +
                      " could not be made again: " + outcome.reason);
            break;
        case SlideClipOutcome::Ending::Abandon:
            if (!movie->abandon) movie->abandon = outcome;
            break;
        }
        // Made again or not, it is not made again for the same cause.
        if (remake.ofKept)
            movie->kept->fadesInto = remake.next ? std::optional(remake.next->index) : std::nullopt;
        else
            movie->plans[remake.index].fromStart = true;
    }
    if (!unused.empty()) {
        std::error_code ignored;
        std::filesystem::remove(unused, ignored);
    }
    reportSlideClips(movie);
    makeSlideClips(movie);
}

std::shared_ptr<KenBurns::Slide> KenBurns::prepareSlide(const std::shared_ptr<Movie>& movie, std::size_t index,
                                                        std::string& reason) {
    const ImageFilePtr imageFile = movie->images[index];
    if (!imageFile) return nullptr;
    imageFile->loadFullImage();
    const platform::ImagePtr fullImage = imageFile->fullImage();
    if (!fullImage) {
        reason = unreadablePictureReason(imageFile->path());
        return nullptr;
    }
    auto parentLayer = platform::Layer::layer();
    parentLayer->setFrame(platform::RectF(0, 0, videoFrameSize.width, videoFrameSize.height));
    auto videoLayer = platform::Layer::layer();
    videoLayer->setFrame(parentLayer->frame());
    parentLayer->addSublayer(videoLayer);
    auto imageLayer = makeImageLayer(fullImage, slideLength(settings.slideDuration).seconds());
    videoLayer->addSublayer(imageLayer);
    auto slide = std::make_shared<Slide>();
    slide->index = index;
    slide->tool =
        platform::VideoCompositionCoreAnimationTool::videoCompositionCoreAnimationToolWithPostProcessingAsVideoLayer(
            videoLayer, parentLayer);
    try {
        slide->tool->snapshot();
    } catch (const std::exception&) {
        // Too large to prepare in the memory there is.
        slide.reset();
        reason = kSlideNotMade;
    }
    // The full picture is held only while it is made ready: the snapshot
    // holds what the clips draw.
    imageLayer->setContents(platform::Image());
    imageFile->setFullImage(nullptr);
    return slide;
}

void KenBurns::dropUpcomingSlide(const std::shared_ptr<Movie>& movie) {
    std::lock_guard prepare(movie->prepareMutex);
    movie->upcoming.reset();
}

void KenBurns::prepareUpcomingSlide(const std::shared_ptr<Movie>& movie) {
    while (!movie->upcoming && movie->lookedAt < movie->images.size()) {
        const std::size_t index = movie->lookedAt++;
        std::string why;
        movie->upcoming = prepareSlide(movie, index, why);
        if (!movie->upcoming) movie->unreadable[index] = why;
    }
}

bool KenBurns::makeSlideClip(const std::shared_ptr<Movie>& movie, std::size_t index, std::string& reason) {
    // The movie's first clip: nothing was looked at yet.
    if (movie->lookedAt <= index) prepareUpcomingSlide(movie);
    if (auto found = movie->unreadable.find(index); found != movie->unreadable.end()) {
        reason = found->second;
        return false;
    }
    if (!movie->upcoming || movie->upcoming->index != index) return false;
    const std::shared_ptr<Slide> slide = std::exchange(movie->upcoming, nullptr);
    const ImageFilePtr imageFile = movie->images[index];

    platform::DispatchQueue::main().async([] { StatusManager::shared().updateProcessedImage(); });

    // The next picture that can be read: its first second is drawn under this
    // clip's last, and its own clip begins after it.
    prepareUpcomingSlide(movie);
    const std::shared_ptr<Slide> next = movie->upcoming;

    // The movie's first clip shows its picture from the start; a later one
    // begins one second in, where the fade into its picture ended.
    const bool fromStart = !movie->clipBegun;
    {
        std::lock_guard lock(movie->mutex);
        movie->plans[index] = Movie::Plan{slide, fromStart, next};
    }
    auto self = shared_from_this();
    const platform::ExportSessionPtr session = startSlideClipExport(
        movie, *slide, next, fromStart,
        [self, movie, index](platform::ExportSession& ended) { self->slideClipExportCompleted(movie, index, ended); });
    if (!session) {
        imageFile->setFullImage(nullptr);
        reason = kSlideNotMade;
        return false;
    }
    movie->clipBegun = true;
    return true;
}

platform::ExportSessionPtr KenBurns::startSlideClipExport(const std::shared_ptr<Movie>& movie, const Slide& slide,
                                                          const std::shared_ptr<Slide>& next, bool fromStart,
                                                          std::function<void(platform::ExportSession&)> ended) {
    const MediaTime oneSecond = MediaTime::make(1, 1);
    const MediaTime begin = fromStart ? MediaTime::zero() : oneSecond;
    const MediaTime length = slideLength(settings.slideDuration) - begin;
    const MediaTime fadeStart = length - oneSecond;
    const double width = videoFrameSize.width, height = videoFrameSize.height;

    // The clip is drawn over a blank video of its length.
    auto composition = platform::MutableComposition::composition();
    const auto blankPath = resourcePath("dummy", "mp4");
    if (!blankPath) return nullptr;
    const auto blankTracks = platform::Asset::assetWithURL(*blankPath)->tracksWithMediaType(MediaType::Video);
    if (blankTracks.empty()) return nullptr;
    if (auto track = composition->addMutableTrackWithMediaType(MediaType::Video, platform::kInvalidPersistentTrackID)) {
        // A slide longer than the blank video takes it several times over.
        const MediaTime blankLength = blankTracks.front()->timeRange().duration;
        MediaTime at = MediaTime::zero();
        while (at < length && blankLength > MediaTime::zero()) {
            const MediaTime piece = platform::MediaTimeMinimum(length - at, blankLength);
            track->insertTimeRange(MediaTimeRange::make(MediaTime::zero(), piece), blankTracks.front(), at);
            at = at + piece;
        }
    }

    // The picture's own scene fades out over the clip's last second: over the
    // next picture's first, or to black at the end of the movie.
    std::vector<platform::VideoCompositionLayerScene> scenes;
    if (next) {
        platform::VideoCompositionLayerScene below;
        below.tool = next->tool;
        below.timeRange = MediaTimeRange::make(fadeStart, oneSecond);
        below.timeOffset = MediaTime::zero() - fadeStart;
        scenes.push_back(std::move(below));
    }
    platform::VideoCompositionLayerScene own;
    own.tool = slide.tool;
    own.timeRange = MediaTimeRange::make(MediaTime::zero(), length);
    own.timeOffset = begin;
    own.opacity.addRamp(1.0, 0.0, MediaTimeRange::make(fadeStart, oneSecond));
    scenes.push_back(std::move(own));

    auto instruction = platform::VideoCompositionInstruction::videoCompositionInstruction();
    instruction->setTimeRange(MediaTimeRange::make(MediaTime::zero(), length));
    auto videoComposition = platform::MutableVideoComposition::videoComposition();
    videoComposition->setRenderSize({width, height});
    videoComposition->setFrameDuration(MediaTime::make(1, 30));
    videoComposition->setInstructions({instruction});
    videoComposition->setLayerScenes(std::move(scenes));

    auto session = platform::ExportSession::initWithAsset(composition, exportPresetName());
    if (!session) return nullptr;
    session->setOutputURL(uniqueTemporaryFilePath("mp4"));
    session->setVideoComposition(videoComposition);
    session->setOutputFileType(platform::kFileTypeMPEG4);
    session->setShouldOptimizeForNetworkUse(true);
    // The clips encoded side by side share the cores.
    session->setEncoderThreadCount(
        static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / static_cast<unsigned>(kClipsAtOnce))));
    // The session keeps itself alive until its handler has returned.
    platform::ExportSession* running = session.get();
    beginExport(session);
    if (!session->exportAsynchronously([running, ended = std::move(ended)] { ended(*running); })) {
        endExport(*session);
        return nullptr;
    }
    return session;
}

void KenBurns::slideClipExportCompleted(const std::shared_ptr<Movie>& movie, std::size_t index,
                                        platform::ExportSession& session) {
    endExport(session);
    slideClipEnded(movie, index, slideClipOutcome(session));
    // Record what has ended before preparing the next image, which takes a while.
    reportSlideClips(movie);
    makeSlideClips(movie);
}

KenBurns::SlideClipOutcome KenBurns::slideClipOutcome(const platform::ExportSession& session) {
    const platform::ExportSessionStatus status = session.status();
    SlideClipOutcome outcome{true, SlideClipOutcome::Ending::Made, session.outputURL(), std::string(),
                             FailureReason::None};
    if (status == platform::ExportSessionStatus::Cancelled) {
        outcome.ending = SlideClipOutcome::Ending::Abandon;
        outcome.reason = "the export was cancelled";
        outcome.failure = FailureReason::Cancelled;
    } else if (status != platform::ExportSessionStatus::Completed && session.errorNumber() != 0) {
        // A clip that cannot be written (a full disk, a read-only temporary
        // folder) would be followed by the next one failing alike: the movie
        // fails instead of coming out shorter than the list.
        outcome.ending = SlideClipOutcome::Ending::Abandon;
        outcome.reason = session.error();
        outcome.failure = failureReasonForErrorNumber(session.errorNumber());
    } else if (status != platform::ExportSessionStatus::Completed) {
        outcome.ending = SlideClipOutcome::Ending::LeftOut;
        outcome.reason = std::string(kSlideNotMade) + ": " + session.error();
    }
    return outcome;
}

void KenBurns::recordSlideClip(const std::string& path, bool success, const std::string& picture) {
    if (success) {
        slideClipsToMerge.push_back(path);
        printLine("Generated a slide clip at " + path);
    } else if (path.empty()) {
        // No clip was begun (the picture could not be read): the line names the picture.
        printLine("ERROR: clip generation failed at " + picture);
    } else {
        printLine("ERROR: clip generation failed at " + path + " for " + picture);
    }
}

void KenBurns::slideshowMovieFinished(const std::shared_ptr<Movie>& movie, const std::string& path, bool success) {
    {
        std::lock_guard lock(_runMutex);
        _runFinished = !success || movie->remaining.empty();
    }
    if (!success) {
        printLine("ERROR: slideshow movie generation failed at " + path);
        if (movie->completion) movie->completion(path, false);
        return;
    }
    printLine("Generated a slideshow movie at " + path);
    if (movie->completion) movie->completion(path, true);
    if (!movie->remaining.empty())
        generateMovie(std::move(movie->remaining), movie->splitForTv, movie->outputURL, movie->completion);
}

// ------------------------------------------------------------------ the motion

platform::LayerPtr KenBurns::makeImageLayer(const platform::ImagePtr& image, double duration) {
    auto layer = platform::Layer::layer();
    const platform::Image picture = image ? *image : platform::Image();
    if (!picture.isEmpty()) layer->setContents(picture);
    layer->setFrame(platform::RectF(0, 0, videoFrameSize.width, videoFrameSize.height));
    layer->setContentsGravity(platform::kGravityResizeAspect);
    layer->addAnimation(makeKenBurnsAnimation(duration, *layer, picture), "KenBurns");
    return layer;
}

std::shared_ptr<platform::AnimationGroup> KenBurns::makeKenBurnsAnimation(double duration, platform::Layer& layer,
                                                                          const platform::Image& image) {
    const double width = videoFrameSize.width, height = videoFrameSize.height;
    platform::BezierPath path;
    path.moveTo({0, 0});
    float zoom = 1.0f;
    std::string_view timingName;

    std::optional<platform::RectF> faces;
    if (settings.zoomOnFaces && !image.isEmpty()) faces = faceRegionDetector(image);

    if (faces) {
        const double x = faces->origin.x, y = faces->origin.y, w = faces->size.width, h = faces->size.height;
        printLine("Detected face(s) at (" + describe(x) + ", " + describe(y) + ", " + describe(w) + ", " + describe(h) +
                  ")");
        const double ew = image.extentWidth(), eh = image.extentHeight();
        const double s = std::min(width / ew, height / eh);
        const double fx = x * s + (w * s) / 2 + (width - ew * s) / 2;
        const double fy = y * s + (h * s) / 2 + (height - eh * s) / 2;
        // Scale about the faces' centre; the frame itself stays where it was.
        layer.setPosition({fx, fy});
        layer.setAnchorPoint({fx / width, fy / height});
        // Fill the frame with the faces, but never beyond one picture pixel
        // per frame pixel.
        const float faceZoom = static_cast<float>(std::min(width / (w * s), height / (h * s)));
        const float pixelZoom = 1.0f / static_cast<float>(s);
        zoom = pixelZoom < faceZoom ? pixelZoom : faceZoom;
        timingName = platform::kMediaTimingFunctionEaseIn;
        path.lineTo({width / 2 - fx, height / 2 - fy});
    } else {
        const double shorter = height <= width ? height : width;
        const auto bound = static_cast<std::uint32_t>(0.3 * shorter);
        // Signed arithmetic: the sign is -1 or +1, never a wrapped unsigned value.
        const auto xMagnitude = static_cast<std::int64_t>(randomUniform(bound));
        const std::int64_t xSign = static_cast<std::int64_t>(randomUniform(2)) * 2 - 1;
        const auto yMagnitude = static_cast<std::int64_t>(randomUniform(bound));
        const std::int64_t ySign = static_cast<std::int64_t>(randomUniform(2)) * 2 - 1;
        path.lineTo({static_cast<double>(xSign * xMagnitude), static_cast<double>(ySign * yMagnitude)});
        const std::uint32_t r = randomUniform(2147483648u);
        zoom = static_cast<float>(r) * 0x1p-31f * 2.0f + 1.1f;
        timingName = platform::kMediaTimingFunctionLinear;
    }
    const auto timing = platform::MediaTimingFunction::functionWithName(timingName);

    auto position = platform::KeyframeAnimation::animationWithKeyPath("position");
    position->setPath(path);
    position->setBeginTime(platform::kAnimationBeginTimeAtZero);
    position->setDuration(duration);
    position->setAdditive(true);
    position->setRemovedOnCompletion(false);
    position->setFillMode(platform::FillMode::Forwards);

    auto scale = platform::BasicAnimation::animationWithKeyPath("transform");
    scale->setValueFunction(std::string(platform::kValueFunctionScale));
    scale->setFromValue({1.0, 1.0, 1.0});
    scale->setToValue({zoom, zoom, zoom});
    scale->setBeginTime(platform::kAnimationBeginTimeAtZero);
    scale->setDuration(duration);
    scale->setTimingFunction(timing);
    scale->setAdditive(true);
    scale->setRemovedOnCompletion(false);
    scale->setFillMode(platform::FillMode::Forwards);

    auto group = platform::AnimationGroup::animation();
    group->setAnimations({position, scale});
    group->setBeginTime(platform::kAnimationBeginTimeAtZero);
    group->setDuration(duration);
    group->setRemovedOnCompletion(false);
    group->setFillMode(platform::FillMode::Forwards);
    return group;
}

// ------------------------------------------------------------------ merge and music

std::vector<std::string> KenBurns::musicTrackPaths() {
    std::lock_guard lock(gMusicMutex);
    if (!gMusicTrackPaths) gMusicTrackPaths = findMusicTrackPaths();
    return *gMusicTrackPaths;
}

void KenBurns::reloadMusicTrackPathsForTesting() {
    std::lock_guard lock(gMusicMutex);
    gMusicTrackPaths = findMusicTrackPaths();
}

platform::AssetPtr KenBurns::randomMusicAsset() {
    const std::vector<std::string> paths = musicTrackPaths();
    if (paths.empty()) {
        // Music is on but none is bundled: the movie still gets its (silent) sound track.
        printLine("WARNING: no songs among the application's resources; the movie gets silence");
        if (auto silence = resourcePath("dummy", "m4a")) return platform::Asset::assetWithURL(*silence);
        return nullptr;
    }
    return platform::Asset::assetWithURL(paths[randomUniform(static_cast<std::uint32_t>(paths.size())) % paths.size()]);
}

void KenBurns::mergeSlideClips(std::optional<std::string> outputURL, Completion completion) {
    const double width = videoFrameSize.width, height = videoFrameSize.height;
    const MediaTime oneSecond = MediaTime::make(1, 1);
    auto composition = platform::MutableComposition::composition();
    std::vector<platform::VideoCompositionLayerInstructionPtr> layerInstructions;
    MediaTime t = MediaTime::zero();
    std::size_t clips = 0;

    for (const std::string& path : slideClipsToMerge) {
        auto asset = platform::Asset::assetWithURL(path);
        const auto videoTracks = asset->tracksWithMediaType(MediaType::Video);
        if (videoTracks.empty()) {
            printLine("ERROR: slide clip without video");
            continue;
        }
        auto track = composition->addMutableTrackWithMediaType(MediaType::Video, platform::kInvalidPersistentTrackID);
        const MediaTime duration = asset->duration();
        if (track) {
            const MediaTime available = platform::MediaTimeMinimum(duration, videoTracks.front()->timeRange().end());
            track->insertTimeRange(MediaTimeRange::make(MediaTime::zero(), available), videoTracks.front(), t);
        }
        // Each clip ends with its cross-fade into the next: the next one follows it.
        t = t + duration;
        if (!track) continue;
        layerInstructions.push_back(
            platform::VideoCompositionLayerInstruction::videoCompositionLayerInstructionWithAssetTrack(track));
        ++clips;
    }
    // The last second is the last clip's fade to black.
    const MediaTime lastFade = t - oneSecond;

    const std::string outputPath = outputURL ? *outputURL : uniqueTemporaryFilePath("mp4");
    auto giveUp = [&] {
        if (failureReason() == FailureReason::None) setFailure(FailureReason::Other, "the movie could not be made");
        deleteSlideClips();
        if (completion) completion(outputPath, false);
    };
    // A movie without a single picture is a failure, not an empty success:
    // of pictures that could not be read, or of slides that could not be made.
    if (clips == 0) {
        const std::vector<LeftOutImage> leftOut = leftOutImages();
        const auto slideFailed = std::find_if(leftOut.begin(), leftOut.end(), [](const LeftOutImage& image) {
            return image.reason.rfind(kSlideNotMade, 0) == 0;
        });
        if (slideFailed == leftOut.end()) {
            setFailure(FailureReason::NoReadablePicture, "no picture could be made into a slide");
        } else {
            const std::string why = slideFailed->reason.substr(std::strlen(kSlideNotMade));
            setFailure(FailureReason::Other, "no slide could be made" + why);
        }
        return giveUp();
    }

    // Songs one after another, each faded in and out, one second of silence
    // between them, until the movie is covered; or the silent track once.
    std::vector<platform::AudioMixInputParametersPtr> audioParameters;
    MediaTime at = MediaTime::zero();
    for (;;) {
        const platform::AssetPtr audio = currentAudioAsset;
        if (!audio) return giveUp();
        const MediaTime segment = platform::MediaTimeMinimum(audio->duration(), composition->duration() - at);
        auto track = composition->addMutableTrackWithMediaType(MediaType::Audio, platform::kInvalidPersistentTrackID);
        const auto audioTracks = audio->tracksWithMediaType(MediaType::Audio);
        if (track && !audioTracks.empty())
            track->insertTimeRange(MediaTimeRange::make(MediaTime::zero(), segment), audioTracks.front(), at);
        const bool music = settings.playMusic;
        if (music) {
            MediaTime fade = MediaTime::make(5, 1);
            if (2 * fade.seconds() > segment.seconds()) fade = MediaTime::makeWithSeconds(segment.seconds() / 2, 1);
            if (track) {
                auto parameters = platform::AudioMixInputParameters::audioMixInputParametersWithTrack(track);
                parameters->setVolumeRampFromStartVolume(0.0, 1.0, MediaTimeRange::make(at, fade));
                parameters->setVolumeRampFromStartVolume(1.0, 0.0, MediaTimeRange::make(at + segment - fade, fade));
                audioParameters.push_back(parameters);
            }
            currentAudioAsset = randomMusicAsset();
        }
        at = at + (audio->duration() + MediaTime::makeWithSeconds(1.0, 1));
        if (!music || !(at.seconds() < lastFade.seconds())) break;
    }

    auto instruction = platform::VideoCompositionInstruction::videoCompositionInstruction();
    instruction->setTimeRange(MediaTimeRange::make(MediaTime::zero(), composition->duration()));
    instruction->setLayerInstructions(layerInstructions);
    auto videoComposition = platform::MutableVideoComposition::videoComposition();
    videoComposition->setRenderSize({width, height});
    videoComposition->setFrameDuration(MediaTime::make(1, 30));
    videoComposition->setInstructions({instruction});

    auto session = platform::ExportSession::initWithAsset(composition, exportPresetName());
    if (!session) return giveUp();
    auto audioMix = platform::MutableAudioMix::audioMix();
    audioMix->setInputParameters(audioParameters);
    session->setOutputURL(outputPath);
    session->setVideoComposition(videoComposition);
    session->setAudioMix(audioMix);
    session->setOutputFileType(platform::kFileTypeMPEG4);
    session->setShouldOptimizeForNetworkUse(true);
    auto self = shared_from_this();
    platform::ExportSession* running = session.get();
    beginExport(session);
    // An export's merge is a phase of its own on the progress page, measured
    // by its frames; a TV movie's merge stays within the count of images.
    _mergeShowsProgress = outputURL.has_value();
    if (_mergeShowsProgress) {
        platform::DispatchQueue::main().async([] {
            StatusManager::shared().operation.set(mergeOperation);
            StatusManager::shared().progressPercent.set(0);
        });
        followMergeProgress(session);
    }
    if (!session->exportAsynchronously(
            [self, running, completion] { self->mergeExportCompleted(*running, completion); })) {
        endExport(*session);
        setFailure(FailureReason::Other, session->error());
        return giveUp();
    }
}

void KenBurns::followMergeProgress(std::weak_ptr<platform::ExportSession> weakSession) {
    platform::DispatchQueue::main().after(std::chrono::milliseconds(200), [weakSession] {
        const platform::ExportSessionPtr session = weakSession.lock();
        if (!session) return;
        const platform::ExportSessionStatus status = session->status();
        if (status != platform::ExportSessionStatus::Waiting && status != platform::ExportSessionStatus::Exporting &&
            status != platform::ExportSessionStatus::Unknown)
            return;
        StatusManager::shared().progressPercent.set(static_cast<long>(session->progress() * 100.0f));
        followMergeProgress(weakSession);
    });
}

void KenBurns::mergeExportCompleted(platform::ExportSession& session, const Completion& completion) {
    endExport(session);
    const std::string path = session.outputURL();
    const platform::ExportSessionStatus status = session.status();
    if (status == platform::ExportSessionStatus::Cancelled) {
        setFailure(FailureReason::Cancelled, "the export was cancelled");
    } else if (status != platform::ExportSessionStatus::Completed) {
        const FailureReason reason =
            session.errorNumber() != 0 ? failureReasonForErrorNumber(session.errorNumber()) : FailureReason::Other;
        const std::string folder = std::filesystem::path(path).parent_path().string();
        // The movie is about as large as its clips together.
        const std::uintmax_t needed = spaceNeededIn(folder, sizesOfFiles(slideClipsToMerge).first, path);
        setFailure(reason, session.error(), folder, needed);
    }
    deleteSlideClips();
    // The merge phase of an export ends full.
    if (status == platform::ExportSessionStatus::Completed && _mergeShowsProgress)
        platform::DispatchQueue::main().async([] { StatusManager::shared().progressPercent.set(100); });
    if (completion) completion(path, status == platform::ExportSessionStatus::Completed);
}

// ------------------------------------------------------------------ cancel and failures

void KenBurns::cancel() {
    {
        std::lock_guard lock(_runMutex);
        _cancelled = true;
    }
    cancelExports();
}

void KenBurns::cancelExports() {
    std::vector<platform::ExportSessionPtr> running;
    {
        std::lock_guard lock(_runMutex);
        running = _currentExports;
    }
    for (const auto& session : running) session->cancelExport();
}

bool KenBurns::cancelled() const {
    std::lock_guard lock(_runMutex);
    return _cancelled;
}

void KenBurns::beginExport(const platform::ExportSessionPtr& session) {
    bool cancelNow = false;
    {
        std::lock_guard lock(_runMutex);
        _currentExports.push_back(session);
        cancelNow = _cancelled;
    }
    // A cancel that came before the session was known: it ends at once.
    if (cancelNow) session->cancelExport();
}

void KenBurns::endExport(const platform::ExportSession& session) {
    std::lock_guard lock(_runMutex);
    std::erase_if(_currentExports,
                  [&](const platform::ExportSessionPtr& running) { return running.get() == &session; });
}

KenBurns::FailureReason KenBurns::failureReason() const {
    std::lock_guard lock(_runMutex);
    return _failureReason;
}

std::string KenBurns::failureDetail() const {
    std::lock_guard lock(_runMutex);
    return _failureDetail;
}

std::string KenBurns::failureFolder() const {
    std::lock_guard lock(_runMutex);
    return _failureFolder;
}

std::uintmax_t KenBurns::failureSpaceNeeded() const {
    std::lock_guard lock(_runMutex);
    return _failureSpaceNeeded;
}

bool KenBurns::runFinished() const {
    std::lock_guard lock(_runMutex);
    return _runFinished;
}

std::vector<KenBurns::LeftOutImage> KenBurns::leftOutImages() const {
    std::lock_guard lock(_runMutex);
    return _leftOut;
}

void KenBurns::setFailure(FailureReason reason, const std::string& detail, const std::string& folder,
                          std::uintmax_t spaceNeeded) {
    std::lock_guard lock(_runMutex);
    // A cancel stays the reason: what failed after it failed because of it.
    if (_cancelled) reason = FailureReason::Cancelled;
    _failureReason = reason;
    _failureDetail = detail;
    const bool written = reason == FailureReason::DiskFull || reason == FailureReason::FolderNotWritable;
    _failureFolder = written ? folder : std::string();
    _failureSpaceNeeded = reason == FailureReason::DiskFull ? spaceNeeded : 0;
}

void KenBurns::leaveOut(const ImageFilePtr& imageFile, std::string reason) {
    printLine("WARNING: left out " + imageFile->path() + ": " + reason);
    std::lock_guard lock(_runMutex);
    _leftOut.push_back({imageFile->path(), std::move(reason)});
}

KenBurns::FailureReason KenBurns::failureReasonForErrorNumber(int errorNumber) {
    switch (errorNumber) {
    case ENOSPC:
    case EDQUOT:
        return FailureReason::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
        return FailureReason::FolderNotWritable;
    default:
        return FailureReason::WriteFailed;
    }
}

void KenBurns::abandonMovie(const std::shared_ptr<Movie>& movie, FailureReason reason, const std::string& detail,
                            const std::string& folder, std::uintmax_t spaceNeeded) {
    setFailure(reason, detail, folder, spaceNeeded);
    deleteSlideClips();
    slideClipsToMerge.clear();
    slideshowMovieFinished(movie, movie->outputURL.value_or(std::string()), false);
}

void KenBurns::deleteSlideClips() {
    for (const std::string& path : slideClipsToMerge) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}
