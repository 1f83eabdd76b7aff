#pragma once
// An open file descriptor with one owner: moved, never copied, and closed
// exactly once, when its owner goes, is reset, or closes it on purpose (to
// learn close's result). -1 stands for none.
#include <cerrno>
#include <utility>

#include <unistd.h>

namespace platform {

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int descriptor) noexcept : _descriptor(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : _descriptor(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return _descriptor; }
    bool valid() const noexcept { return _descriptor >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; this object holds none after.
    int release() noexcept { return std::exchange(_descriptor, -1); }
    // Closes the descriptor held, if any, and holds this one instead.
    void reset(int descriptor = -1) noexcept {
        const int old = std::exchange(_descriptor, descriptor);
        if (old >= 0) ::close(old);
    }
    // Closes the descriptor now and reports how: 0, or -1 with errno set
    // (EBADF when none was held). It is closed, and not held, either way.
    int close() noexcept {
        const int old = release();
        if (old < 0) {
            errno = EBADF;
            return -1;
        }
        return ::close(old);
    }

private:
    int _descriptor = -1;
};

}  // namespace platform
