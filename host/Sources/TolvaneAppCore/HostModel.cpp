/*
 * Holds the state behind the host app's window and stands between that window, the engine and the
 * desktop. Stored settings are read on construction; `start` builds the engine, hands it those
 * settings and connects its callbacks, which return through the main queue. A repeating `refresh`
 * then polls what the engine and system don't report themselves. Setters keep the value, store it
 * and pass it to a running engine. A restart runs through `confirmRestart`, `askRestart` and, with
 * a passphrase, `armThenRestart` and `restartArmed`, all guarded by `restartAlertOpen_`. Callbacks
 * hold weak pointers, so a `shared_ptr` must own the model before `start`.
 */
#include "TolvaneAppCore/HostModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/System/OneTimeUnlock.h"
#include "TolvaneAppCore/RestartConsent.h"
#include "TolvaneAppCore/ThisComputer.h"
#include "common/Bytes.h"
#include "common/Crypto.h"
#include "common/Log.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

const std::string hostModelProduct(Brand::name);
// Bounds how stale the polled values get: a permission changed in the system's settings shows up
// about two seconds later.
constexpr auto refreshInterval = std::chrono::seconds(2);
// How long `restarting` and `poweringOff` stay set. If the restart or power-off doesn't happen
// after all, a later quit is then given its ordinary reason again.
constexpr auto clearDelay = std::chrono::seconds(60);
// The constructor reads and the setter writes under this key. Changing the text would lose the
// choice people have already stored.
constexpr const char* lockKey = "lockWhenSessionEnds";
constexpr const char* notifyKey = "notifyWhenLaptopConnects";

}  // namespace

// Reads settings and permissions but registers no callback, because `weak_from_this` is empty
// until a `shared_ptr` owns the object. `keepRunning_` is built from the member `context_`, not
// from the moved-from parameter, so `context_` has to be declared before it in the class.
HostModel::HostModel(AppContext context, Services services)
    : context_(std::move(context)),
      services_(std::move(services)),
      keepRunning_(context_.stateDirectory, context_.appIdentifier) {
    const auto& p = context_.platform;
    // A stand-by name for the window until `start` succeeds and the engine's own host name
    // replaces it.
    hostname_ = p.hostInfo ? p.hostInfo->localizedName().value_or("This computer") : "This computer";
    micSwitchesInput_ = readBool("micSwitchesInput", true);
    screenRecordingOK_ = p.screenCaptureAccess && p.screenCaptureAccess->preflight();
    accessibilityOK_ = p.accessibilityTrust && p.accessibilityTrust->isTrusted();
    keepAwake_ = readBool("keepAwake", true);
    // Holds the reason when this copy can't start at login, and is empty when it can. The switch,
    // the default and the polling all look at it first.
    launchAtLoginUnavailable_ = KeepRunning::startAtLoginUnavailable(context_.programFolder);
    if (p.autostart && !launchAtLoginUnavailable_) {
        launchAtLogin_ = p.autostart->status(keepRunning_.agent()) == platform::Autostart::Status::enabled;
        launchAtLoginNeedsApproval_ =
            p.autostart->status(keepRunning_.agent()) == platform::Autostart::Status::requiresApproval;
    }
    swapControlAndCommand_ = readBool("swapControlAndCommand", true);
    hidePointer_ = readBool("hidePointer", true);
    makeVirtualMain_ = readBool("makeVirtualMain", true);
    lockWhenSessionEnds_ = readBool(lockKey, false);
    notifyOnConnect_ = readBool(notifyKey, true);
    if (services_.system) {
        loginWindowAccess_ = services_.system->loginWindowInstalled();
        loginWindowCopyCurrent_ = services_.system->loginWindowCopyIsCurrent(programLocation());
        loginScreenNeedsX_ = services_.system->loginScreenNeedsX();
    }
    const bool setupShown = readBool("setupShown", false);
    // Setup is skipped when it has been shown before and both permissions are still held. If one
    // was withdrawn since, it opens again; snapshot mode keeps it closed in either case.
    if (setupShown && screenRecordingOK_ && accessibilityOK_) {
        showSetupAtLaunch_ = false;
    } else {
        showSetupAtLaunch_ = !context_.snapshotMode;
    }
}

HostModel::~HostModel() {
    // Stops the power events only if this model started the watch.
    if (watchingPowerOff_ && context_.platform.powerEvents) context_.platform.powerEvents->stop();
}

