/*
 * Builds the app's notifications and posts them through the platform's notification center, asking
 * for permission at the first send. Requests carry "opens" and "whileActive" entries, which
 * presentation and opens later read back to choose how a notice shows and what it leads to.
 * SessionNotices passes its requests over the main queue; send tests and then sets asked_ without
 * a lock, so calls to it must not overlap.
 */
#include "TolvaneAppCore/Notices.h"

#include "HostCore/Core/Brand.h"
#include "common/Log.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace {
const std::string noticesProduct(Brand::name);
}  // namespace

Notices::Notices(std::shared_ptr<platform::UserNotificationCenter> center, std::function<bool()> available)
    : center_(std::move(center)), available_(std::move(available)) {}

void Notices::add(platform::UserNotificationCenter& center, const Request& request) {
    const std::string identifier = request.identifier;
    // The identifier is captured by value because the callback may outlive the request; a failed
    // post is logged and not retried.
    center.add(request, [identifier](std::optional<std::string> error) {
        if (error) Log::warn("notice", "couldn't post " + identifier + ": " + *error);
    });
}

void Notices::send(const Request& request) {
    // Returning before asked_ is set leaves the permission question for a later send, once notices
    // are available.
    if (!available() || !center_) return;
    // asked_ records that the question was put, not its answer, so later requests go straight to
    // the center even while the first is pending or after a refusal.
    if (asked_) {
        add(*center_, request);
        return;
    }
    asked_ = true;
    // The weak pointer keeps a pending answer from holding the center alive. The first request is
    // copied and posted only if permission is granted.
    center_->requestAuthorization(common::bindWeak(
        std::weak_ptr<platform::UserNotificationCenter>(center_),
        [request](platform::UserNotificationCenter* center, bool granted) {
            if (!granted) {
                Log::info("notice", "notifications are off for " + noticesProduct);
                return;
            }
            add(*center, request);
        }));
}

Notices::Request Notices::permissionLostRequest(Lost what) {
    const bool input = what == Lost::input;
    // std::string is spelled out because a bare literal is a pointer, which also converts to bool,
    // the other type these entries hold.
    return {input ? "permission-input" : "permission-display",
            input ? noticesProduct + " lost keyboard and mouse input" : noticesProduct + " can't reach the display",
            "Laptops can't " + std::string(input ? "control" : "see") +
                " this computer until it's back. Click to open Setup.",
            {{"opens", std::string("setup")}, {"whileActive", true}}, {}};
}

Notices::Request Notices::pairedRequest(std::string_view name, bool tray) {
    return {"paired", "Paired with " + std::string(name),
            "It can connect to this computer now. Pair another laptop from " + noticesProduct +
                (tray ? "'s icon in the system tray." : "'s window."),
            {{"opens", std::string()}, {"whileActive", false}}, {}};
}

Notices::Request Notices::engineRequest(std::string identifier, std::string title, std::string body) {
    Request request{std::move(identifier), std::move(title), std::move(body), {}, {}};
    // The parameter has been moved from, so the identifier is read from the request.
    if (request.identifier == "laptop-connected") request.actions.push_back({disconnectAction, "Disconnect"});
    return request;
}

void Notices::flush(std::chrono::milliseconds limit) {
    if (center_) center_->flush(limit);
}

Notices::Request Notices::updateReadyRequest(std::string_view version) {
    return {"update", noticesProduct + " " + std::string(version) + " is ready",
            "It installs by itself once no laptop has been connected for " + std::to_string(5) + " minutes.",
            {{"opens", std::string()}, {"whileActive", true}}, {}};
}

Notices::Request Notices::couldNotStartRequest(const FriendlyProblem& problem) {
    return {"startup", noticesProduct + " couldn't start", problem.summary + " " + problem.nextStep,
            {{"opens", std::string("log")}, {"whileActive", true}}, {}};
}

Notices::Presentation Notices::presentation(const UserInfo& userInfo) {
    const auto it = userInfo.find("whileActive");
    // Only an explicit false gives listOnly; a missing entry, as in engineRequest, or one of
    // another type gives a banner. The type is tested first because std::get throws on a mismatch.
    if (it != userInfo.end() && std::holds_alternative<bool>(it->second) && !std::get<bool>(it->second)) {
        return Presentation::listOnly;
    }
    return Presentation::bannerAndList;
}

std::string Notices::opens(const UserInfo& userInfo) {
    const auto it = userInfo.find("opens");
    // A missing or non-string entry reads the same as the empty string pairedRequest stores.
    if (it == userInfo.end() || !std::holds_alternative<std::string>(it->second)) return {};
    return std::get<std::string>(it->second);
}

void SessionNotices::post(const Notices::Request& request) const {
    mainQueue_(common::bindWeak(notices_, [request](Notices* notices) { notices->send(request); }));
}

}  // namespace tolvane
