/*
 * Turns errno values into Status failures and a Status into one line of text. The fromErrno
 * overloads use codeOfErrno to pick the code a program branches on, while the number itself stays
 * in the Status so that text() can later ask the system for its wording.
 */
#include "common/Status.h"

#include <cerrno>
#include <cstring>

namespace common {

const char* statusCodeName(StatusCode code) {
    switch (code) {
        case StatusCode::ok: return "ok";
        case StatusCode::failed: return "failed";
        case StatusCode::invalidArgument: return "invalidArgument";
        case StatusCode::notFound: return "notFound";
        case StatusCode::permissionDenied: return "permissionDenied";
        case StatusCode::unavailable: return "unavailable";
        case StatusCode::unsupported: return "unsupported";
        case StatusCode::cancelled: return "cancelled";
        case StatusCode::timedOut: return "timedOut";
    }
    // Reached by a value that is none of the enumerators; with no default above, a compiler can
    // warn when a new code lacks its name.
    return "failed";
}

namespace {

StatusCode codeOfErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM: return StatusCode::permissionDenied;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ESRCH: return StatusCode::notFound;
        case EINVAL:
        case ERANGE: return StatusCode::invalidArgument;
        case EAGAIN:
        case EBUSY:
        case ECONNREFUSED:
        case ECONNRESET:
        case EPIPE:
        case EHOSTUNREACH:
        case ENETUNREACH: return StatusCode::unavailable;
        case ENOSYS:
        case ENOTSUP:
        case EAFNOSUPPORT:
        case EPROTONOSUPPORT: return StatusCode::unsupported;
        case ECANCELED:
        case EINTR: return StatusCode::cancelled;
        case ETIMEDOUT: return StatusCode::timedOut;
        default: return StatusCode::failed;
    }
}

}  // namespace

Status Status::fromErrno(std::string message, int error) {
    // Error 0 still makes a failure: it becomes failed, as does an errno that codeOfErrno doesn't
    // list, such as EIO.
    return Status(error == 0 ? StatusCode::failed : codeOfErrno(error), std::move(message), error);
}

Status Status::fromErrno(std::string message) {
    // Copied first, since later library calls may overwrite errno.
    const int error = errno;
    return fromErrno(std::move(message), error);
}

std::string Status::text() const {
    if (ok()) return "ok";
    if (systemError_ == 0) return message_;
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    const char* system = ::strerror_r(systemError_, buffer, sizeof buffer);
    // An empty message gives the system's text alone, without a leading colon.
    return message_.empty() ? std::string(system) : message_ + ": " + system;
}

}  // namespace common
