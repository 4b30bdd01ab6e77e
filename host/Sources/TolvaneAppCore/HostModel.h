#pragma once
// The app's one model: owns the engine for the life of the process, starts
// it, mirrors its state every 2 seconds into published properties that the
// windows, the panel and the menu-bar icon read, keeps the person's quick
// settings and pushes them into the engine, asks the person before a laptop's
// restart request is carried out, and posts notices.
//
// Main thread only. Every published property announces each assignment to
// the observers before the value changes (also when it does not change).
// Engine callbacks arrive on engine threads and hop to the main thread
// through the context's main queue; they hold the model weakly.
// Create with std::make_shared.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HostCore/Engine/HostController.h"
#include "HostCore/GameStream/PairingCodeWindow.h"
#include "HostCore/Streaming/HostStatus.h"
#include "Platform/PinPrompt.h"
#include "TolvaneAppCore/AppContext.h"
#include "TolvaneAppCore/AppSeams.h"
#include "TolvaneAppCore/FriendlyProblem.h"
#include "TolvaneAppCore/KeepRunning.h"
#include "TolvaneAppCore/Notices.h"
#include "TolvaneAppCore/RestartConsent.h"
#include "TolvaneAppCore/ThisComputer.h"
#include "TolvaneAppCore/WayBack.h"

namespace tolvane {

// The menu-bar icon's state.
enum class MenuBarState { idle, live, setupNeeded, error };

class HostModel : public std::enable_shared_from_this<HostModel> {
public:
    struct Services {
        // Builds the engine (HostController with the user's state folder in
        // user mode, and the parts it has); may throw.
        std::function<EngineParts()> makeEngine;
        std::shared_ptr<SystemActions> system;
        std::shared_ptr<AppPrompts> prompts;
        std::shared_ptr<FeedbackTransport> feedback;
        std::shared_ptr<Notices> notices;
        // Send standard output and error to "host.log" at start, kept below
        // logRotateBytes while the app runs.
        bool redirectLog = true;
        // Tells the person who started the app, on the terminal it was
        // started from (its standard output before the log took it), one
        // line at a time: at start its version, where a laptop finds this
        // computer and how it pairs, or why it couldn't start.
        std::function<void(const std::string&)> say;
    };

    // The web service's base address when the user default "serviceAPI" names none.
    static constexpr const char* defaultServiceAPI = "https://api.korvel.app/";
    // "host.log" is rotated past this size, at start and while running,
    // keeping logCopiesKept older copies ("host.log.1" ...).
    static constexpr std::uint64_t logRotateBytes = 4 * 1024 * 1024;
    static constexpr int logCopiesKept = 3;
    static constexpr std::size_t feedbackLogBytes = 2000000;

    HostModel(AppContext context, Services services);
    ~HostModel();
    HostModel(const HostModel&) = delete;
    HostModel& operator=(const HostModel&) = delete;

    // Observers of every published assignment.
    using Observer = std::function<void()>;
    std::uint64_t observe(Observer observer);
    void unobserve(std::uint64_t token);

    // --- start-up and refresh
    void start();
    void refresh();
    void pairingChanged(const PairingCodeWindow::Event& event);
    void newPairingCode();
    // Runs `body` on the main loop `clearDelay` from now, while the model
    // exists.
    void clearLater(std::function<void(HostModel&)> body);
    void applyFromLaptop(HostSettings::Key key, bool value);
    // Asks the person at the computer (once the disk is probed, off the main
    // thread), sets up the disk's one-time unlock when they typed its
    // passphrase, and restarts; `reply` tells the laptop that asked.
    void confirmRestart(const std::optional<std::string>& requestedBy, RestartReplier reply = {});
    void setLaunchAtLogin(bool on);
    // Moves standard output and standard error onto `logFile` (appending,
    // line-buffered), after rotating it at 10 MiB. Failures are ignored.
    static void redirectLog(const std::filesystem::path& logFile);

