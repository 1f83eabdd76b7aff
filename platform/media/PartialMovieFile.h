#pragma once
// The file a movie is written into until it is whole (internal).
//
// Where the folder's file system allows it, the file has no name at all until
// the movie is complete: it is made unnamed in the target's folder
// (O_TMPFILE), written and reopened through /proc/self/fd, and linked under
// the target's name at the end, so a process killed while writing leaves
// nothing behind. Elsewhere it is the hidden ".<name>.partial.mp4" beside the
// target, held under an exclusive lock while it is written; files of that
// pattern that no process holds any more (their writer was killed) are
// removed when the next export into the folder begins.
#include <filesystem>
#include <string>

namespace platform::media {

class PartialMovieFile {
public:
    explicit PartialMovieFile(std::filesystem::path target);
    // Removes what was written unless complete() succeeded.
    ~PartialMovieFile();
    PartialMovieFile(const PartialMovieFile&) = delete;
    PartialMovieFile& operator=(const PartialMovieFile&) = delete;

    // The path the writer opens, and reopens to put the index in front. A
    // folder that cannot take the file shows when the writer opens it.
    const std::string& writePath() const { return _writePath; }
    // Gives the whole movie the target's name, replacing what was there; false
    // with a message and the POSIX error otherwise.
    bool complete(std::string& error, int& errorNumber);

    // Removes the files of the named pattern in the folder that no process
    // writes any more.
    static void removeAbandoned(const std::filesystem::path& folder);

private:
    std::filesystem::path _target;
    std::string _writePath;
    int _file = -1;  // the unnamed file, or the lock on the named one
    bool _unnamed = false;
    bool _completed = false;
};

}  // namespace platform::media
