#pragma once
// The remote-access feature's failures: their texts are what the user sees
// when remote access fails. A ticket's answer carries one as a value; the key
// and the pins answer asStatus().

#include <string>

#include "common/Status.h"

namespace tolvane {

class RoamwiseError {
public:
    enum class Kind { secretStore, refused, busy, badKey, badPeerKey, unreachable };

    static RoamwiseError secretStore(std::string detail);
    static RoamwiseError refused(std::string code, std::string message);
    static RoamwiseError busy(double retryAfter, std::string message);
    static RoamwiseError badKey();
    static RoamwiseError badPeerKey();
    static RoamwiseError unreachable();

    Kind kind() const { return kind_; }
    // secretStore: the detail; refused: the code.
    const std::string& detail() const { return detail_; }
    const std::string& code() const { return detail_; }
    // refused and busy: the message as given (busy's may be empty).
    const std::string& message() const { return message_; }
    // busy: seconds to wait.
    double retryAfter() const { return retryAfter_; }

    std::string description() const;
    // A status whose message is the description: secretStore, busy and
    // unreachable `unavailable`, refused `permissionDenied`, badKey `failed`,
    // badPeerKey `invalidArgument`.
    common::Status asStatus() const;

    bool operator==(const RoamwiseError& other) const {
        return kind_ == other.kind_ && detail_ == other.detail_ && message_ == other.message_ &&
               retryAfter_ == other.retryAfter_;
    }

private:
    RoamwiseError(Kind kind, std::string detail, std::string message, double retryAfter);
    Kind kind_;
    std::string detail_;
    std::string message_;
    double retryAfter_ = 0;
};

}  // namespace tolvane
