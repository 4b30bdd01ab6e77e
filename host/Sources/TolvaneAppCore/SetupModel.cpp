/*
 * Keeps the setup checklist's state current and runs the fixes a person starts from it. A quick
 * pass reads the context, the engine and the environment at once, while a slow pass runs in the
 * background and posts its result to the main queue. Changes to the shown state go through set(),
 * which calls onChange. Administrator steps, consent dialogs and the shell extension each have a
 * marker that refuses a second run until the completion clears it. What is shown afterwards comes
 * from reading the system again, not from assuming the action worked.
 */
#include "TolvaneAppCore/SetupModel.h"

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostState.h"
#include "TolvaneAppCore/HostModel.h"
#include "common/Files.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace fs = std::filesystem;

std::string adminChange(AdminAction action) {
    switch (action) {
        case AdminAction::wakeForNetwork: return "turn on Wake-on-LAN";
        case AdminAction::firewall: return "let " + std::string(Brand::name) + " through the firewall";
        case AdminAction::microphone: return "install the sound server's tools (" + std::string(soundToolsPackage) + ")";
        case AdminAction::input: return "allow the virtual keyboard and mouse";
        case AdminAction::readSettings: return "read the firewall and Wake-on-LAN settings";
    }
    // Reached just for a value outside the enumerators; with no default label, a compiler can warn
    // when a new action lacks its phrase.
    return {};
}

// Unknown counts as passing: an empty optional equals neither true nor false, so only a definite
// "off" or "blocked" fails. A snapshot with nothing filled in is reachable, while having no
// snapshot at all is not.
bool SetupState::reachable(bool keepAwake) const {
    if (!keepAwake || !checks) return false;
    if (checks->wakeForNetwork == false) return false;
    if (const auto& fw = checks->firewall) {
        // The blocking flags count only while the firewall is enabled; enabled = false with
        // blocksAll = true still passes.
        if (fw->enabled && (fw->blocksAll || fw->appBlocked == true)) return false;
    }
    return true;
}

int SetupState::doneCount(bool keepAwake) const {
    int n = 0;
    // A Remote Desktop switch that is notNeeded does not hold this step back; only unconfirmed
    // does.
    if (pictureReady() && remoteDesktop != RemoteDesktop::unconfirmed) ++n;
    if (inputReady()) ++n;
    if (mic == MicState::waiting || mic == MicState::receiving) ++n;
    if (reachable(keepAwake)) ++n;
    if (pairedCount >= 1) ++n;
    return n;
}

// Walks both texts in step and stops at the first difference. Digit runs are compared as text and
// not converted to integers, so a very long run cannot overflow.
int numericCompare(std::string_view a, std::string_view b) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // The loops below drop leading zeros but keep one digit, so "02" equals "2" and "00"
            // equals "0".
            std::string_view ra = a.substr(i, ei - i);
            std::string_view rb = b.substr(j, ej - j);
            while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
            while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
            // Without leading zeros the longer run is the larger number: "10" beats "9" on length
            // alone. Runs of equal length order correctly as text, "12" before "15".
            if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
            if (const int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
            // Skips the full runs, dropped zeros included, so the two positions may move by
            // different amounts.
            i = ei;
            j = ej;
            continue;
        }
        // A digit facing a non-digit also ends here. The unsigned casts give bytes above 127 the
        // same order whether or not char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // One text ran out with no difference found, so the one with something left is greater:
    // "1.2.1" comes after "1.2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

InputPath inputPath(const platform::AccessibilityTrust* trust, bool xDisplay) {
    using platform::InputRoute;
    if (!trust) return InputPath::blocked;
    const InputRoute route = trust->route();
    // Without trust the route does not matter, except for the portal, where the person can still
    // grant access and the step can offer to ask.
    if (!trust->isTrusted()) return route == InputRoute::portal ? InputPath::portalConsent : InputPath::blocked;
    switch (route) {
        case InputRoute::xtest: return InputPath::xtest;
        case InputRoute::uinput: return InputPath::uinput;
        case InputRoute::compositor: return InputPath::compositor;
        case InputRoute::portal: return InputPath::portal;
        case InputRoute::unknown: break;
    }
    // A backend that does not say: the X display's while it answers, else uinput.
    return xDisplay ? InputPath::xtest : InputPath::uinput;
}