// The token is the key the observer is stored under, and the counter moves on afterwards, so
// tokens aren't reused and `unobserve` can't hit a later observer.
std::uint64_t HostModel::observe(Observer observer) {
    observers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

void HostModel::unobserve(std::uint64_t token) { observers_.erase(token); }

void HostModel::announce() {
    // Works on a copy, so an observer may add or remove observers while it is called. One removed
    // during the round can still be called once more in it.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
}

// The fallback covers both a platform without a settings store and a key that was never written.
bool HostModel::readBool(const char* key, bool fallback) const {
    const auto& defaults = context_.platform.userDefaults;
    return defaults ? defaults->boolean(key).value_or(fallback) : fallback;
}

void HostModel::store(std::string_view key, bool value) {
    if (context_.platform.userDefaults) context_.platform.userDefaults->set(key, value);
}

fs::path HostModel::programLocation() const { return context_.programFolder.value_or(context_.executablePath); }

void HostModel::hop(std::function<void(HostModel&)> work) {
    context_.mainQueue(
        common::bindWeak(weak_from_this(), [work = std::move(work)](HostModel* model) { work(*model); }));
}

void HostModel::clearLater(std::function<void(HostModel&)> body) {
    context_.mainLoop->postDelayedDetached(
        clearDelay, common::bindWeak(weak_from_this(), [body = std::move(body)](HostModel* model) { body(*model); }));
}

void HostModel::redirectLog(const fs::path& logFile) {
    std::error_code ec;
    // The error is dropped on purpose: if the directory is absent, opening the file fails next,
    // and that failure is the one reported.
    fs::create_directories(logFile.parent_path(), ec);
    // A file that cannot be opened leaves the streams where they were.
    if (const auto failure = Log::sendOutputTo({logFile, logRotateBytes, logCopiesKept, 0600})) {
        Log::warn("app", "couldn't write the log to " + logFile.string() + ": " + *failure);
    }
}

// Runs once; a second call does nothing, even after a failed start. The engine gets its settings
// and callbacks before `engine.start()`, so it doesn't begin with values the person has changed.
// Whatever the outcome, polling, the start at login default and the running mark follow.
void HostModel::start() {
    if (started_) return;
    started_ = true;
    if (services_.redirectLog) redirectLog(logURL());

    std::optional<std::string> failure;
    // The parts stay local until the engine runs, and `engine_` takes them only on success. A
    // failed start therefore leaves the model without an engine.
    EngineParts parts;
    try {
        parts = services_.makeEngine();
        // Thrown so that a factory returning no controller ends in the same `failure` text as an
        // exception or a failed start.
        if (!parts.controller) throw std::runtime_error("the engine could not be created");
        HostController& engine = *parts.controller;
        StreamHost& stream = engine.streamHost();
        stream.swapControlAndCommand = swapControlAndCommand_;
        stream.makeVirtualMain = makeVirtualMain_;
        stream.setHidePointer(hidePointer_);
        if (parts.mic && parts.mic->setSwitchesInput) parts.mic->setSwitchesInput(micSwitchesInput_);
        if (parts.setKeepAwake) parts.setKeepAwake(keepAwake_);
        if (parts.sessionAlerts) {
            if (parts.sessionAlerts->setLockWhenSessionEnds) parts.sessionAlerts->setLockWhenSessionEnds(lockWhenSessionEnds_);
            if (parts.sessionAlerts->setNotifyOnConnect) parts.sessionAlerts->setNotifyOnConnect(notifyOnConnect_);
            if (parts.sessionAlerts->setNotices) {
                parts.sessionAlerts->setNotices(std::make_shared<SessionNotices>(context_.mainQueue, services_.notices));
            }
        }
        // Depends on `trayShown_`, so `setTrayShown` pushes the hint again whenever that is set.
        if (parts.sessionAlerts && parts.sessionAlerts->setEndHint) parts.sessionAlerts->setEndHint(endHint());
        std::weak_ptr<HostModel> weak = weak_from_this();
        const auto queue = context_.mainQueue;
        // Captures a weak pointer and a copy of the queue instead of `this`. The engine's callback
        // merely queues the request; the dialog work runs later from the main queue, so the engine
        // isn't held up while a person decides.
        engine.setOnRestartRequest([weak, queue](const std::optional<std::string>& name, RestartReplier reply) {
            queue(common::bindWeak(weak, [name, reply](HostModel* model) { model->confirmRestart(name, reply); }));
        });
        // Added after the restart handler is set and before the engine starts, so the feature
        // isn't listed with nobody to answer it.
        engine.server().features.push_back("restart");
        engine.setOnHostSettingRequest([weak, queue](HostSettings::Key key, bool value) {
            queue(common::bindWeak(weak, [key, value](HostModel* model) { model->applyFromLaptop(key, value); }));
        });
        if (parts.roamwise) {
            assign(roamwiseEnabled_, parts.roamwise->isEnabled());
            // `engine_` is still empty while the engine starts, so a state arriving that early
            // updates the state alone. The account is read straight from `parts` below to cover
            // that time.
            roamwiseWatch_ =
                parts.roamwise->subscribe(common::bindWeak(weak, [](HostModel* model, const RoamwiseState& state) {
                    model->assign(model->roamwiseState_, state);
                    // A refused credential shows with the state it brings.
                    if (model->engine_.roamwise)
                        model->assign(model->roamwiseAccount_, model->engine_.roamwise->account());
                }));
            assign(roamwiseAccount_, parts.roamwise->account());
        }
        engine.server().codeWindow().setOnChange([weak, queue](const PairingCodeWindow::Event& event) {
            queue(common::bindWeak(weak, [event](HostModel* model) { model->pairingChanged(event); }));
        });
        if (const common::Status started = engine.start(); !started.ok()) failure = started.text();
    } catch (const std::exception& e) {
        failure = e.what();
    }

    if (!failure) {
        // Comes first in this branch, because the lines after it reach the controller through
        // `engine_`.
        engine_ = std::move(parts);
        assign(hostname_, engine_.controller->hostname());
        assign(running_, true);
        const thiscomputer::Facts facts = thiscomputer::facts(*engine_.controller);
        thiscomputer::logStartLines(facts, true);
        if (services_.say)
            for (const std::string& line : thiscomputer::terminalLines(facts, true, context_.appVersion))
                services_.say(line);
    } else {
        // Dropping the engine that did not start; the subscription goes with it.
        roamwiseWatch_.reset();
        parts = EngineParts();
        startupFailed(*failure);
    }

    // Runs after a failed start too. `refresh` then goes no further than the start at login entry.
    timer_ = context_.mainLoop->postRepeating(refreshInterval, common::bindWeak(weak_from_this(), &HostModel::refresh));
    applyStartAtLoginDefault();
    keepRunning_.markRunning();
    // Fills the window at once instead of after the first interval.
    refresh();
}

// The raw description goes to `startupError_` and the log, while the terminal and the notice get
// the friendlier wording made from it.
void HostModel::startupFailed(const std::string& description) {
    assign(startupError_, std::optional<std::string>(description));
    Log::error("app", "startup failed: " + description);
    const FriendlyProblem problem = FriendlyProblem::startup(description);
    if (services_.say) services_.say(std::string(Brand::name) + " couldn't start: " + problem.summary + " " + problem.nextStep);
    if (services_.notices) services_.notices->couldNotStart(problem);
}

void HostModel::applyStartAtLoginDefault() {
    // A copy that can't start at login leaves the default to the installed one.
    if (launchAtLoginUnavailable_) return;
    const auto& defaults = context_.platform.userDefaults;
    const bool applied = defaults && defaults->boolean("loginItemDefaultApplied").value_or(false);
    if (!applied) {
        // Recorded before the attempt, so with a settings store the default is applied once. A
        // person who later switches start at login off isn't overruled at the next launch.
        store("loginItemDefaultApplied", true);
        setLaunchAtLogin(true);
        return;
    }
    auto& items = context_.platform.autostart;
    // An enabled entry for the app itself is exchanged for the agent's entry, which keeps the
    // person's choice while changing what is started.
    if (items && items->status(keepRunning_.mainApp()) == platform::Autostart::Status::enabled) {
        (void)items->unregisterItem(keepRunning_.mainApp());
        setLaunchAtLogin(true);
        return;
    }
    // An entry an earlier version wrote may start a program that is no longer
    // there (the installed tree moved): it is written again for this copy.
    const auto agent = keepRunning_.agent();
    // All three conditions matter: an entry that is switched off stays off, and one that already
    // starts this copy isn't rewritten.
    if (items && items->status(agent) == platform::Autostart::Status::enabled && !items->startsThisCopy(agent)) {
        if (const auto error = items->registerItem(agent)) {
            Log::warn("app", "couldn't renew the start at login entry: " + *error);
        } else {
            Log::info("app", "the start at login entry now starts the watchdog of " +
                                 context_.programFolder.value_or(fs::path()).string());
        }
    }
}

void HostModel::refresh() {
    // The autostart entry is a file the person may also change by hand.
    readStartAtLogin();
    // Without an engine the permissions aren't polled either and keep the values read on
    // construction.
    HostController* engine = host();
    if (!engine) return;
    assign(status_, engine->streamHost().status());
    if (engine_.roamwise) assign(roamwiseAccount_, engine_.roamwise->account());
    if (engine_.mic) assign(micState_, engine_.mic->state ? engine_.mic->state() : MicState::unavailable);
    // The engine's problems, from its context.
    const auto summary = engine->context().problems.summary();
    // An empty summary clears the problem, so the warning goes away by itself once the engine has
    // nothing left to report.
    assign(hostProblem_, summary ? std::optional<FriendlyProblem>(FriendlyProblem::running(*summary)) : std::nullopt);
    const auto& p = context_.platform;
    const bool screen = p.screenCaptureAccess && p.screenCaptureAccess->preflight();
    const bool trusted = p.accessibilityTrust && p.accessibilityTrust->isTrusted();
    if (services_.notices) {
        // Compares the fresh answer with the stored one, so a notice is sent on the change from
        // held to lost and not on each poll. That is why the stored values are updated after these
        // lines.
        if (screenRecordingOK_ && !screen) services_.notices->permissionLost(Notices::Lost::display);
        if (accessibilityOK_ && !trusted) services_.notices->permissionLost(Notices::Lost::input);
    }
    assign(screenRecordingOK_, screen);
    assign(accessibilityOK_, trusted);
}

// Reads the entry back from the system rather than trusting the last change made here. Waiting for
// approval is a state of its own and doesn't count as switched on.
void HostModel::readStartAtLogin() {
    const auto& items = context_.platform.autostart;
    if (!items || launchAtLoginUnavailable_) return;
    const auto status = items->status(keepRunning_.agent());
    assign(launchAtLogin_, status == platform::Autostart::Status::enabled);
    assign(launchAtLoginNeedsApproval_, status == platform::Autostart::Status::requiresApproval);
}

// Keeps the pairing fields consistent with the code window's events. Opening wipes the result of
// the last pairing, replacing swaps the code and its expiry but sets a flag, and closing removes
// the code and keeps the reason.
void HostModel::pairingChanged(const PairingCodeWindow::Event& event) {
    using Kind = PairingCodeWindow::Event::Kind;
    switch (event.kind) {
        case Kind::opened:
            assign(pairCode_, std::optional<std::string>(event.code));
            assign(pairExpires_, event.expiresAt);
            assign(pairEnded_, std::optional<PairingCodeWindow::CloseReason>());
            assign(pairedName_, std::optional<std::string>());
            assign(pairCodeReplaced_, false);
            break;
        case Kind::replaced:
            assign(pairCode_, std::optional<std::string>(event.code));
            assign(pairExpires_, event.expiresAt);
            assign(pairCodeReplaced_, true);
            break;
        case Kind::closed: {
            assign(pairCode_, std::optional<std::string>());
            assign(pairExpires_, std::optional<common::SteadyTime>());
            assign(pairEnded_, std::optional<PairingCodeWindow::CloseReason>(event.reason));
            // Closing for other reasons ends here; the name, the notice and the refresh belong to
            // a completed pairing.
            if (event.reason.kind != PairingCodeWindow::CloseReason::Kind::paired) break;
            const std::string name = event.reason.deviceName.value_or("your laptop");
            assign(pairedName_, std::optional<std::string>(name));
            if (services_.notices) services_.notices->paired(name, trayShown_);
            refresh();
            break;
        }
    }
}

void HostModel::newPairingCode() {
    // The old result is cleared at once, while the new code arrives later through
    // `pairingChanged`, from the main queue.
    assign(pairEnded_, std::optional<PairingCodeWindow::CloseReason>());
    assign(pairedName_, std::optional<std::string>());
    if (HostController* engine = host()) (void)engine->server().codeWindow().open(std::nullopt, true);
}

// Takes a setting changed on the laptop through the same setter the window uses, so it is stored
// and applied alike. An equal value skips the setter, yet the settings are still sent at the end,
// so the laptop gets the host's current values either way.
void HostModel::applyFromLaptop(HostSettings::Key key, bool value) {
    switch (key) {
        case HostSettings::Key::keepAwake:
            if (keepAwake_ != value) setKeepAwake(value);
            break;
        case HostSettings::Key::hidePointer:
            if (hidePointer_ != value) setHidePointer(value);
            break;
        case HostSettings::Key::ctrlIsCommand:
            if (swapControlAndCommand_ != value) setSwapControlAndCommand(value);
            break;
        case HostSettings::Key::micAsInput:
            if (micSwitchesInput_ != value) setMicSwitchesInput(value);
            break;
    }
    sendSettings();
}

void HostModel::sendSettings() {
    if (HostController* engine = host()) engine->streamHost().sendHostSettings();
}

void HostModel::setLaunchAtLogin(bool on) {
    auto& items = context_.platform.autostart;
    if (!items) return;
    if (launchAtLoginUnavailable_) {
        Log::info("app", "start at login is not offered: " + *launchAtLoginUnavailable_);
        return;
    }
    const auto agent = keepRunning_.agent();
    // Registering again wouldn't help while the system waits for the person's approval, so the
    // system's settings are opened instead. Switching off isn't held up by this.
    if (on && items->status(agent) == platform::Autostart::Status::requiresApproval) {
        items->openSettings();
        return;
    }
    if (const auto error = on ? items->registerItem(agent) : items->unregisterItem(agent)) {
        Log::warn("app", "start at login change failed: " + *error);
    }
    // What the switch shows is the entry as it is now, engine or not.
    readStartAtLogin();
}

// Starts the restart conversation, one at a time. A second request gets the "already asking"
// answer and leaves the first dialog alone.
void HostModel::confirmRestart(const std::optional<std::string>& requestedBy, RestartReplier reply) {
    if (!services_.prompts) return;
    if (restartAlertOpen_) {
        if (reply) reply(RestartConsent::alreadyAsking());
        return;
    }
    // Set before the disk probe starts, not when the dialog opens, so a request arriving during
    // the probe is turned away as well. `askRestart` or `restartArmed` clears it at the end.
    restartAlertOpen_ = true;
    SystemActions* system = services_.system.get();
    if (!system) {
        // With no system actions there is nothing to probe, so the question is asked as for a
        // plain disk and no passphrase is offered.
        askRestart(requestedBy, std::move(reply), RestartDisk{{DiskUnlock::Boot::plain, {}, ""}, std::nullopt});
        return;
    }
    // The probe takes up to a few seconds: the dialog waits for it, the main
    // thread does not.
    system->restartDisk(common::bindWeak(weak_from_this(), [requestedBy, reply](HostModel* model, RestartDisk disk) {
        model->askRestart(requestedBy, reply, std::move(disk));
    }));
}

// Gathers the facts, asks the person and acts on the answer. Every way out has to clear
// `restartAlertOpen_`: the plain ones do so at the bottom, and the passphrase path leaves it to
// `restartArmed`. Otherwise later requests would be refused for good.
void HostModel::askRestart(const std::optional<std::string>& requestedBy, RestartReplier reply, RestartDisk disk) {
    const auto tell = [&reply](const RestartReply& answer) {
        if (reply) reply(answer);
    };
    AppPrompts& prompts = *services_.prompts;
    SystemActions* system = services_.system.get();

    RestartConsent::Facts facts;
    facts.requestedBy = requestedBy;
    if (system) {
        facts.disk = disk.report.boot;
        Log::info("restart", "the disk after a restart: " + std::string(DiskUnlock::name(disk.report.boot)) + " (" +
                                 disk.report.detail + ")");
        // Set only when system actions exist, and `restartArmed` relies on that when it
        // dereferences them.
        facts.asksPassphrase = RestartConsent::offersOneTimeUnlock(disk);
        facts.oneTimeUnlockMissing = disk.oneTimeUnlockMissing;
    }
    // The restart after the one-time unlock is armed is the unattended one.
    facts.asksAppsToQuit = !facts.asksPassphrase && (!system || system->politeRestartAsksAppsToQuit());
    facts.loginWindowInstalled = system && system->loginWindowInstalled();

    // Sent before the dialog, because `askRestart` doesn't return until there is an answer or the
    // sixty seconds are over. The laptop would otherwise hear nothing in the meantime.
    tell(RestartConsent::asking(facts));
    prompts.activate();
    auto answer = prompts.askRestart(RestartConsent::question(facts), std::chrono::seconds(60));
    switch (answer.choice) {
        case AppPrompts::RestartAnswer::Choice::timedOut:
            Log::info("restart", "nobody answered within a minute; not restarting");
            tell(RestartConsent::unanswered());
            break;
        case AppPrompts::RestartAnswer::Choice::cancel:
            Log::info("restart", "the person at the computer said no");
            tell(RestartConsent::declined());
            break;
        case AppPrompts::RestartAnswer::Choice::restart:
            if (facts.asksPassphrase) {
                // The passphrase is copied out and the answer's own buffer wiped at once. The copy
                // is then moved along, so this function keeps no readable text of it.
                std::string passphrase = answer.passphrase;
                common::crypto::wipe(answer.passphrase.data(), answer.passphrase.size());
                armThenRestart(facts, std::move(passphrase), std::move(reply));
                return;  // the arming answers
            }
            // Set before the restart is requested, because the app may be told to end during the
            // call and `shutdownReason` reads this flag. A refused restart takes it back below.
            restarting = true;
            clearLater([](HostModel& model) { model.restarting = false; });
            Log::info("restart", RestartConsent::mayStopAtPassphrase(facts.disk)
                                     ? "restarting; the disk may stop at its passphrase"
                                     : "restarting");
            // Told first: the session ends with the restart.
            tell(RestartConsent::restarting(facts));
            if (const auto error = system ? system->politeRestart()
                                          : std::optional<std::string>("this system offers no restart to the app")) {
                restarting = false;
                Log::warn("restart", "restart failed: " + *error);
                tell(RestartConsent::failed(*error));
            }
            break;
    }
    restartAlertOpen_ = false;
}

// Checks the input, then hands the passphrase to the system to arm the unlock. Both refusals found
// here skip the system call and go through `restartArmed`, so the reply, the alert and the
// clearing of `restartAlertOpen_` stay in one place.
void HostModel::armThenRestart(const RestartConsent::Facts& facts, std::string passphrase, RestartReplier reply) {
    // A stored PCR list replaces the default. As it can be any text, it is checked before it is
    // passed on.
    const auto pcrs = context_.platform.userDefaults
                          ? context_.platform.userDefaults->string(OneTimeUnlock::pcrsKey).value_or(OneTimeUnlock::defaultPcrs)
                          : std::string(OneTimeUnlock::defaultPcrs);
    ArmResult refused;
    if (passphrase.empty()) {
        refused = {ArmResult::Kind::wrongPassphrase, ""};
    } else if (!OneTimeUnlock::isPcrList(pcrs)) {
        refused = {ArmResult::Kind::failed, "The setting " + std::string(OneTimeUnlock::pcrsKey) +
                                                " isn't a list of PCR numbers from 0 to 23, such as \"7\" or \"0,7\"."};
    } else {
        Log::info("restart", "setting up the disk's one-time unlock (PCRs " + pcrs + ")");
        services_.system->armRestart(std::move(passphrase), pcrs,
                                     common::bindWeak(weak_from_this(), [facts, reply](HostModel* model, ArmResult r) {
                                         model->restartArmed(facts, reply, r);
                                     }));
        return;
    }
    // Reached by the refused cases alone; on the arming path the string was already moved to
    // `armRestart`.
    common::crypto::wipe(passphrase.data(), passphrase.size());
    restartArmed(facts, reply, refused);
}

// Finishes the passphrase path for each result and then lets new requests in again. It
// dereferences both services unchecked: `confirmRestart` has already required the prompts, and a
// passphrase isn't asked for without system actions.
void HostModel::restartArmed(const RestartConsent::Facts& facts, const RestartReplier& reply, const ArmResult& result) {
    const auto tell = [&reply](const RestartReply& answer) {
        if (reply) reply(answer);
    };
    SystemActions& system = *services_.system;
    AppPrompts& prompts = *services_.prompts;
    switch (result.kind) {
        case ArmResult::Kind::armed:
            restarting = true;
            clearLater([](HostModel& model) { model.restarting = false; });
            Log::info("restart", "one-time unlock armed; restarting");
            tell(RestartConsent::restarting(facts, true));
            // The unattended restart is used because the person has already agreed and typed the
            // passphrase.
            if (const auto error = system.unattendedRestart()) {
                restarting = false;
                Log::warn("restart", "restart failed: " + *error);
                tell(RestartConsent::failed(*error));
                // The restart it was armed for isn't coming: the unlock goes now.
                system.disarmRestart([](std::optional<std::string> failure) {
                    if (failure) {
                        Log::warn("restart", "the one-time unlock stays until the next start: " + *failure);
                    } else {
                        Log::info("restart", "the one-time unlock is removed");
                    }
                });
            }
            break;
        // No alert here: the person at the computer dismissed the prompt and knows why nothing
        // happens. The laptop is still told.
        case ArmResult::Kind::cancelled:
            Log::info("restart", "the administrator's prompt was dismissed; not restarting");
            tell(RestartConsent::notArmed("the administrator's password wasn't given at the computer"));
            break;
        case ArmResult::Kind::wrongPassphrase: {
            const std::string text = RestartConsent::passphraseRefused(result.message);
            Log::warn("restart", "one-time unlock refused: " + text);
            // The laptop gets a fixed sentence, while the fuller text made from the system's
            // message is shown at the computer.
            tell(RestartConsent::notArmed("the passphrase typed at the computer didn't open the disk"));
            prompts.showAlert(RestartConsent::notRestartedTitle, text);
            break;
        }
        case ArmResult::Kind::failed:
            Log::warn("restart", "one-time unlock refused: " + result.message);
            tell(RestartConsent::notArmed(result.message));
            prompts.showAlert(RestartConsent::notRestartedTitle, result.message);
            break;
    }
    restartAlertOpen_ = false;
}

// --- settings

void HostModel::setMicSwitchesInput(bool on) {
    // The pattern of these setters: keep the value, store it, then pass it on if an engine runs.
    // Without one, returning early loses nothing, as `start` gives the kept value to the engine it
    // builds.
    assign(micSwitchesInput_, on);
    store("micSwitchesInput", on);
    if (!host()) return;
    if (engine_.mic && engine_.mic->setSwitchesInput) engine_.mic->setSwitchesInput(on);
    sendSettings();
}

void HostModel::setKeepAwake(bool on) {
    assign(keepAwake_, on);
    store("keepAwake", on);
    if (!host()) return;
    if (engine_.setKeepAwake) engine_.setKeepAwake(on);
    sendSettings();
}

void HostModel::setSwapControlAndCommand(bool on) {
    assign(swapControlAndCommand_, on);
    store("swapControlAndCommand", on);
    if (HostController* engine = host()) {
        engine->streamHost().swapControlAndCommand = on;
        sendSettings();
    }
}

void HostModel::setHidePointer(bool on) {
    assign(hidePointer_, on);
    store("hidePointer", on);
    if (HostController* engine = host()) {
        engine->streamHost().setHidePointer(on);
        sendSettings();
    }
}

void HostModel::setMakeVirtualMain(bool on) {
    assign(makeVirtualMain_, on);
    store("makeVirtualMain", on);
    // No settings are sent to the laptop after this one; it isn't among the keys `applyFromLaptop`
    // handles.
    if (HostController* engine = host()) engine->streamHost().makeVirtualMain = on;
}

void HostModel::setLockWhenSessionEnds(bool on) {
    assign(lockWhenSessionEnds_, on);
    store(lockKey, on);
    if (host() && engine_.sessionAlerts && engine_.sessionAlerts->setLockWhenSessionEnds) {
        engine_.sessionAlerts->setLockWhenSessionEnds(on);
    }
}

void HostModel::setNotifyOnConnect(bool on) {
    assign(notifyOnConnect_, on);
    store(notifyKey, on);
    if (host() && engine_.sessionAlerts && engine_.sessionAlerts->setNotifyOnConnect) {
        engine_.sessionAlerts->setNotifyOnConnect(on);
    }
}

std::optional<std::string> HostModel::signInRoamwise(const std::string& address, const std::string& credential) {
    if (!host() || !engine_.roamwise) return std::string("Korvel Roamwise isn't available in this copy of Korvel.");
    auto failed = engine_.roamwise->signIn(address, credential);
    // The account is read back after failure as well as success, so the window shows what the
    // engine holds now instead of waiting for the next poll. The returned text, if there is one,
    // is the reason it failed.
    assign(roamwiseAccount_, engine_.roamwise->account());
    return failed;
}

std::optional<std::string> HostModel::signOutRoamwise() {
    if (!host() || !engine_.roamwise) return std::nullopt;
    auto failed = engine_.roamwise->signOut();
    assign(roamwiseAccount_, engine_.roamwise->account());
    return failed;
}

void HostModel::setRoamwise(bool on) {
    // Leaves early on an equal value, so the engine isn't switched again and the log has no empty
    // entries. The choice isn't stored here; `start` reads it from the engine's part.
    if (roamwiseEnabled_ == on) return;
    assign(roamwiseEnabled_, on);
    if (host() && engine_.roamwise) engine_.roamwise->setEnabled(on);
    Log::info("roamwise", std::string("Korvel Roamwise switched ") + (on ? "on" : "off"));
}

void HostModel::useXForLoginScreen() {
    SystemActions* system = services_.system.get();
    // Shares its flag with `setLoginWindowAccess`, so the two login-screen changes can't run at
    // the same time.
    if (loginWindowChanging_ || !system) return;
    loginWindowChanging_ = true;
    system->useXForLoginScreen(common::bindWeak(weak_from_this(), [](HostModel* model, std::optional<std::string> error) {
        SystemActions& sys = *model->services_.system;
        model->loginWindowChanging_ = false;
        // Asked of the system again even after an error, so the window shows what is true now and
        // not what was attempted.
        model->assign(model->loginScreenNeedsX_, sys.loginScreenNeedsX());
        if (!error) model->assign(model->loginScreenSwitched_, true);
        model->assign(model->loginWindowProblem_,
                      error ? FriendlyProblem::loginWindow(*error, true) : std::optional<FriendlyProblem>());
        if (error) {
            Log::warn("loginscreen", "moving the login screen to X failed: " + *error);
        } else {
            Log::info("loginscreen", "the login screen runs on X from GDM's next start");
        }
    }));
}

// Installs or removes the login-screen host, unless the wish is already met. Off with nothing
// installed needs no work, and neither does on with a current copy. On with an outdated copy goes
// on and installs again, which renews it.
void HostModel::setLoginWindowAccess(bool on) {
    if (loginWindowChanging_) return;
    SystemActions* system = services_.system.get();
    const bool installed = system && system->loginWindowInstalled();
    if (on == installed) {
        if (!on) {
            assign(loginWindowAccess_, false);
            return;
        }
        if (loginWindowCopyCurrent_) {
            assign(loginWindowAccess_, true);
            return;
        }
    }
    // Switching on without system actions ends here with a problem to show. Switching off was
    // already settled above, since nothing counts as installed.
    if (!system) {
        assign(loginWindowProblem_, FriendlyProblem::loginWindow("this system has no login-screen host", on));
        return;
    }
    loginWindowChanging_ = true;
    // A running engine's own directory comes first, so the login-screen host is given the state
    // the engine really uses.
    const fs::path stateDirectory = host() ? host()->state().directory() : context_.stateDirectory;
    auto done = common::bindWeak(weak_from_this(), [on](HostModel* model, std::optional<std::string> error) {
        SystemActions& sys = *model->services_.system;
        model->loginWindowChanging_ = false;
        model->assign(model->loginWindowAccess_, sys.loginWindowInstalled());
        model->assign(model->loginWindowCopyCurrent_, sys.loginWindowCopyIsCurrent(model->programLocation()));
        model->assign(model->loginScreenNeedsX_, sys.loginScreenNeedsX());
        // A cancelled prompt gives an error but no problem, so nothing is shown for it; success
        // clears an earlier problem in the same way.
        model->assign(model->loginWindowProblem_,
                      error ? FriendlyProblem::loginWindow(*error, on) : std::optional<FriendlyProblem>());
        const std::string state = on ? "on" : "off";
        if (error) {
            Log::warn("loginscreen", "Login Screen Access " + state + " failed: " + *error);
        } else {
            Log::info("loginscreen", "Login Screen Access is " + state);
        }
    });
    if (on) {
        system->installLoginWindow(programLocation(), stateDirectory, std::move(done));
    } else {
        system->uninstallLoginWindow(std::move(done));
    }
}

void HostModel::confirmForget() {
    if (!services_.prompts) return;
    services_.prompts->activate();
    const bool forget = services_.prompts->confirm(
        "Forget all paired devices?", "Each device will need to pair again before it can connect.", "Forget");
    if (!forget) return;
    if (HostController* engine = host()) {
        // The pairings go first, so when the current session is cut the device is no longer
        // paired. Disconnecting is needed as well because forgetting is meant to end what is
        // running.
        engine->state().removeAllPaired();
        engine->disconnect();
    }
}

std::string HostModel::feedbackURL() const {
    std::string base = defaultServiceAPI;
    if (const auto& defaults = context_.platform.userDefaults) {
        if (auto configured = defaults->string("serviceAPI"); configured && !configured->empty()) base = *configured;
    }
    // The base may be stored with or without its closing slash; both give the same address. An
    // empty stored value counts as not set.
    if (!base.ends_with('/')) base += '/';
    return base + "v1/feedback";
}

std::string HostModel::feedbackJSON(const std::string& message, const std::string& email, bool includeLog) const {
    nlohmann::json body = nlohmann::json::object();
    body["app"] = "mac";
    body["appVersion"] = context_.appVersion.value_or("0.0.0");
    std::string id = host() ? host()->state().uniqueID() : std::string();
    for (char& c : id) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    body["installId"] = id;
    body["message"] = message;
    // Left out rather than sent empty, so the receiver can tell that no address was given.
    if (!email.empty()) body["email"] = email;
    if (includeLog) {
        std::ifstream in(logURL(), std::ios::binary);
        if (in) {
            in.seekg(0, std::ios::end);
            // `tellg` gives -1 on failure, which is raised to 0 here.
            const std::streamoff length = std::max<std::streamoff>(0, static_cast<std::streamoff>(in.tellg()));
            // Keeps the newest end of the log. For a file shorter than `feedbackLogBytes` the
            // difference is negative and becomes 0, so the whole file is read.
            in.seekg(std::max<std::streamoff>(0, length - static_cast<std::streamoff>(feedbackLogBytes)));
            common::Bytes tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Base64, because a JSON string must be valid UTF-8, and a tail cut at a byte count
            // may begin in the middle of a character.
            if (!tail.empty()) body["log"] = common::base64(tail);
        }
    }
    try {
        // Bytes that aren't valid UTF-8 are replaced; with the default handler a single bad byte
        // in the message would throw instead.
        return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return {};
    }
}

// An empty result means success, and status 201 alone counts as that. No reply at all means the
// inbox wasn't reached. Otherwise the server's own "message" is preferred, with a general text as
// the last resort.
std::optional<std::string> HostModel::feedbackOutcome(const std::optional<FeedbackTransport::Reply>& reply) {
    if (!reply) return std::string("Couldn't reach the feedback inbox. Check the internet connection and try again.");
    if (reply->status == 201) return std::nullopt;
    // Parsing without exceptions: a body that isn't JSON gives a discarded value, which fails the
    // object test and leads to the general text.
    const auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (parsed.is_object()) {
        const auto it = parsed.find("message");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return "The feedback inbox answered with an error (" + std::to_string(reply->status) + "). Try again later.";
}

// `done` gets an empty value on success or the text to show. It is called before this returns when
// there is no engine or no transport, and later through the main queue once a reply comes, so
// callers must cope with both.
void HostModel::sendFeedback(const std::string& message, const std::string& email, bool includeLog,
                             std::function<void(std::optional<std::string>)> done) {
    if (!host()) {
        if (done) done(hostModelProduct + " isn't running.");
        return;
    }
    const std::string json = feedbackJSON(message, email, includeLog);
    if (!services_.feedback) {
        if (done) done(feedbackOutcome(std::nullopt));
        return;
    }
    const auto queue = context_.mainQueue;
    // Captures the queue and `done` but not the model, so the answer still reaches the caller if
    // the model has gone by then.
    services_.feedback->post(feedbackURL(), json, [queue, done](std::optional<FeedbackTransport::Reply> reply) {
        auto outcome = feedbackOutcome(reply);
        queue([done, outcome] {
            if (done) done(outcome);
        });
    });
}

// --- the app's life

void HostModel::noticeClicked(const Notices::UserInfo& userInfo, const std::string& action,
                              const std::function<void()>& openLog) {
    // Handled before anything is opened: clicking Disconnect ends the session and brings up no
    // window.
    if (action == Notices::disconnectAction) {
        if (HostController* engine = host()) {
            Log::info("app", "Disconnect was clicked on the connect notice");
            engine->disconnect();
        }
        return;
    }
    const std::string opens = Notices::opens(userInfo);
    if (opens == "log") {
        if (openLog) openLog();
    } else {
        // A notice that names no window leads to the panel.
        setWindowRequest(opens.empty() ? std::string(panelRequest) : opens);
    }
}

void HostModel::laptopPaired(const std::string& name) {
    // Pair a Laptop, on screen for a code, says so rather than offering it on.
    if (pairingViewers > 0) assign(pairedName_, std::optional<std::string>(name));
}

void HostModel::setTrayShown(bool shown) {
    // The hint tells people where Disconnect is, in the panel or in the window, so it has to be
    // pushed again after this changes.
    assign(trayShown_, shown);
    pushEndHint();
}

std::string HostModel::endHint() const {
    return "To end the session, click Disconnect here or in " + hostModelProduct +
           (trayShown_ ? "'s panel." : "'s window.");
}

void HostModel::pushEndHint() {
    if (engine_.sessionAlerts && engine_.sessionAlerts->setEndHint) engine_.sessionAlerts->setEndHint(endHint());
}

// Returns whether the app may quit. Without a session, or with no way to ask, it may.
bool HostModel::confirmQuit() {
    // The stored status can be as old as the last poll; a session begun since then would otherwise
    // be ended without a question.
    refresh();
    const HostStatus& now = status_;
    if (!now.streaming || !services_.prompts) return true;
    const std::string laptop = now.clientName && !now.clientName->empty()
                                   ? "\xE2\x80\x9C" + *now.clientName + "\xE2\x80\x9D"
                                   : std::string("A laptop");
    services_.prompts->activate();
    return services_.prompts->confirm(laptop + " is connected. Quitting ends its session.",
                                      "Laptops can't connect to this computer until " + hostModelProduct +
                                          " runs again.",
                                      "Quit");
}

void HostModel::willPowerOff() {
    poweringOff = true;
    clearLater([](HostModel& model) { model.poweringOff = false; });
}

void HostModel::watchPowerOff() {
    const auto& events = context_.platform.powerEvents;
    // A watch that failed to start leaves the flag false, so calling again tries once more.
    if (watchingPowerOff_ || !events) return;
    std::weak_ptr<HostModel> weak = weak_from_this();
    const auto queue = context_.mainQueue;
    // The backend logs why it cannot watch.
    watchingPowerOff_ = events
                            ->start([weak, queue](std::function<void()> done) {
                                // The flag is set before `done` is called, so `shutdownReason`
                                // already knows of the power-off when the system is told to go on.
                                // `done` isn't bound to the model and is called even if that is
                                // gone.
                                queue([willPowerOff = common::bindWeak(weak, &HostModel::willPowerOff), done]() mutable {
                                    willPowerOff();
                                    done();
                                });
                            })
                            .ok();
}

HostController::ShutdownReason HostModel::shutdownReason() const {
    // Checked first because a restart begun here can also bring a power-off event. With both flags
    // set, the laptop is given the more exact reason.
    if (restarting) return HostController::ShutdownReason::restarting;
    if (poweringOff) return HostController::ShutdownReason::sessionChanged;
    return HostController::ShutdownReason::quitting;
}

void HostModel::applicationWillTerminate(std::chrono::milliseconds noticeLimit) {
    // Must run while the engine still exists; without one there is no session to end and no notice
    // to wait for.
    HostController* engine = host();
    if (!engine) return;
    engine->shutdown(shutdownReason());
    // The session's end posted its notice to the main loop: sent now, and
    // given a moment to reach the desktop before the process ends.
    if (context_.runPosted) context_.runPosted();
    if (services_.notices) services_.notices->flush(noticeLimit);
}

// Overwrites just the fields that are set, for showing the window in a chosen state. Nothing is
// stored and the engine isn't told, so a running `refresh` can replace the polled values again.
void HostModel::preview(const Preview& v) {
    if (v.status) assign(status_, *v.status);
    if (v.startupError) assign(startupError_, *v.startupError);
    if (v.running) assign(running_, *v.running);
    if (v.screenRecordingOK) assign(screenRecordingOK_, *v.screenRecordingOK);
    if (v.accessibilityOK) assign(accessibilityOK_, *v.accessibilityOK);
    if (v.micState) assign(micState_, *v.micState);
    if (v.pairCode) assign(pairCode_, *v.pairCode);
    if (v.pairExpires) assign(pairExpires_, *v.pairExpires);
    if (v.pairEnded) assign(pairEnded_, *v.pairEnded);
    if (v.pairCodeReplaced) assign(pairCodeReplaced_, *v.pairCodeReplaced);
    if (v.pairedName) assign(pairedName_, *v.pairedName);
    if (v.roamwiseState) assign(roamwiseState_, *v.roamwiseState);
    if (v.hostProblem) assign(hostProblem_, *v.hostProblem);
    if (v.hostname) assign(hostname_, *v.hostname);
    if (v.loginWindowProblem) assign(loginWindowProblem_, *v.loginWindowProblem);
    if (v.roamwiseEnabled) assign(roamwiseEnabled_, *v.roamwiseEnabled);
    if (v.roamwiseAccount) assign(roamwiseAccount_, *v.roamwiseAccount);
}

// The order sets the priority. A failed start hides all else, and a live session outranks a lost
// permission, so streaming without accessibility still reads as live. Setup is called for only
// while the engine runs.
MenuBarState HostModel::menuBarState() const {
    if (startupError_) return MenuBarState::error;
    if (status_.streaming) return MenuBarState::live;
    if (!running_) return MenuBarState::idle;
    if (!screenRecordingOK_ || !accessibilityOK_) return MenuBarState::setupNeeded;
    return MenuBarState::idle;
}

// This prompt passes its calls on to the wrapped dialog and adds one thing, telling the model
// which laptop was paired. The model is given separately through here, so the prompt can exist
// before it. `lock_` guards the pointer between this call and `report`.
void ModelPinPrompt::tell(std::weak_ptr<HostModel> model) {
    std::lock_guard guard(lock_);
    model_ = std::move(model);
}

void ModelPinPrompt::show(Dialog dialog, std::function<void(Answer)> done) { dialog_->show(std::move(dialog), std::move(done)); }

void ModelPinPrompt::withdraw() { dialog_->withdraw(); }

void ModelPinPrompt::report(Result result) {
    if (result.paired) {
        std::weak_ptr<HostModel> model;
        {
            // The pointer is copied out and the lock released before anything is queued, so the
            // queue is never entered with the lock held.
            std::lock_guard guard(lock_);
            model = model_;
        }
        // Copies the name now, because `result` is moved into the dialog below.
        mainQueue_(common::bindWeak(model, [name = result.laptop](HostModel* m) { m->laptopPaired(name); }));
    }
    dialog_->report(std::move(result));
}

}  // namespace tolvane
