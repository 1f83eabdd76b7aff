#pragma once
// The file a movie is written into until it is whole (internal).
//
// Where the folder's file system allows it, the file has no name at all until
// the movie is complete: it is made unnamed in the target's folder
// (O_TMPFILE) and linked under the target's name at the end, so a process
// killed while writing leaves nothing behind. Elsewhere (FUSE mounts, network
// shares, a system without /proc) it gets a hidden name of its own, made with
// O_EXCL and locked (flock) before a byte is written:
//
//     .pellovani-partial-<16 hex digits>
//
// That prefix is this application's mark, and the one place it is spelled is
// PartialMovieFile.cpp. The name is unique to its run and does not depend on
// the target's, so it fits the folder's name limit however long the movie's
// name is. The writer reaches the file only through descriptor(), never by a
// name. A file with the mark that no process holds locked any more (its
// writer was killed) is removed when the next movie is written into its
// folder; a file of any other name is never touched, whatever it looks like.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/FileDescriptor.h"

namespace platform::media {

class PartialMovieFile {
public:
    // Makes the file; ready() says whether it could. Throws only when memory
    // runs out.
    explicit PartialMovieFile(std::filesystem::path target);
    // Removes what was written unless complete() succeeded.
    ~PartialMovieFile();
    PartialMovieFile(const PartialMovieFile&) = delete;
    PartialMovieFile& operator=(const PartialMovieFile&) = delete;

    // False when the folder cannot take the file; error() and errorNumber()
    // then say why ("cannot write <target>: ...", and the POSIX error).
    bool ready() const { return _file.valid(); }
    const std::string& error() const { return _error; }
    int errorNumber() const { return _errorNumber; }
    // Open for reading and writing; the writer writes, and reads back to put
    // the index in front, through it alone. Owned here.
    int descriptor() const { return _file.get(); }
    // Whether the file has no name (otherwise it has a hidden one of ours).
    bool unnamed() const { return _unnamed; }

    // Gives the whole movie the target's name, replacing what was there; false
    // with a message and the POSIX error otherwise.
    bool complete(std::string& error, int& errorNumber);

    // Whether a file name carries this application's partial-movie mark.
    static bool isPartialName(std::string_view name);
    // Removes the files with the mark in the folder that no process writes any
    // more; a folder that cannot be read is left alone.
    static void removeAbandoned(const std::filesystem::path& folder);

private:
    bool makeUnnamed();
    bool makeNamed();
    // The digits a name of ours takes in this folder (0: none fits).
    std::size_t uniqueDigits() const;
    void fail(int number);
    static void removeAbandonedIn(int folder);

    std::filesystem::path _target;
    std::string _targetName;           // the movie's name in its folder
    std::string _name;                 // the hidden name while written, if it has one
    platform::FileDescriptor _folder;  // the target's folder
    platform::FileDescriptor _file;    // the movie's file, locked while it is written
    bool _unnamed = false;
    bool _completed = false;
    std::string _error;
    int _errorNumber = 0;
};

}  // namespace platform::media
