#pragma once
// How the host posts a JSON document to a web service and reads back the
// HTTP status, the body and the server's Retry-After wish.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/Bytes.h"

namespace tolvane {

struct JSONPostReply {
    int status = 0;
    common::Bytes body;
    // Seconds, when the answer carried a usable Retry-After header.
    std::optional<double> retryAfter;

    struct ErrorFields {
        std::string code;     // the body's "error" string, else empty
        std::string message;  // the body's "message" string, else empty
    };
    ErrorFields errorFields() const;
};

// A post that got no HTTP answer (no connection, time-out, TLS failure).
struct JSONPostError {
    std::string description;
};

using JSONPostResult = std::variant<JSONPostReply, JSONPostError>;

class JSONPostTransport {
public:
    using Completion = std::function<void(JSONPostResult)>;
    virtual ~JSONPostTransport() = default;
    // Posts `json` to `url`; the completion is called exactly once.
    virtual void post(const std::string& url, common::Bytes json, Completion completion) = 0;
};

}  // namespace tolvane
