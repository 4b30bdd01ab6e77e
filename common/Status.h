#pragma once
// How a call reports a failure: a code for the program to branch on, a message
// written where the failure is understood, and the system's errno where there
// is one. `Status` is the outcome of a call without a value, `StatusOr<T>` of
// one with a value. Both must be looked at ([[nodiscard]]).
//
//     common::Status apply(const Change& change) {
//         if (::ioctl(fd, REQUEST, &arg) < 0) return common::Status::fromErrno("couldn't set the mode");
//         return {};
//     }

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace common {

enum class StatusCode {
    ok,
    failed,            // the operation failed for a reason only the message names
    invalidArgument,   // the caller asked for something that can never work
    notFound,          // what the call names does not exist
    permissionDenied,  // the system or a person refused
    unavailable,       // a service or device is not there now; trying later may work
    unsupported,       // this system or backend cannot do it
    cancelled,         // a person or the caller withdrew the request
    timedOut,          // no answer within the allowed time
};

// The code's name as written above ("permissionDenied").
const char* statusCodeName(StatusCode code);

class [[nodiscard]] Status {
public:
    // Success.
    Status() = default;
    Status(StatusCode code, std::string message, int systemError = 0)
        : code_(code), message_(std::move(message)), systemError_(systemError) {
        assert(code_ != StatusCode::ok);
    }

    // A failure from a system call: `message` says what was attempted; the code
    // follows the error number (EACCES → permissionDenied, ENOENT → notFound …).
    static Status fromErrno(std::string message, int error);
    static Status fromErrno(std::string message);  // reads errno

    // Failures of one code.
    static Status failed(std::string message) { return {StatusCode::failed, std::move(message)}; }
    static Status invalidArgument(std::string message) { return {StatusCode::invalidArgument, std::move(message)}; }
    static Status notFound(std::string message) { return {StatusCode::notFound, std::move(message)}; }
    static Status permissionDenied(std::string message) { return {StatusCode::permissionDenied, std::move(message)}; }
    static Status unavailable(std::string message) { return {StatusCode::unavailable, std::move(message)}; }
    static Status unsupported(std::string message) { return {StatusCode::unsupported, std::move(message)}; }
    static Status cancelled(std::string message) { return {StatusCode::cancelled, std::move(message)}; }
    static Status timedOut(std::string message) { return {StatusCode::timedOut, std::move(message)}; }

    bool ok() const { return code_ == StatusCode::ok; }
    StatusCode code() const { return code_; }
    const std::string& message() const { return message_; }
    // The errno that caused it, 0 when none did.
    int systemError() const { return systemError_; }

    // One line for logs and people: the message, and the system's own text for
    // the errno where there is one ("couldn't open /dev/uinput: Permission
    // denied"); "ok" for success.
    std::string text() const;

    // Marks a status as deliberately not looked at.
    void ignore() const {}

    bool operator==(const Status&) const = default;

private:
    StatusCode code_ = StatusCode::ok;
    std::string message_;
    int systemError_ = 0;
};

// A value, or the status that says why there is none.
template <typename T>
class [[nodiscard]] StatusOr {
public:
    StatusOr(T value) : state_(std::move(value)) {}
    // `status` must be a failure.
    StatusOr(Status status) : state_(std::move(status)) { assert(!std::get<Status>(state_).ok()); }

    bool ok() const { return std::holds_alternative<T>(state_); }
    // Success when a value is held.
    Status status() const { return ok() ? Status() : std::get<Status>(state_); }

    // The value; only when ok().
    T& value() & { return std::get<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    // The value, or `fallback` where a caller has no use for the reason.
    T valueOr(T fallback) && { return ok() ? std::get<T>(std::move(state_)) : std::move(fallback); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Status> state_;
};

}  // namespace common
