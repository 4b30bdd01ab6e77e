#pragma once
// Error values with the semantics the agent's packages rely on: an empty
// Error means success; sentinel errors compare by identity (like a package
// level error variable), wrapped errors keep their cause for Is().

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace roamwise::gocompat {

class Error {
public:
    Error() = default;  // no error

    // A new, distinct error with this text.
    static Error New(std::string text) { return Error(std::make_shared<const State>(State{std::move(text), {}})); }
    // An error with its own text that wraps `cause` (Is() sees through it).
    static Error Wrap(std::string text, const Error& cause) {
        return Error(std::make_shared<const State>(State{std::move(text), cause.state_}));
    }

    explicit operator bool() const { return state_ != nullptr; }
    // The error's text; empty for no error.
    const std::string& text() const {
        static const std::string none;
        return state_ ? state_->text : none;
    }
    // The wrapped error; none when nothing is wrapped.
    Error cause() const { return state_ ? Error(state_->cause) : Error(); }
    // True when this error or one it wraps is `target` (identity, not text).
    bool Is(const Error& target) const {
        if (!target.state_) return !state_;
        for (const State* s = state_.get(); s; s = s->cause.get())
            if (s == target.state_.get()) return true;
        return false;
    }
    // Identity, as for error variables.
    friend bool operator==(const Error& a, const Error& b) { return a.state_ == b.state_; }

private:
    struct State {
        std::string text;
        std::shared_ptr<const State> cause;
    };
    explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
    std::shared_ptr<const State> state_;
};

// Prints the error's text, or <nil>.
std::ostream& operator<<(std::ostream& os, const Error& e);

// A value together with an error, as the agent's operations return them.
// On error `value` holds whatever the operation managed to produce (often
// the zero value).
template <class T>
struct Result {
    T value{};
    Error err;

    Result() = default;
    Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
    Result(Error e) : err(std::move(e)) {}  // NOLINT
    Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

    bool ok() const { return !err; }
};

}  // namespace roamwise::gocompat
