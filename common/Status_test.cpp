/*
 * Checks what a caller can read from Status and StatusOr: code, message, errno, combined text and
 * the held value. The errno cases run through a table, and the StatusOr test uses a move-only type
 * as well as a failure.
 */
#include "common/Status.h"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Status, SuccessAndFailureCarryWhatTheCallerReads) {
    const Status success;
    EXPECT_TRUE(success.ok());
    EXPECT_EQ(success.text(), "ok");

    const Status failure(StatusCode::unavailable, "the compositor went away");
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(failure.code(), StatusCode::unavailable);
    EXPECT_EQ(failure.systemError(), 0);
    EXPECT_EQ(failure.text(), "the compositor went away");
    EXPECT_NE(failure, success);
}

TEST(Status, AnErrnoChoosesTheCodeAndAddsTheSystemsText) {
    struct Case {
        int error;
        StatusCode code;
    };
    // EIO has no entry of its own and takes the default, and 0 must still give a failure.
    for (const Case& c : {Case{EACCES, StatusCode::permissionDenied}, Case{ENOENT, StatusCode::notFound},
                          Case{ETIMEDOUT, StatusCode::timedOut}, Case{ENOSYS, StatusCode::unsupported},
                          Case{EIO, StatusCode::failed}, Case{0, StatusCode::failed}}) {
        const Status status = Status::fromErrno("couldn't open /dev/uinput", c.error);
        EXPECT_EQ(status.code(), c.code) << c.error;
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.systemError(), c.error);
    }
    EXPECT_EQ(Status::fromErrno("couldn't open /dev/uinput", EACCES).text(),
              "couldn't open /dev/uinput: Permission denied");
    // The overload without a number reads errno, so it is set just before the call.
    errno = ENOENT;
    EXPECT_EQ(Status::fromErrno("no such").code(), StatusCode::notFound);
}

TEST(StatusOr, HoldsAValueOrTheFailure) {
    StatusOr<std::unique_ptr<int>> value(std::make_unique<int>(7));
    ASSERT_TRUE(value.ok());
    EXPECT_TRUE(value.status().ok());
    // The first star reaches the unique_ptr inside the StatusOr, the second the int.
    EXPECT_EQ(**value, 7);
    // value() on an rvalue moves the pointer out; a unique_ptr could not be copied.
    std::unique_ptr<int> taken = std::move(value).value();
    EXPECT_EQ(*taken, 7);

    const StatusOr<int> failure(Status(StatusCode::notFound, "no display 4"));
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(failure.status().code(), StatusCode::notFound);
    EXPECT_EQ(failure.status().message(), "no display 4");
}

}  // namespace
}  // namespace common
