#pragma once
// The slideshow engine: one short clip per image in which the picture pans and
// zooms (aimed at the faces in it when there are any), then the clips joined
// with one-second cross-fades and music or silence under them.
//
// One object per run, always held by a shared pointer (create()): every
// asynchronous step keeps it alive. A run is a chain of steps, each started by
// the export that ended before it. The clips of a movie are prepared one after
// another, in image order, and two of them are encoded at once (the next
// photo is loaded while the one before is encoded); their outcomes are
// recorded in image order. Every frame of the movie is drawn and encoded once:
// a clip ends with the cross-fade into the next picture (drawn from both
// pictures in the same pass) and the clip after it begins where that fade
// ends, so the merge only lays the clips end to end, copying their pictures.
// A full picture is held only while it is made ready (loaded, searched for
// faces, prefiltered); the prefiltered picture serves its own clip and the
// fade before it. The merge starts when every clip of the movie has
// ended, and in TV mode the next movie only after this one has been reported.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/UserSettings.h"
#include "app/engine/ImageFile.h"
#include "platform/animation/AnimationGroup.h"
#include "platform/animation/Geometry.h"
#include "platform/animation/Layer.h"
#include "platform/imaging/Image.h"
#include "platform/media/Asset.h"
#include "platform/media/ExportSession.h"

class KenBurns : public std::enable_shared_from_this<KenBurns> {
public:
    // Called once for every movie the run ends: (path of the movie, success),
    // on the thread where that movie's export ended.
    using Completion = std::function<void(const std::string& path, bool success)>;

    // A slide shorter than this (after rounding to whole seconds) leaves no
    // picture between the one-second cross-fades on either side of it.
    static constexpr double minimumSlideDuration = 2.0;

    static std::shared_ptr<KenBurns> create();

    // Why a run ended without its movie.
    enum class FailureReason {
        None,
        Cancelled,
        NoReadablePicture,  // not one picture could be made into a slide
        DiskFull,           // a clip or the movie met ENOSPC or EDQUOT
        FolderNotWritable,  // EACCES, EPERM or EROFS
        WriteFailed,        // another error writing a clip or the movie (EIO, ...)
        Other,
    };
    // A picture the movie goes without, and why, in the user's words.
    struct LeftOutImage {
        std::string path;
        std::string reason;
    };
    // The operation the progress model names while the clips are joined.
    static constexpr const char* mergeOperation = "Joining the slides into the movie";

    // Render size of every clip and movie (the caller sets 1920 x 1080).
    platform::SizeF videoFrameSize{1920, 1080};
    // The preferences the run follows (slide length, music, aiming at
    // faces): the snapshot generateSlideshow was given. The engine reads no
    // settings store, so a change in Preferences applies to the next run.
    // The defaults until a run begins (tests of the motion or the merge
    // alone set what they need).
    UserSettings settings;
    // The audio the merge lays under the movie first.
    platform::AssetPtr currentAudioAsset;
    // The clips made so far for the movie under way, in image order.
    std::vector<std::string> slideClipsToMerge;

    // The uniform draw in [0, bound) behind the random motion and the song
    // choice (the system's secure source; tests script it).
    std::function<std::uint32_t(std::uint32_t bound)> randomUniform;
    // Finds the region covering the faces of a picture (ImageAnalyzer; tests
    // may give known regions).
    std::function<std::optional<platform::RectF>(const platform::Image&)> faceRegionDetector;

    // The export preset of every clip and movie of the run, fixed on first use.
    const std::string& exportPresetName();

    // Starts a run with the caller's snapshot of the settings (each slide
    // lasts runSettings.slideDuration seconds); returns once the first export
    // has been started (or the run has been refused). outputURL is the movie's
    // path for an export, none in TV mode, where the images are cut into a
    // series of movies in the temporary directory, each reported before the
    // next is begun.
    void generateSlideshow(std::vector<ImageFilePtr> imageFiles, const UserSettings& runSettings, bool splitForTv,
                           std::optional<std::string> outputURL, Completion completion);
    // Ends the run soon, from any thread: the export under way is cancelled,
    // no further clip is begun, the clips made so far are removed, and the
    // completion gets (path, false) with failureReason() Cancelled. A movie
    // already at the export's path stays as it was.
    void cancel();
    // Set before the completion is called with false; None otherwise.
    FailureReason failureReason() const;
    // What the failure was in detail (the system's error text).
    std::string failureDetail() const;
    // For a write that failed (DiskFull, FolderNotWritable): the folder of the
    // file that could not be written, the temporary folder (a clip, a TV
    // movie) or the movie's; empty otherwise.
    std::string failureFolder() const;
    // For DiskFull: about how many bytes the run needs free in that folder,
    // estimated from the clips made so far; 0 when not known.
    std::uintmax_t failureSpaceNeeded() const;
    // True from the report of the run's last movie on (the one movie of an
    // export, the last of a TV series, or the one that failed).
    bool runFinished() const;
    // The pictures left out of the run's movies so far, in image order.
    std::vector<LeftOutImage> leftOutImages() const;
    // The failure a write error (errno) of a clip or movie stands for.
    static FailureReason failureReasonForErrorNumber(int errorNumber);

    // The picture of one slide fitted into the frame, with its pan and zoom
    // over `duration` seconds attached under the key "KenBurns".
    platform::LayerPtr makeImageLayer(const platform::ImagePtr& image, double duration);
    // The pan and zoom; may move the layer's position and anchor point (to the
    // faces' centre, so the zoom closes in on them).
    std::shared_ptr<platform::AnimationGroup> makeKenBurnsAnimation(double duration, platform::Layer& layer,
                                                                    const platform::Image& image);

