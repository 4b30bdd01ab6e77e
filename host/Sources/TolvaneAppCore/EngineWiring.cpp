/*
 * Adapts the engine's microphone receiver, keep-awake object, session alerts, remote-access
 * controller and JSON POST transport to the interfaces the app model calls. engineParts() builds
 * callbacks onto the controller's own parts and returns them together with the controller, which
 * has to stay alive while they are in use. Calls go down from the model through these callbacks;
 * notices and remote-access states come back up through AppNoticePoster and ControllerSwitch.
 */
#include "TolvaneAppCore/EngineWiring.h"

#include "HostCore/Mic/MicInputSwitcher.h"
#include "HostCore/Mic/MicReceiver.h"
#include "HostCore/System/JSONPostTransport.h"
#include "HostCore/System/KeepAwake.h"
#include "HostCore/System/SessionAlerts.h"
#include "TolvaneAppCore/Notices.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace {

// Without a default case, a compiler that checks switches can point out a newly added state; the
// return after the switch covers a value outside the enumerators.
MicState micState(MicReceiver::State state) {
    switch (state) {
        case MicReceiver::State::driverMissing: return MicState::driverMissing;
        case MicReceiver::State::waiting: return MicState::waiting;
        case MicReceiver::State::receiving: return MicState::receiving;
        case MicReceiver::State::unavailable: return MicState::unavailable;
    }
    return MicState::unavailable;
}

// The engine's notices (connected, disconnected, lock failed) through the
// app's notices, on the main thread; they carry no user info (a click opens
// the panel), and the connect notice has the Disconnect action.
class AppNoticePoster final : public NoticePosting {
public:
    explicit AppNoticePoster(std::shared_ptr<SessionNotices> notices) : notices_(std::move(notices)) {}
    void post(const platform::Notifications::Notice& notice) override {
        notices_->post(Notices::engineRequest(notice.identifier, notice.title, notice.body));
    }

private:
    std::shared_ptr<SessionNotices> notices_;
};

// Holds the controller by reference, so it must not be used once the engine is gone. When the
// controller has no account, the account methods behave as the interface's defaults do: no status,
// a sign-in refused with the stock text, and a sign-out that reports no error.
class ControllerSwitch final : public RoamwiseSwitch {
public:
    explicit ControllerSwitch(RoamwiseController& controller) : controller_(controller) {}
    bool isEnabled() const override { return controller_.isEnabled(); }
    void setEnabled(bool on) override { controller_.setEnabled(on); }
    // As the controller keeps one observer, a second subscribe() takes the place of the first,
    // whose token then has no effect. The token's int means nothing; its lifetime is what ties the
    // observer to the caller.
    std::shared_ptr<void> subscribe(std::function<void(const RoamwiseState&)> observer) override {
        // The controller calls its one observer on the main loop.
        auto alive = std::make_shared<int>(0);
        controller_.setOnChange(common::bindWeak(
            std::weak_ptr<int>(alive), [observer](int*, const RoamwiseState& state) { observer(state); }));
        // Called after the observer is registered, so a change that comes once the state has been
        // read already finds the observer in place.
        observer(controller_.state());
        return alive;
    }
    std::optional<RoamwiseAccount::Status> account() const override {
        if (!controller_.account()) return std::nullopt;
        return controller_.account()->status();
    }
    std::optional<std::string> signIn(const std::string& address, const std::string& credential) override {
        if (!controller_.account()) return RoamwiseSwitch::signIn(address, credential);
        return controller_.account()->signIn(address, credential);
    }
    std::optional<std::string> signOut() override {
        if (!controller_.account()) return std::nullopt;
        return controller_.account()->signOut();
    }

private:
    RoamwiseController& controller_;
};

// An answer with any HTTP status counts as a reply, a 503 as much as a 201; an error result
// becomes none. Status and body are all that is carried over.
class TransportFeedback final : public FeedbackTransport {
public:
    explicit TransportFeedback(std::shared_ptr<JSONPostTransport> transport) : transport_(std::move(transport)) {}
    void post(const std::string& url, const std::string& json, std::function<void(std::optional<Reply>)> done) override {
        // `done` is copied into the completion, so the transport may answer after this call has
        // returned.
        transport_->post(url, common::Bytes(json.begin(), json.end()), [done](JSONPostResult result) {
            if (const auto* reply = std::get_if<JSONPostReply>(&result)) {
                done(Reply{reply->status, std::string(reply->body.begin(), reply->body.end())});
            } else {
                done(std::nullopt);
            }
        });
    }

private:
    std::shared_ptr<JSONPostTransport> transport_;
};

}  // namespace

// `controller` must not be null, as it is dereferenced at once. The references taken here stay
// valid when the unique_ptr is moved at the end, because that moves the pointer and not the
// HostController itself.
EngineParts engineParts(std::unique_ptr<HostController> controller) {
    EngineParts parts;
    HostController& engine = *controller;
    MicReceiver& mic = engine.mic();
    parts.mic = EngineParts::Mic{
        [&mic] { return micState(mic.state()); },
        [&mic] { return mic.deviceName(); },
        [&mic](bool on) { mic.inputSwitcher().setEnabled(on); },
    };
    KeepAwake& keepAwake = engine.keepAwake();
    parts.setKeepAwake = [&keepAwake](bool on) { keepAwake.setEnabled(on); };
    if (const std::shared_ptr<SessionAlerts>& alerts = engine.sessionAlerts()) {
        // The callbacks hold the alerts weakly, so they do not keep them alive past the engine.
        std::weak_ptr<SessionAlerts> weak = alerts;
        parts.sessionAlerts = EngineParts::Alerts{
            common::bindWeak(weak, &SessionAlerts::setLockWhenSessionEnds),
            common::bindWeak(weak, &SessionAlerts::setNotifyOnConnect),
            common::bindWeak(weak,
                             [](SessionAlerts* a, std::shared_ptr<SessionNotices> poster) {
                                 a->setNotices(std::make_shared<AppNoticePoster>(std::move(poster)));
                             }),
            common::bindWeak(weak, &SessionAlerts::setEndHint),
        };
    }
    if (RoamwiseController* roamwise = engine.roamwise()) parts.roamwise = std::make_shared<ControllerSwitch>(*roamwise);
    // EngineParts declares the controller first, so on destruction it goes last, after the
    // callbacks and the switch that refer to it.
    parts.controller = std::move(controller);
    return parts;
}

std::shared_ptr<FeedbackTransport> feedbackTransport(std::shared_ptr<JSONPostTransport> transport) {
    return std::make_shared<TransportFeedback>(std::move(transport));
}

}  // namespace tolvane