// The model must be owned by a shared_ptr: its completions are bound through weak_from_this(),
// which is empty for an object without a shared owner.
SetupModel::SetupModel(std::shared_ptr<HostModel> model, std::shared_ptr<SetupSystem> system, Background background)
    : live_(true), model_(std::move(model)), system_(std::move(system)), background_(std::move(background)) {
    if (!background_) background_ = [](std::function<void()> work) { common::globalPool().async(std::move(work)); };
}

std::shared_ptr<SetupModel> SetupModel::fixed(SetupState state, std::optional<AdminAction> working,
                                              std::optional<AdminProblem> adminProblem) {
    // make_shared cannot reach the private constructor, hence the plain new. model_ and system_
    // stay null here, and live_ = false makes the methods return before they use them.
    std::shared_ptr<SetupModel> m(new SetupModel());
    m->state_ = std::move(state);
    m->working_ = working;
    m->adminProblem_ = std::move(adminProblem);
    return m;
}

SetupModel::~SetupModel() { stopWatching(); }

std::string SetupModel::appPath() const {
    if (!model_) return {};
    const AppContext& c = model_->context();
    // programFolder is dereferenced only once inProgramFolder() has confirmed it; otherwise the
    // executable itself names the app.
    if (c.inProgramFolder()) return c.programFolder->string();
    return c.executablePath.string();
}

// set() notifies after each field, changed or not, so onChange runs many times in one pass, with
// later fields still holding the previous pass's values.
void SetupModel::refreshQuick() {
    if (!live_) return;
    const auto& p = model_->context().platform;
    const auto& access = p.screenCaptureAccess;
    const auto captured = access ? access->state() : platform::ScreenCaptureState::noDisplay;
    const std::string desktop = access ? access->waylandDesktop() : std::string();
    PictureSource picture = PictureSource::noDisplay;
    if (captured == platform::ScreenCaptureState::granted) {
        // Both sources report "granted"; an empty desktop name is what tells X11 from Wayland.
        picture = desktop.empty() ? PictureSource::x11 : PictureSource::wayland;
    } else if (captured == platform::ScreenCaptureState::needsConsent) {
        picture = PictureSource::needsConsent;
    }
    set(state_.picture, picture);
    set(state_.display, common::environment("DISPLAY"));
    set(state_.wayland, common::environment("WAYLAND_DISPLAY"));
    set(state_.waylandDesktop, desktop);
    set(state_.desktopRefusal, access ? access->refusal() : std::string());
    set(state_.input, inputPath(p.accessibilityTrust.get(), picture == PictureSource::x11));
    // Asked once and then kept for the model's lifetime; without a system the kept answer is
    // false.
    if (!entitled_) entitled_ = system_ && system_->hasPersistentContentCapture();
    RemoteDesktop rd = RemoteDesktop::notNeeded;
    if (*entitled_) {
        // Read afresh on each pass, which is how confirmRemoteDesktop() takes effect. A missing
        // store or value counts as unconfirmed.
        const bool confirmed = p.userDefaults && p.userDefaults->boolean("remoteDesktopConfirmed").value_or(false);
        rd = confirmed ? RemoteDesktop::confirmed : RemoteDesktop::unconfirmed;
    }
    set(state_.remoteDesktop, rd);
    HostController* engine = model_->host();
    const auto& mic = model_->engine().mic;
    set(state_.mic, engine && mic && mic->state ? mic->state() : MicState::unavailable);
    set(state_.micName, engine && mic && mic->deviceName ? mic->deviceName() : std::optional<std::string>());
    // The preview count stands in only while there is no engine; a running engine's own count
    // replaces it.
    std::int64_t paired = model_->previewPairedCount.value_or(0);
    if (engine) paired = static_cast<std::int64_t>(engine->state().pairedCount());
    set(state_.pairedCount, paired);
    set(state_.shellExtensionApplies, p.shellExtension != nullptr);
}

