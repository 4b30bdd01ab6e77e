#include "common/Descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/Files.h"

namespace common {
namespace {

// How many descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir && ::readdir(dir)) ++count;
    if (dir) ::closedir(dir);
    return count;
}

// A memory file's bytes travel with a message and read back through the
// receiver's own path to it; the receiver's copy is close-on-exec.
TEST(Descriptors, BytesAndDescriptorsArriveTogether) {
    auto ends = descriptors::channel();
    ASSERT_TRUE(ends.ok()) << ends.status().text();
    auto& [a, b] = *ends;
    auto file = descriptors::sealedBytes("authority", view("cookie bytes"));
    ASSERT_TRUE(file.ok()) << file.status().text();
    const int fds[] = {file->get(), STDERR_FILENO};
    ASSERT_TRUE(descriptors::send(a.get(), view("hello"), fds).ok());
    auto got = descriptors::receive(b.get(), 16, 2, 1000);
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(toString(got->bytes), "hello");
    ASSERT_EQ(got->fds.size(), 2u);
    EXPECT_EQ(::fcntl(got->fds[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(readTextFile(descriptors::selfPath(got->fds[0].get()), 100), "cookie bytes");
    // Opened twice, read twice from the start; sealed against writing.
    EXPECT_EQ(readTextFile(descriptors::selfPath(got->fds[0].get()), 100), "cookie bytes");
    EXPECT_LT(::write(got->fds[0].get(), "x", 1), 0);
}

// A message past the reader's limits is refused whole, and every
// descriptor that came with it is closed, none left open unseen.
TEST(Descriptors, OversizedMessagesAreRefusedAndTheirDescriptorsClosed) {
    auto ends = descriptors::channel();
    ASSERT_TRUE(ends.ok());
    auto& [a, b] = *ends;
    const std::size_t before = openDescriptors();
    const int three[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t fds;
    };
    const Case cases[] = {
        {"more descriptors than taken", "x", 3},
        {"one byte over", std::string(9, 'x'), 0},
        {"far over, with descriptors", std::string(4000, 'x'), 3},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(descriptors::send(a.get(), view(c.bytes), std::span<const int>(three, c.fds)).ok()) << c.name;
        const auto got = descriptors::receive(b.get(), 8, 2, 1000);
        EXPECT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(openDescriptors(), before) << c.name;
    }
    // The channel goes on: the next message is read as it is.
    ASSERT_TRUE(descriptors::send(a.get(), view("12345678")).ok());
    const auto next = descriptors::receive(b.get(), 8, 2, 1000);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(toString(next->bytes), "12345678");
    // What the sender cannot send at all.
    EXPECT_FALSE(descriptors::send(a.get(), {}).ok());
    EXPECT_FALSE(descriptors::send(a.get(), view(std::string(descriptors::maxMessageBytes + 1, 'x'))).ok());
}

TEST(Descriptors, SilenceAndAClosedPeer) {
    auto ends = descriptors::channel();
    ASSERT_TRUE(ends.ok());
    auto& [a, b] = *ends;
    EXPECT_EQ(descriptors::receive(b.get(), 8, 0, 10).status().code(), StatusCode::timedOut);
    a.reset();
    EXPECT_EQ(descriptors::receive(b.get(), 8, 0, 1000).status().code(), StatusCode::unavailable);
}

}  // namespace
}  // namespace common
