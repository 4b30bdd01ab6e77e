#pragma once
// The app's user notifications: the one posting routine, the builders of the
// app's four notices, the engine's notices handed over from any thread
// (SessionNotices), and how a notice shows while the app is active and what a
// click on one opens (the notification centre's delegate).
//
// Notices exist only for the real app: the owner says when posting is
// possible (the app: always but in snapshot mode); else every post is
// dropped silently. The first post of a run asks
// for authorisation (once per run, whatever the answer).
// Main thread only, except SessionNotices::post.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/UserNotificationCenter.h"
#include "TolvaneAppCore/FriendlyProblem.h"

namespace tolvane {

class Notices {
public:
    using Request = platform::UserNotificationCenter::Request;
    using UserInfo = std::map<std::string, platform::UserNotificationCenter::UserInfoValue>;

    // `available`: whether posting is possible at all, asked on every post.
    Notices(std::shared_ptr<platform::UserNotificationCenter> center, std::function<bool()> available);

    bool available() const { return available_ && available_(); }
    void send(const Request& request);

    // What the laptop can no longer do here: see the display, or send input.
    enum class Lost { display, input };
    void permissionLost(Lost what) { send(permissionLostRequest(what)); }
    // `tray`: whether the app's icon is in a tray (else its panel is a window).
    void paired(std::string_view name, bool tray) { send(pairedRequest(name, tray)); }
    void updateReady(std::string_view version) { send(updateReadyRequest(version)); }
    void couldNotStart(const FriendlyProblem& problem) { send(couldNotStartRequest(problem)); }

    static Request permissionLostRequest(Lost what);
    static Request pairedRequest(std::string_view name, bool tray);
    static Request updateReadyRequest(std::string_view version);
    static Request couldNotStartRequest(const FriendlyProblem& problem);
    // One of the engine's notices: no user info (a click opens the panel);
    // the connect notice carries the Disconnect action.
    static Request engineRequest(std::string identifier, std::string title, std::string body);
    // The connect notice's action that ends the session.
    static constexpr const char* disconnectAction = "disconnect";
    // Waits at most `limit` until the notices sent so far reach the desktop
    // (the app, about to end, after the engine's last notice).
    void flush(std::chrono::milliseconds limit);

    // How a notice shows while the app is active.
    enum class Presentation { listOnly, bannerAndList };
    static Presentation presentation(const UserInfo& userInfo);
    // What a click opens: "log", a window identifier, or the empty text (the panel).
    static std::string opens(const UserInfo& userInfo);

    // Whether the authorisation request has been made in this run.
    bool asked() const { return asked_; }

private:
    static void add(platform::UserNotificationCenter& center, const Request& request);

    std::shared_ptr<platform::UserNotificationCenter> center_;
    std::function<bool()> available_;
    bool asked_ = false;
};

// The engine's way to post: callable from any thread, returns at once; the
// request is handed to Notices::send on the main thread.
class SessionNotices {
public:
    SessionNotices(std::function<void(std::function<void()>)> mainQueue, std::weak_ptr<Notices> notices)
        : mainQueue_(std::move(mainQueue)), notices_(std::move(notices)) {}
    void post(const Notices::Request& request) const;

private:
    std::function<void(std::function<void()>)> mainQueue_;
    std::weak_ptr<Notices> notices_;
};

}  // namespace tolvane
