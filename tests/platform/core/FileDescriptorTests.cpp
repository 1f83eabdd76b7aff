// The owned descriptor: closed exactly once whatever path it takes (moved,
// reset, released, closed on purpose), and never a descriptor it gave up.
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/core/FileDescriptor.h"

namespace {

bool isOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileDescriptor, ClosesOnceAlongEveryPath) {
    int raw = -1;
    {
        platform::FileDescriptor first(openNull());
        raw = first.get();
        ASSERT_TRUE(isOpen(raw));
        platform::FileDescriptor second(std::move(first));  // the move hands it over, closes nothing
        // The moved-from state is what is checked here.
        EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_TRUE(isOpen(raw));
        platform::FileDescriptor third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw)) << "closed when its last owner went";

    platform::FileDescriptor replaced(openNull());
    const int before = replaced.get();
    replaced.reset(openNull());  // opened before the old one is closed, so under another number
    EXPECT_FALSE(isOpen(before)) << "reset closes the one held before";
    EXPECT_TRUE(isOpen(replaced.get()));

    platform::FileDescriptor given(openNull());
    const int kept = given.release();
    given.reset();
    EXPECT_TRUE(isOpen(kept)) << "a released descriptor is the caller's";
    ::close(kept);

    platform::FileDescriptor closing(openNull());
    const int closed = closing.get();
    EXPECT_EQ(closing.close(), 0);
    EXPECT_FALSE(isOpen(closed));
    errno = 0;
    EXPECT_EQ(closing.close(), -1) << "a second close closes nothing";
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