    // --- settings and user actions
    void setMicSwitchesInput(bool on);
    void setKeepAwake(bool on);
    void setSwapControlAndCommand(bool on);
    void setHidePointer(bool on);
    void setMakeVirtualMain(bool on);
    void setLockWhenSessionEnds(bool on);
    void setNotifyOnConnect(bool on);
    void setRoamwise(bool on);
    // Signs in to the account service with its address (empty: the built-in
    // one) and the credential it issued; signs out. Each gives the text to
    // show when it failed (nothing is stored then) and refreshes
    // `roamwiseAccount`.
    std::optional<std::string> signInRoamwise(const std::string& address, const std::string& credential);
    std::optional<std::string> signOutRoamwise();
    void setLoginWindowAccess(bool on);
    // Moves GDM's login screen from Wayland to X (an administrator action),
    // so the login-window host can stream it from GDM's next start.
    void useXForLoginScreen();
    void confirmForget();
    void sendFeedback(const std::string& message, const std::string& email, bool includeLog,
                      std::function<void(std::optional<std::string>)> done);
    // The feedback request's JSON object (without serialising order).
    std::string feedbackJSON(const std::string& message, const std::string& email, bool includeLog) const;
    // The text handed to `done` for a reply (none: sent).
    static std::optional<std::string> feedbackOutcome(const std::optional<FeedbackTransport::Reply>& reply);
    std::string feedbackURL() const;

    // --- the app's life (application delegate)
    // The host announced that it powers off.
    void willPowerOff();
    // Listens to the platform's power-off announcement for the life of the
    // model: each one runs willPowerOff() on the main thread, and only then
    // lets the power-off go on, so the session ends with its reason.
    void watchPowerOff();
    // The person chose Quit: true when the app may quit. While a laptop
    // streams it asks first ("<laptop>" is connected...; Cancel the default).
    bool confirmQuit();
    // The app is about to terminate: shuts the engine down with the reason,
    // then gives the notices that brought (the session's end) up to
    // `noticeLimit` to reach the desktop.
    void applicationWillTerminate(std::chrono::milliseconds noticeLimit = std::chrono::milliseconds(1000));
    HostController::ShutdownReason shutdownReason() const;
    void setWindowRequest(const std::optional<std::string>& id) {
        announce();
        windowRequest_ = id;
    }
    // A click on a notice: its Disconnect action ends the running session;
    // otherwise "log" opens the host log through `openLog`, a window
    // identifier becomes the window request, and any other notice asks for
    // the panel (panelRequest).
    void noticeClicked(const Notices::UserInfo& userInfo, const std::string& action, const std::function<void()>& openLog);
    // The window request that shows the panel (as a window where there is no tray).
    static constexpr const char* panelRequest = "panel";
    // A laptop paired by its PIN: a pairing view on screen says so.
    void laptopPaired(const std::string& name);
    void dismissHostProblem() { assign(hostProblem_, std::optional<FriendlyProblem>()); }
    void dismissLoginWindowProblem() { assign(loginWindowProblem_, std::optional<FriendlyProblem>()); }

    // Whether the app's icon is in a tray (else its panel is a window of its
    // own); the texts that name where the app is follow it, the connect
    // notice's included.
    bool trayShown() const { return trayShown_; }
    void setTrayShown(bool shown);
    // How to get the app's window back where there is no tray.
    const WayBack& wayBack() const { return wayBack_; }
    void setWayBack(WayBack way) { assign(wayBack_, std::move(way)); }

    // --- derived values
    MenuBarState menuBarState() const;
    std::filesystem::path logURL() const { return context_.logsDirectory / "host.log"; }
    bool showSetupAtLaunch() const { return showSetupAtLaunch_; }
    const KeepRunning& keepRunning() const { return keepRunning_; }
    const AppContext& context() const { return context_; }

