/*
 * Turns refusals of the rendezvous service into errors and back, and writes the standard log. Each
 * refusal error wraps one shared cause; AsServerError walks down the cause chain to the layer
 * directly above that cause and splits its text back into code and message.
 */
#include "roamwise/internal/peer/config.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace roamwise::peer {

namespace {

// The cause every refusal wraps, so that AsServerError can find it.
const Error& errServerRefusal() {
    static const Error e = Error::New("roamwise: server refusal");
    return e;
}

}  // namespace

Error ServerError::err() const { return Error::Wrap(text(), errServerRefusal()); }

std::optional<ServerError> AsServerError(const Error& err) {
    for (Error e = err; e; e = e.cause()) {
        if (e.cause() == errServerRefusal()) {
            // The first separator decides, so a message may itself contain one: "a: b: c" gives
            // code "a" and message "b: c".
            const std::string& t = e.text();
            const auto sep = t.find(": ");
            if (sep == std::string::npos) return ServerError{t, ""};
            return ServerError{t.substr(0, sep), t.substr(sep + 2)};
        }
    }
    return std::nullopt;
}

void StdLog(const std::string& line) {
    static std::mutex mu;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out = stamp + line;
    if (out.empty() || out.back() != '\n') out += '\n';
    std::lock_guard lock(mu);
    std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace roamwise::peer