// A request made while a check runs is dropped, not queued. checking_ stays set from here until
// the result has arrived on the main queue.
void SetupModel::refreshChecks() {
    if (!live_ || checking_ || !system_) return;
    checking_ = true;
    const std::string path = appPath();
    std::weak_ptr<SetupModel> weak = weak_from_this();
    const auto queue = model_->context().mainQueue;
    auto system = system_;
    auto extension = model_->context().platform.shellExtension;
    // The work owns copies of what it needs and holds the model only weakly, so it neither touches
    // model fields off the main thread nor keeps a closed model alive.
    background_([weak, queue, system, extension, path] {
        SetupSnapshot snapshot = system->runChecks(path);
        std::optional<platform::ShellExtension::Status> shell;
        if (extension) shell = extension->status();
        queue(common::bindWeak(weak, [snapshot, shell](SetupModel* self) {
            self->set(self->state_.checks, std::optional<SetupSnapshot>(snapshot));
            if (shell) self->set(self->state_.shellExtension, shell);
            // Cleared last, so a refreshChecks() called from onChange during the two updates above
            // is still dropped.
            self->checking_ = false;
        }));
    });
}

// Guarded by its own flag, so it can run alongside an administrator action.
void SetupModel::enableShellExtension() {
    if (!live_ || enablingShellExtension_) return;
    auto extension = model_->context().platform.shellExtension;
    if (!extension) return;
    set(enablingShellExtension_, true);
    set(shellExtensionProblem_, std::optional<std::string>());
    std::weak_ptr<SetupModel> weak = weak_from_this();
    const auto queue = model_->context().mainQueue;
    background_([weak, queue, extension] {
        const common::Status done = extension->enable();
        // Read even after a failed enable(), so the state shows what the shell reports and not
        // what was asked for.
        const platform::ShellExtension::Status status = extension->status();
        queue(common::bindWeak(weak, [done, status](SetupModel* self) {
            self->set(self->state_.shellExtension, std::optional<platform::ShellExtension::Status>(status));
            if (!done.ok()) self->set(self->shellExtensionProblem_, std::optional<std::string>(done.message()));
            // Released after the status and the problem are in place, so the notification that
            // ends the run already finds both.
            self->set(self->enablingShellExtension_, false);
        }));
    });
}

void SetupModel::startWatching() {
    if (!live_ || timer_.active()) return;
    // Both passes run at once so that the window need not wait for the first tick, or ten seconds
    // for the first full check.
    refreshQuick();
    refreshChecks();
    timer_ = model_->context().mainLoop->postRepeating(std::chrono::seconds(1),
                                                       common::bindWeak(weak_from_this(), &SetupModel::tick));
    activation_ = true;
}

// On the main loop, every second while watching (a cancelled timer's queued
// run never starts).
void SetupModel::tick() {
    refreshQuick();
    ++ticks_;
    // ticks_ is not reset by stopping. Closed at 13 and reopened, the window gets its check from
    // startWatching() and the next periodic one at 20, seven ticks later.
    if (ticks_ % 10 == 0) refreshChecks();
}

void SetupModel::stopWatching() {
    timer_.cancel();
    activation_ = false;
}

void SetupModel::applicationDidBecomeActive() {
    if (!live_ || !activation_) return;
    refreshQuick();
    refreshChecks();
}

// Only the part before the first colon is examined: "not a url" has none, ":x" has an empty
// scheme, and "1a:b" starts with a digit, so all three are dropped.
void SetupModel::openSettings(const std::string& url) {
    if (!live_ || !system_) return;
    // A valid address has a scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return;
    }
    system_->openURL(url);
}

void SetupModel::turnOnWakeForNetwork() {
    // system_ is tested here as well as in runAdmin(), because the task is built from it before
    // that call.
    if (!live_ || !system_) return;
    runAdmin(AdminAction::wakeForNetwork, system_->wakeForNetworkTask());
}

void SetupModel::allowThroughFirewall() {
    if (!live_ || !system_) return;
    runAdmin(AdminAction::firewall, system_->allowInFirewallTask(appPath()));
}

void SetupModel::allowInput() {
    if (!live_ || !system_) return;
    runAdmin(AdminAction::input, system_->allowInputTask());
}