    // --- published properties
    const HostStatus& status() const { return status_; }
    const std::optional<std::string>& startupError() const { return startupError_; }
    bool running() const { return running_; }
    const std::string& hostname() const { return hostname_; }
    MicState micState() const { return micState_; }
    const std::optional<std::string>& windowRequest() const { return windowRequest_; }
    bool micSwitchesInput() const { return micSwitchesInput_; }
    bool screenRecordingOK() const { return screenRecordingOK_; }
    bool accessibilityOK() const { return accessibilityOK_; }
    const std::optional<std::string>& pairCode() const { return pairCode_; }
    const std::optional<common::SteadyTime>& pairExpires() const { return pairExpires_; }
    const std::optional<PairingCodeWindow::CloseReason>& pairEnded() const { return pairEnded_; }
    bool pairCodeReplaced() const { return pairCodeReplaced_; }
    const std::optional<std::string>& pairedName() const { return pairedName_; }
    bool keepAwake() const { return keepAwake_; }
    // Whether the watchdog's autostart entry is there (so the app starts
    // when the user logs in).
    bool launchAtLogin() const { return launchAtLogin_; }
    bool launchAtLoginNeedsApproval() const { return launchAtLoginNeedsApproval_; }
    // Why this copy can't start at login (a build folder, not the installed
    // package); the switch is off then and says so.
    const std::optional<std::string>& launchAtLoginUnavailable() const { return launchAtLoginUnavailable_; }
    bool swapControlAndCommand() const { return swapControlAndCommand_; }
    bool hidePointer() const { return hidePointer_; }
    bool makeVirtualMain() const { return makeVirtualMain_; }
    bool lockWhenSessionEnds() const { return lockWhenSessionEnds_; }
    bool notifyOnConnect() const { return notifyOnConnect_; }
    bool roamwiseEnabled() const { return roamwiseEnabled_; }
    const RoamwiseState& roamwiseState() const { return roamwiseState_; }
    // The sign-in as the remote-access step and Settings show it; none
    // without an engine that can sign in.
    const std::optional<RoamwiseAccount::Status>& roamwiseAccount() const { return roamwiseAccount_; }
    // The remote-access step asks for a sign-in: signed out, or the
    // service refused the credential.
    bool roamwiseNeedsSignIn() const { return roamwiseAccount_ && !roamwiseAccount_->signedIn; }
    bool loginWindowAccess() const { return loginWindowAccess_; }
    bool loginWindowCopyCurrent() const { return loginWindowCopyCurrent_; }
    // The login screen runs on Wayland, where it can't be streamed.
    bool loginScreenNeedsX() const { return loginScreenNeedsX_; }
    // It was moved to X in this run; that holds once GDM restarts.
    bool loginScreenSwitched() const { return loginScreenSwitched_; }
    const std::optional<FriendlyProblem>& loginWindowProblem() const { return loginWindowProblem_; }
    const std::optional<FriendlyProblem>& hostProblem() const { return hostProblem_; }

    // Published values set directly, for sample renderings (no engine runs
    // then) and tests; each present field is assigned and announced.
    struct Preview {
        std::optional<HostStatus> status{};
        std::optional<std::optional<std::string>> startupError{};
        std::optional<bool> running{};
        std::optional<bool> screenRecordingOK{};
        std::optional<bool> accessibilityOK{};
        std::optional<MicState> micState{};
        std::optional<std::optional<std::string>> pairCode{};
        std::optional<std::optional<common::SteadyTime>> pairExpires{};
        std::optional<std::optional<PairingCodeWindow::CloseReason>> pairEnded{};
        std::optional<bool> pairCodeReplaced{};
        std::optional<std::optional<std::string>> pairedName{};
        std::optional<RoamwiseState> roamwiseState{};
        std::optional<std::optional<FriendlyProblem>> hostProblem{};
        std::optional<std::string> hostname{};
        std::optional<std::optional<FriendlyProblem>> loginWindowProblem{};
        std::optional<bool> roamwiseEnabled{};
        std::optional<std::optional<RoamwiseAccount::Status>> roamwiseAccount{};
    };
    void preview(const Preview& values);

