/*
 * Builds remote-access failures and turns them into user text or a common::Status. Named factories
 * fill one shared set of fields, leaving unused ones empty or zero; description() picks the
 * wording by kind, and asStatus() wraps that same wording in a status code.
 */
#include "HostCore/Roamwise/RoamwiseError.h"

namespace tolvane {

RoamwiseError::RoamwiseError(Kind kind, std::string detail, std::string message, double retryAfter)
    : kind_(kind), detail_(std::move(detail)), message_(std::move(message)), retryAfter_(retryAfter) {}

// The braced returns in these factories call the private constructor implicitly, so marking it
// explicit would stop them compiling.
RoamwiseError RoamwiseError::secretStore(std::string detail) { return {Kind::secretStore, std::move(detail), {}, 0}; }
// The code travels in detail_, the field that both detail() and code() read.
RoamwiseError RoamwiseError::refused(std::string code, std::string message) {
    return {Kind::refused, std::move(code), std::move(message), 0};
}
RoamwiseError RoamwiseError::busy(double retryAfter, std::string message) {
    return {Kind::busy, {}, std::move(message), retryAfter};
}
RoamwiseError RoamwiseError::badKey() { return {Kind::badKey, {}, {}, 0}; }
RoamwiseError RoamwiseError::badPeerKey() { return {Kind::badPeerKey, {}, {}, 0}; }
RoamwiseError RoamwiseError::unreachable() { return {Kind::unreachable, {}, {}, 0}; }

std::string RoamwiseError::description() const {
    switch (kind_) {
        case Kind::secretStore:
            return "The Roamwise key couldn't be kept in the secret store: " + detail_;
        case Kind::refused:
            return message_;
        case Kind::busy:
            // busy(30, "") yields the stock sentence; the 30 seconds stay in retryAfter() and
            // don't appear in the text.
            return message_.empty() ? "The Korvel server is busy. Korvel will try again later." : message_;
        case Kind::badKey:
            return "The Roamwise key in the secret store is damaged.";
        case Kind::badPeerKey:
            return "That isn't an Roamwise key.";
        case Kind::unreachable:
            return "Korvel couldn't reach its server. Check the internet connection.";
    }
    // Reached only if kind_ matches no case above.
    return {};
}

common::Status RoamwiseError::asStatus() const {
    switch (kind_) {
        case Kind::refused:
            return common::Status::permissionDenied(description());
        case Kind::badKey:
            return common::Status::failed(description());
        case Kind::badPeerKey:
            return common::Status::invalidArgument(description());
        case Kind::secretStore:
        case Kind::busy:
        case Kind::unreachable:
            break;
    }
    // A kind added without its own case would also end here as unavailable.
    return common::Status::unavailable(description());
}

}  // namespace tolvane