void SetupModel::askForConsent(Consent what) {
    if (!live_ || asking_) return;
    const auto& p = model_->context().platform;
    auto access = p.screenCaptureAccess;
    auto trust = p.accessibilityTrust;
    // Only the backend that will be asked has to exist; a missing input backend does not stop a
    // picture request.
    if (what == Consent::picture ? !access : !trust) return;
    set(asking_, std::optional<Consent>(what));
    set(consentProblem_, std::optional<ConsentProblem>());
    std::weak_ptr<SetupModel> weak = weak_from_this();
    const auto queue = model_->context().mainQueue;
    // The dialog waits for the person: never on the main thread.
    background_([weak, queue, what, access, trust] {
        auto answer = what == Consent::picture ? access->request() : trust->request();
        queue(common::bindWeak(weak, [what, answer = std::move(answer)](SetupModel* self) {
            self->set(self->asking_, std::optional<Consent>());
            if (!answer.ok()) self->set(self->consentProblem_, std::optional<ConsentProblem>({what, answer}));
            // Picks up the new access state at once, whether the request was granted or refused.
            self->refreshQuick();
        }));
    });
}

void SetupModel::installSoundTools() {
    if (!live_ || !system_) return;
    runAdmin(AdminAction::microphone, system_->installSoundToolsTask());
}

void SetupModel::startSoundServer() {
    // Refused while an administrator action runs, since both report through adminProblem_.
    // working_ itself is left unset.
    if (!live_ || working_ || !system_) return;
    set(adminProblem_, std::optional<AdminProblem>());
    system_->startSoundServer(common::bindWeak(weak_from_this(), [](SetupModel* self, std::optional<std::string> error) {
        if (error) {
            const FriendlyProblem problem{FriendlyProblem::Kind::other, "The sound server didn't start.",
                                          "Log out of the desktop and back in, then try again.", *error};
            // Filed under the microphone action, with the raw error kept as the details behind the
            // fixed wording.
            self->set(self->adminProblem_, std::optional<AdminProblem>(AdminProblem{AdminAction::microphone, problem}));
        }
        self->refreshQuick();
        self->refreshChecks();
    }));
}

void SetupModel::runAdmin(AdminAction action, const SetupSystem::Task& task) {
    if (!system_) return;
    asAdministrator(action, [system = system_, action, task](SetupSystem::Done done) {
        // An empty task means there is nothing to change. The reason travels through done like an
        // error, so working_ is released and the notice shown without a password prompt.
        if (task.empty()) {
            if (done) done(system->nothingToChange(action));
            return;
        }
        system->runAdmin(task, system->adminPrompt(action), std::move(done));
    });
}

void SetupModel::checkAsAdministrator() {
    if (!system_) return;
    asAdministrator(AdminAction::readSettings,
                    [system = system_](SetupSystem::Done done) { system->checkAsAdministrator(std::move(done)); });
}

// The single gate for administrator steps. working_ is released only by the callback given to
// start, so start must see that it is called on every path.
void SetupModel::asAdministrator(AdminAction action, std::function<void(SetupSystem::Done)> start) {
    if (!live_ || working_ || !system_) return;
    set(working_, std::optional<AdminAction>(action));
    set(adminProblem_, std::optional<AdminProblem>());
    start(common::bindWeak(weak_from_this(), [action](SetupModel* self, std::optional<std::string> error) {
        self->set(self->working_, std::optional<AdminAction>());
        if (error) {
            // Some errors yield no problem, such as a prompt the person cancelled; the step then
            // ends without a notice.
            if (auto problem = FriendlyProblem::admin(*error, adminChange(action))) {
                self->set(self->adminProblem_, std::optional<AdminProblem>(AdminProblem{action, *problem}));
            }
        }
        self->refreshQuick();
        self->refreshChecks();
    }));
}

void SetupModel::dismissAdminProblem() {
    if (live_) set(adminProblem_, std::optional<AdminProblem>());
}

void SetupModel::confirmRemoteDesktop() {
    if (!live_) return;
    // Stored first and read back by refreshQuick(); with no store the step stays unconfirmed.
    if (auto& defaults = model_->context().platform.userDefaults) defaults->set("remoteDesktopConfirmed", true);
    refreshQuick();
}

}  // namespace tolvane
