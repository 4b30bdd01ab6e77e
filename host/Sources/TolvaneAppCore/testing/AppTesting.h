#pragma once
// Test doubles of the app's seams and a context of sim backends, a manual
// clock and a main queue that the test drains itself.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostCore/Engine/EngineContext.h"
#include "Platform/sim/SimAccessibilityTrust.h"
#include "Platform/sim/SimAutostart.h"
#include "Platform/sim/SimScreenCaptureAccess.h"
#include "Platform/sim/SimUserDefaults.h"
#include "Platform/sim/SimUserNotificationCenter.h"
#include "TolvaneAppCore/AppContext.h"
#include "TolvaneAppCore/AppSeams.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"
#include "common/testing/TempDir.h"

namespace tolvane::testing {

// Work posted to the "main thread", run when the test says so: what goes
// through poster() and what goes to runner() (a main loop on the test's
// scheduler, where the timers of the app's logic fire).
class ManualMainQueue {
public:
    explicit ManualMainQueue(common::Scheduler& scheduler = common::systemScheduler()) : loop_(scheduler) {}
    AppContext::MainQueue poster() {
        return [this](std::function<void()> work) { work_.push_back(std::move(work)); };
    }
    common::TaskRunner& runner() { return loop_; }
    // Runs everything queued, also what the work queues meanwhile.
    std::size_t drain() {
        std::size_t ran = 0;
        for (;;) {
            while (!work_.empty()) {
                auto next = std::move(work_.front());
                work_.pop_front();
                next();
                ++ran;
            }
            const std::size_t looped = loop_.runPending();
            if (looped == 0 && work_.empty()) return ran;
            ran += looped;
        }
    }
    // The work queued through poster().
    std::size_t size() const { return work_.size(); }

private:
    std::deque<std::function<void()>> work_;
    common::MainLoop loop_;
};

// Sim backends, a manual clock and scheduler, scratch folders, and the
// engine context an engine of the test is built with (over `platform`).
struct AppFixture {
    common::testing::TempDir dir;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    ManualMainQueue main{scheduler};
    common::MainLoop loop;
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    std::shared_ptr<platform::SimAutostart> autostart = std::make_shared<platform::SimAutostart>();
    std::shared_ptr<platform::SimUserNotificationCenter> notifications = std::make_shared<platform::SimUserNotificationCenter>();
    std::shared_ptr<platform::SimScreenCaptureAccess> screen = std::make_shared<platform::SimScreenCaptureAccess>();
    std::shared_ptr<platform::SimAccessibilityTrust> trust = std::make_shared<platform::SimAccessibilityTrust>();
    // The sim platform with the members above; context() hands it out.
    platform::Platform platform = simPlatform();
    EngineContext engineContext{loop, platform, clock, scheduler};
    HostProblems& problems = engineContext.problems;

    AppFixture();
    AppContext context();
    // The scratch program folder the context's program runs from.
    std::filesystem::path programFolder() const { return dir.path() / "lib" / "korvel"; }

private:
    platform::Platform simPlatform() const;
};

class FakePrompts final : public AppPrompts {
public:
    void activate() override { ++activations; }
    RestartAnswer askRestart(const RestartQuestion& question, std::chrono::seconds timeout) override {
        questions.push_back(question);
        lastTimeout = timeout;
        if (whileOpen) whileOpen();
        return answer;
    }
    void showAlert(const std::string& message, const std::string& informative) override {
        alerts.push_back(message + " / " + informative);
    }
    bool confirm(const std::string& message, const std::string&, const std::string& button) override {
        confirms.push_back(message + " [" + button + "]");
        return confirmAnswer;
    }

    RestartAnswer answer;
    bool confirmAnswer = true;
    std::function<void()> whileOpen;
    int activations = 0;
    std::chrono::seconds lastTimeout{0};
    std::vector<RestartQuestion> questions;
    std::vector<std::string> alerts;
    std::vector<std::string> confirms;
};

class FakeSystem final : public SystemActions {
public:
    // Answers at once, or holds the answer in `pendingProbe` (holdProbe).
    void restartDisk(std::function<void(RestartDisk)> done) override {
        RestartDisk answer{{disk, devices, "as the test set it"}, missing};
        if (holdProbe) {
            pendingProbe = [done, answer] { done(answer); };
            return;
        }
        done(answer);
    }
    // Records the passphrase and PCRs; answers with `armResult` at once, or
    // holds it in `pendingArm` (holdArm).
    void armRestart(std::string passphrase, std::string pcrs, std::function<void(ArmResult)> done) override {
        calls.push_back("arm " + pcrs);
        passphrases.push_back(passphrase);
        if (holdArm) {
            pendingArm = [done, result = armResult] { done(result); };
            return;
        }
        done(armResult);
    }
    void disarmRestart(Done done) override {
        calls.push_back("disarm");
        if (done) done(std::nullopt);
    }
    std::optional<std::string> politeRestart() override {
        calls.push_back("restart");
        return restartError;
    }
    std::optional<std::string> unattendedRestart() override {
        calls.push_back("unattended restart");
        return restartError;
    }
    bool politeRestartAsksAppsToQuit() override { return asksAppsToQuit; }
    bool loginWindowInstalled() override { return installed; }
    bool loginWindowCopyIsCurrent(const std::filesystem::path&) override { return current; }
    void installLoginWindow(const std::filesystem::path& bundle, const std::filesystem::path& state, Done done) override {
        calls.push_back("install " + bundle.string() + " " + state.string());
        pending = std::move(done);
    }
    void uninstallLoginWindow(Done done) override {
        calls.push_back("uninstall");
        pending = std::move(done);
    }
    bool loginScreenNeedsX() override { return needsX; }
    void useXForLoginScreen(Done done) override {
        calls.push_back("use X");
        pending = std::move(done);
    }
    // Finishes the waiting install or removal with this outcome.
    void finish(std::optional<std::string> error, bool nowInstalled, bool nowCurrent) {
        installed = nowInstalled;
        current = nowCurrent;
        auto done = std::move(pending);
        pending = nullptr;
        if (done) done(std::move(error));
    }

    DiskUnlock::Boot disk = DiskUnlock::Boot::plain;
    std::vector<std::string> devices;
    std::optional<std::string> missing;
    bool holdProbe = false;
    std::function<void()> pendingProbe;
    ArmResult armResult{ArmResult::Kind::armed, ""};
    bool holdArm = false;
    std::function<void()> pendingArm;
    std::vector<std::string> passphrases;
    bool asksAppsToQuit = true;
    bool installed = true;
    bool current = true;
    bool needsX = false;
    std::optional<std::string> restartError;
    Done pending;
    std::vector<std::string> calls;
};

class FakeFeedback final : public FeedbackTransport {
public:
    void post(const std::string& url, const std::string& json, std::function<void(std::optional<Reply>)> done) override {
        urls.push_back(url);
        bodies.push_back(json);
        done(reply);
    }
    std::optional<Reply> reply = Reply{201, ""};
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
};

}  // namespace tolvane::testing
