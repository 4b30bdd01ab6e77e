#pragma once
// How the app talks to the maker's web services: it POSTs a JSON document to
// a URL and reads back the status, the body and the server's Retry-After
// wish. `CurlJSONPostTransport` does it over libcurl; `PacedTransport` puts a
// `RetryAfterGate` in front of any transport, so that an endpoint that
// answered 429 or 503 with a wait is answered locally with the remembered
// reply until the wait is over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/Bytes.h"

namespace tolvane {

struct JSONPostReply {
    int status = 0;
    common::Bytes body;
    // Seconds; present only when the answer had a usable Retry-After header.
    std::optional<double> retryAfter;

    struct ErrorFields {
        std::string code;     // the body's "error" string, else empty
        std::string message;  // the body's "message" string, else empty
        bool operator==(const ErrorFields&) const = default;
    };
    // Empty texts when the body is not a JSON object or a member is missing
    // or not a string.
    ErrorFields errorFields() const;
    bool operator==(const JSONPostReply&) const = default;
};

// A failure to get an HTTP answer at all.
struct JSONPostError {
    enum class Kind { cannotConnect, timedOut, secureConnectionFailed, badServerResponse, badURL, other };
    std::string description;
    Kind kind = Kind::other;
};

using JSONPostResult = std::variant<JSONPostReply, JSONPostError>;

class JSONPostTransport {
public:
    using Completion = std::function<void(JSONPostResult)>;
    virtual ~JSONPostTransport() = default;
    // Posts `json` to `url`; `completion` is called exactly once.
    virtual void post(const std::string& url, common::Bytes json, Completion completion) = 0;
};

// The transport over libcurl. Each post runs on the global pool; the
// completion is called there, never on the caller's thread. Every HTTP
// status is a reply. Only http and https are spoken, redirects are not
// followed, TLS peers are verified, and an answer body over 4 MiB is a
// bad server response.
class CurlJSONPostTransport final : public JSONPostTransport {
public:
    static constexpr std::size_t maxBody = 4 * 1024 * 1024;
    // `timeout`: seconds without progress (and to connect); a whole request
    // may take twice that.
    explicit CurlJSONPostTransport(double timeout);
    void post(const std::string& url, common::Bytes json, Completion completion) override;

private:
    double timeout_;
};

namespace RetryAfter {
inline constexpr double cap = 86400;
inline constexpr double defaultTooMany = 60;
// A Retry-After value as seconds in [0, cap]: a decimal integer (optionally
// signed) or an IMF-fixdate; nothing for anything else.
std::optional<double> seconds(const std::optional<std::string>& header, std::chrono::system_clock::time_point now);
// How long a reply asks the client to wait (429 and 503 only).
std::optional<double> wait(const JSONPostReply& reply);
}  // namespace RetryAfter

class RetryAfterGate {
public:
    using Time = std::chrono::system_clock::time_point;

    // One per engine (its EngineContext), shared by the transports it paces.
    RetryAfterGate() = default;

    // The held reply for the URL's endpoint with the remaining wait in
    // `retryAfter`; an expired hold is removed.
    std::optional<JSONPostReply> heldReply(const std::string& url, Time now);
    // Starts a hold for a 429 (its wait, or 60 s) or a 503 with a wait.
    void record(const JSONPostReply& reply, const std::string& url, Time now);
    std::optional<double> wait(const std::string& url, Time now);

    // "host:port/path": the host in lower case, the port 0 when not named.
    static std::string endpoint(const std::string& url);

private:
    std::mutex mutex_;
    std::map<std::string, std::pair<Time, JSONPostReply>> held_;
};

class PacedTransport final : public JSONPostTransport {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;
    PacedTransport(std::shared_ptr<JSONPostTransport> inner, RetryAfterGate& gate, Now now = nullptr);
    // A held endpoint is answered at once on the caller's thread.
    void post(const std::string& url, common::Bytes json, Completion completion) override;

private:
    std::shared_ptr<JSONPostTransport> inner_;
    RetryAfterGate& gate_;
    Now now_;
};

}  // namespace tolvane