    // --- plain properties
    std::optional<std::int64_t> previewPairedCount;
    // This computer's addresses for sample renderings (none: the platform's).
    std::optional<std::vector<thiscomputer::Address>> previewAddresses;
    bool previewCanPair = false;
    bool previewRoamwise = false;
    int pairingViewers = 0;
    bool poweringOff = false;
    bool restarting = false;
    bool restartAlertOpen() const { return restartAlertOpen_; }
    bool loginWindowChanging() const { return loginWindowChanging_; }
    // The engine; null until it started.
    HostController* host() const { return engine_.controller.get(); }
    const EngineParts& engine() const { return engine_; }

private:
    template <typename T>
    void assign(T& field, T value) {
        announce();
        field = std::move(value);
    }
    void announce();
    void hop(std::function<void(HostModel&)> work);
    void startupFailed(const std::string& description);
    // How a session is ended here (the connect notice's last sentence), and
    // telling the engine so.
    std::string endHint() const;
    void pushEndHint();
    void applyStartAtLoginDefault();
    // Reads the login item's state into launchAtLogin and its approval.
    void readStartAtLogin();
    bool readBool(const char* key, bool fallback) const;
    void store(std::string_view key, bool value);
    void sendSettings();
    std::filesystem::path programLocation() const;
    // The restart request's steps, after the disk's probe: the dialog, the
    // disk's one-time unlock, the restart.
    void askRestart(const std::optional<std::string>& requestedBy, RestartReplier reply, RestartDisk disk);
    void armThenRestart(const RestartConsent::Facts& facts, std::string passphrase, RestartReplier reply);
    void restartArmed(const RestartConsent::Facts& facts, const RestartReplier& reply, const ArmResult& result);

    AppContext context_;
    Services services_;
    KeepRunning keepRunning_;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t nextObserver_ = 1;
    bool showSetupAtLaunch_ = true;

    HostStatus status_;
    std::optional<std::string> startupError_;
    bool running_ = false;
    std::string hostname_;
    MicState micState_ = MicState::waiting;
    std::optional<std::string> windowRequest_;
    bool micSwitchesInput_ = true;
    bool screenRecordingOK_ = false;
    bool accessibilityOK_ = false;
    std::optional<std::string> pairCode_;
    std::optional<common::SteadyTime> pairExpires_;
    std::optional<PairingCodeWindow::CloseReason> pairEnded_;
    bool pairCodeReplaced_ = false;
    std::optional<std::string> pairedName_;
    bool keepAwake_ = true;
    bool launchAtLogin_ = false;
    bool launchAtLoginNeedsApproval_ = false;
    std::optional<std::string> launchAtLoginUnavailable_;
    bool swapControlAndCommand_ = true;
    bool hidePointer_ = true;
    bool makeVirtualMain_ = true;
    bool lockWhenSessionEnds_ = false;
    bool notifyOnConnect_ = true;
    bool roamwiseEnabled_ = false;
    RoamwiseState roamwiseState_;
    std::optional<RoamwiseAccount::Status> roamwiseAccount_;
    std::shared_ptr<void> roamwiseWatch_;
    EngineParts engine_;
    // The refresh, every 2 s on the main loop.
    common::Timer timer_;
    bool restartAlertOpen_ = false;
    bool loginWindowAccess_ = false;
    bool loginWindowCopyCurrent_ = false;
    bool loginScreenNeedsX_ = false;
    bool loginScreenSwitched_ = false;
    std::optional<FriendlyProblem> loginWindowProblem_;
    std::optional<FriendlyProblem> hostProblem_;
    bool loginWindowChanging_ = false;
    bool started_ = false;
    bool watchingPowerOff_ = false;
    bool trayShown_ = true;
    WayBack wayBack_;
};

// The app's PIN dialog as the engine asks it: a pairing that succeeds is
// also told to the model, on the main queue (a pairing view on screen then
// says so). Any thread, as a PinPrompt.
class ModelPinPrompt final : public platform::PinPrompt {
public:
    ModelPinPrompt(std::shared_ptr<platform::PinPrompt> dialog, AppContext::MainQueue mainQueue)
        : dialog_(std::move(dialog)), mainQueue_(std::move(mainQueue)) {}
    // The model told from now on (it is made after the engine's platform).
    void tell(std::weak_ptr<HostModel> model);
    void show(Dialog dialog, std::function<void(Answer)> done) override;
    void withdraw() override;
    void report(Result result) override;

private:
    std::shared_ptr<platform::PinPrompt> dialog_;
    AppContext::MainQueue mainQueue_;
    std::mutex lock_;
    std::weak_ptr<HostModel> model_;
};

}  // namespace tolvane