    // Joins slideClipsToMerge end to end into one movie at outputURL (a new
    // temporary file when none), with music or silence under it, and removes
    // the clips; the completion gets (path, success). The clips carry their
    // cross-fades: each but the last ends with the fade into the next, the
    // last with the fade to black.
    void mergeSlideClips(std::optional<std::string> outputURL, Completion completion);

    // The bundled songs, in a fixed order with one song listed twice so that it
    // is drawn more often; computed once per process.
    static std::vector<std::string> musicTrackPaths();
    // A song drawn at random from musicTrackPaths(); the silent track when the
    // list is empty; none when that is missing too.
    platform::AssetPtr randomMusicAsset();
    // Recomputes musicTrackPaths() from the bundle as it is now (tests point
    // the bundle at their own songs).
    static void reloadMusicTrackPathsForTesting();

private:
    KenBurns();

    struct Movie;
    struct Slide;
    // Loads the picture of one image, aims its motion and builds its layers;
    // null with the reason when the picture cannot be read.
    std::shared_ptr<Slide> prepareSlide(const std::shared_ptr<Movie>& movie, std::size_t index, std::string& reason);
    // Makes the first readable picture not looked at yet the upcoming one,
    // unless one is already made ready.
    void prepareUpcomingSlide(const std::shared_ptr<Movie>& movie);
    // Lets go of the picture made ready for a clip that will not be made.
    static void dropUpcomingSlide(const std::shared_ptr<Movie>& movie);
    // Clip exports under way at once: the next photo is prepared and encoded
    // while the one before is still in the encoder.
    static constexpr std::size_t kClipsAtOnce = 2;
    // The movie a run makes: its song, and the images it takes (in TV mode, as many as fill the song).
    std::shared_ptr<Movie> prepareMovie(std::vector<ImageFilePtr> imageFiles, bool splitForTv);
    // Begins the run's next movie with the images left (all of them at first).
    void generateMovie(std::vector<ImageFilePtr> imageFiles, bool splitForTv, std::optional<std::string> outputURL,
                       Completion completion);
    void makeSlideClips(const std::shared_ptr<Movie>& movie);
    // True when the clip's export was started; its completion carries on.
    // Otherwise reason says why the picture is left out.
    bool makeSlideClip(const std::shared_ptr<Movie>& movie, std::size_t index, std::string& reason);
    // Builds and starts the export of one picture's clip: from the picture's
    // start, or from one second in (where the fade into it ended), to the
    // fade into `next` (to black when none). Null when no export can be made.
    platform::ExportSessionPtr startSlideClipExport(const std::shared_ptr<Movie>& movie, const Slide& slide,
                                                    const std::shared_ptr<Slide>& next, bool fromStart,
                                                    std::function<void(platform::ExportSession&)> ended);
    void slideClipExportCompleted(const std::shared_ptr<Movie>& movie, std::size_t index,
                                  platform::ExportSession& session);

    // What became of one image's clip.
    struct SlideClipOutcome {
        enum class Ending { Made, LeftOut, Abandon };
        bool finished = false;
        Ending ending = Ending::LeftOut;
        std::string path;    // the clip (made, or the one that failed)
        std::string reason;  // why it was left out, or why the movie is given up
        FailureReason failure = FailureReason::None;
    };
    // What an ended clip export comes to.
    static SlideClipOutcome slideClipOutcome(const platform::ExportSession& session);
    // A clip made again so that it fades into the next picture kept, or to
    // black, or shows its picture from the start (see reportSlideClips).
    struct Remake;
    void remakeSlideClip(const std::shared_ptr<Movie>& movie, const Remake& remake);
    void slideClipRemade(const std::shared_ptr<Movie>& movie, const Remake& remake, SlideClipOutcome outcome);
    void slideClipEnded(const std::shared_ptr<Movie>& movie, std::size_t index, SlideClipOutcome outcome);
    // Records the clips that have ended, in image order, and then merges the
    // movie, or gives it up once every clip under way has stopped.
    void reportSlideClips(const std::shared_ptr<Movie>& movie);
    // A clip made (appended to the movie's clips) or one that failed, logged
    // with the picture it was made of.
    void recordSlideClip(const std::string& path, bool success, const std::string& picture);
    void slideshowMovieFinished(const std::shared_ptr<Movie>& movie, const std::string& path, bool success);
    void mergeExportCompleted(platform::ExportSession& session, const Completion& completion);
    void deleteSlideClips();

    // Ends the movie under way unmade: its clips go and the completion hears of it.
    void abandonMovie(const std::shared_ptr<Movie>& movie, FailureReason reason, const std::string& detail,
                      const std::string& folder = std::string(), std::uintmax_t spaceNeeded = 0);
    void leaveOut(const ImageFilePtr& imageFile, std::string reason);
    void setFailure(FailureReason reason, const std::string& detail, const std::string& folder = std::string(),
                    std::uintmax_t spaceNeeded = 0);
    // Makes the session the run's current export (cancel() reaches it there).
    void beginExport(const platform::ExportSessionPtr& session);
    void endExport(const platform::ExportSession& session);
    void cancelExports();
    bool cancelled() const;
    // Shows the merge's own progress while its session exports.
    static void followMergeProgress(std::weak_ptr<platform::ExportSession> session);

    std::optional<std::string> _exportPresetName;
    bool _mergeShowsProgress = false;  // the movie under way is an export's
    mutable std::mutex _runMutex;      // guards the fields below
    bool _cancelled = false;
    bool _runFinished = false;
    std::vector<platform::ExportSessionPtr> _currentExports;  // clips side by side, or the merge
    FailureReason _failureReason = FailureReason::None;
    std::string _failureDetail;
    std::string _failureFolder;
    std::uintmax_t _failureSpaceNeeded = 0;
    std::vector<LeftOutImage> _leftOut;
};
