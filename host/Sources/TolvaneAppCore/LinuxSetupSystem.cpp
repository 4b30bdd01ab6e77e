/*
 * Answers the setup window's questions about this computer and carries out its fixes. A check
 * probes the system, fills gaps with a recent administrator's reading, and stores the merged
 * report, from which the wake and firewall tasks and the firewall prompt are later built; without
 * a check those tasks come out empty. Slow work runs on the administrator queue or the pool, and
 * its outcome returns through a callback. One mutex guards the last report and another the
 * administrator's answers, and the two are not held together.
 */
#include "TolvaneAppCore/LinuxSetupSystem.h"

#include "HostCore/Core/PortLayout.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/AdministratorShell.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {

// `report` with what an administrator read (`answered`, starting from
// `asked`) where it still cannot tell, and only while the interface and the
// kind of firewall are the same.
void withAdministratorAnswers(SetupChecks::Report& report, const SetupChecks::Report& asked,
                              const SetupChecks::Report& answered) {
    SetupChecks::Facts& f = report.facts;
    // The wake setting belongs to one interface. If the read began on enp3s0 and the default route
    // now uses wlp2s0, the old answer is left out and the flag stays set.
    if (f.wakeNeedsAdministrator && !answered.facts.wakeNeedsAdministrator && f.interface == asked.facts.interface) {
        report.snapshot.wakeForNetwork = answered.snapshot.wakeForNetwork;
        f.wakeNeedsAdministrator = false;
    }
    // The current kind is compared with the one the read started from, not the one it returned,
    // because the read may itself refine the kind. The firewall facts are then copied as a set,
    // since the fix is built from them together.
    if (f.rulesNeedAdministrator && !answered.facts.rulesNeedAdministrator && f.firewall == asked.facts.firewall) {
        report.snapshot.firewall = answered.snapshot.firewall;
        f.firewall = answered.facts.firewall;
        f.nftFamily = answered.facts.nftFamily;
        f.nftTable = answered.facts.nftTable;
        f.nftChain = answered.facts.nftChain;
        f.nftInConfig = answered.facts.nftInConfig;
        f.rulesNeedAdministrator = false;
    }
}

}  // namespace

LinuxSetupSystem::LinuxSetupSystem(AppContext::MainQueue mainQueue, AdminScript& admin, Options options,
                                   common::Clock& clock)
    : mainQueue_(std::move(mainQueue)), admin_(admin), options_(std::move(options)), clock_(&clock) {
    // The probe, the administrator's read and the firewall fix all use this list, so what is
    // checked and what is opened stay the same.
    if (options_.ports.empty()) options_.ports = SetupChecks::hostPorts(PortLayout::processOffset());
}

SetupSnapshot LinuxSetupSystem::runChecks(const std::string&) {
    // Probing happens before either lock is taken, so a slow tool doesn't hold up facts() on
    // another thread.
    SetupChecks::Report report = SetupChecks::probe(options_.ports, options_.probes);
    {
        std::lock_guard lock(answers_->mutex);
        // `asked`, `answered` and `at` are set together under this mutex, so a present `answered`
        // means `asked` can be dereferenced too. The limit is exclusive: an answer 4:59 old is
        // used, one exactly 5:00 old is dropped.
        if (answers_->answered && clock_->now() - answers_->at < administratorAnswersLast) {
            withAdministratorAnswers(report, *answers_->asked, *answers_->answered);
        } else {
            answers_->asked.reset();
            answers_->answered.reset();
        }
    }
    {
        std::lock_guard lock(mutex_);
        // The merged report is kept, so fixes and prompts also build on what the administrator
        // read.
        last_ = report;
    }
    const SetupChecks::Snapshot& s = report.snapshot;
    SetupSnapshot out;
    out.wakeForNetwork = s.wakeForNetwork;
    out.fileVaultOn = s.fileVaultOn;
    // No firewall result leaves the field absent, which differs from a firewall that is present
    // but off.
    if (s.firewall) out.firewall = SetupSnapshot::Firewall{s.firewall->enabled, s.firewall->blocksAll, s.firewall->appBlocked};
    out.sound = options_.sound ? options_.sound() : probeSound();
    // Taken after the merge, so it turns false once the administrator's answers have covered both
    // settings.
    out.administratorCanTell = report.facts.wakeNeedsAdministrator || report.facts.rulesNeedAdministrator;
    return out;
}

void LinuxSetupSystem::checkAsAdministrator(Done done) {
    // The copy is made in a lambda so the lock ends with it. The job then works from this one
    // report, even if another check replaces `last_` while the password dialog is open.
    const SetupChecks::Report last = [this] {
        std::lock_guard lock(mutex_);
        return last_;
    }();
    platform::AdministratorShell* shell = admin_.shell();
    if (!shell) {
        // This failure also goes through the main queue, so `done` is delivered the same way on
        // both paths.
        mainQueue_([done] {
            if (done) done(std::string("Korvel couldn't ask for an administrator password."));
        });
        return;
    }
    // On the administrator queue, so its password dialog never overlaps another.
    admin_.post([answers = answers_, last, ports = options_.ports, probes = options_.probes, shell,
                 clock = clock_, queue = mainQueue_, done] {
        // The job holds copies and the shared answers rather than `this`, so it doesn't depend on
        // this object's lifetime. Shell and clock are plain pointers and must still exist when it
        // runs.
        auto read = SetupChecks::probeAsAdministrator(last, ports, *shell, probes);
        // A cancelled password dialog is the person's choice and isn't logged, though `done` still
        // receives it.
        if (read.error && !AdminScript::isCancel(*read.error))
            Log::warn("setup", "administrator couldn't read the settings: " + *read.error);
        {
            std::lock_guard lock(answers->mutex);
            // Stored even after an error: the merge takes just the parts whose needs-administrator
            // flag the read has cleared. The time is noted after the read, so waiting at the
            // dialog doesn't use up the five minutes.
            answers->asked = last;
            answers->answered = std::move(read.report);
            answers->at = clock->now();
        }
        queue([done, error = read.error] {
            if (done) done(error);
        });
    });
}

bool LinuxSetupSystem::hasPersistentContentCapture() { return SetupChecks::hasPersistentContentCapture(); }

SetupChecks::Facts LinuxSetupSystem::facts() const {
    std::lock_guard lock(mutex_);
    return last_.facts;
}

// Without the facts of a check, the fix says so instead of guessing.
SetupSystem::Task LinuxSetupSystem::wakeForNetworkTask() { return SetupChecks::wakeOnLanTask(facts()).value_or(Task{}); }

// The path is ignored because the rules open ports, not a program. With ufw active the task looks
// like "allow-ports", "ufw" and two port lists.
SetupSystem::Task LinuxSetupSystem::allowInFirewallTask(const std::string&) {
    return SetupChecks::allowPortsTask(facts(), options_.ports).value_or(Task{});
}

SetupSystem::Task LinuxSetupSystem::allowInputTask() {
    return {AdministratorTasks::info(AdministratorTasks::Verb::inputAccess).name};
}

SetupSystem::Task LinuxSetupSystem::installSoundToolsTask() {
    return {AdministratorTasks::info(AdministratorTasks::Verb::soundTools).name};
}

std::string LinuxSetupSystem::nothingToChange(AdminAction action) {
    switch (action) {
        case AdminAction::wakeForNetwork: return "No wired network interface carries the default route.";
        case AdminAction::firewall: return "No active firewall was found to change.";
        default: return SetupSystem::nothingToChange(action);
    }
}

// Only the exit status counts, so both outputs are discarded. A tool that is found but doesn't
// succeed, for whatever reason, is reported as a server that is down.
SoundTools LinuxSetupSystem::probeSound(const std::string& program) {
    const auto pactl = common::findProgram(program);
    if (!pactl) return SoundTools::missing;
    common::ProcessOptions options;
    options.argv = {*pactl, "info"};
    options.stdoutMode = common::ProcessOptions::Output::null;
    options.stderrMode = common::ProcessOptions::Output::null;
    const common::ProcessResult result = common::runProcess(options, {}, std::chrono::seconds(3));
    return result.succeeded() ? SoundTools::ready : SoundTools::serverDown;
}

// The default tries two commands of up to 20 seconds each, so it runs on the pool and just the
// result goes to the main queue.
void LinuxSetupSystem::startSoundServer(Done done) {
    auto start = options_.startSoundServer;
    if (!start) {
        start = []() -> std::optional<std::string> {
            // PipeWire's PulseAudio service, else PulseAudio itself.
            common::ProcessOptions options;
            options.argv = {"systemctl", "--user", "start", "pipewire-pulse.service"};
            options.stdoutMode = common::ProcessOptions::Output::null;
            options.stderrMode = common::ProcessOptions::Output::null;
            if (common::runProcess(options, {}, std::chrono::seconds(20)).succeeded()) return std::nullopt;
            options.argv = {"pulseaudio", "--start"};
            // The first attempt's errors are dropped because a fallback follows. This is the last
            // attempt, so its error output is kept as the text for the caller, with the exit
            // status standing in when it is empty.
            options.stderrMode = common::ProcessOptions::Output::pipe;
            const common::ProcessResult result = common::runProcess(options, {}, std::chrono::seconds(20));
            if (result.succeeded()) return std::nullopt;
            if (!result.err.empty()) return result.err;
            return std::string("the sound server did not start (status ") + std::to_string(result.exitStatus) + ")";
        };
    }
    common::globalPool().async([start, done, queue = mainQueue_] {
        auto error = start();
        queue([done, error] {
            if (done) done(error);
        });
    });
}

std::string LinuxSetupSystem::adminPrompt(AdminAction action) {
    switch (action) {
        case AdminAction::wakeForNetwork: return SetupChecks::AdminPrompt::wakeForNetwork;
        case AdminAction::firewall: {
            // One copy serves both tests below, so a check finishing in between can't mix two
            // reports.
            const SetupChecks::Facts f = facts();
            // nftables rules no file makes again are gone after a restart; the prompt says so.
            if (f.firewall == SetupChecks::FirewallKind::nftables && !SetupChecks::allowPortsLasts(f))
                return SetupChecks::AdminPrompt::firewallUntilRestart;
            return SetupChecks::AdminPrompt::firewall;
        }
        case AdminAction::microphone:
            return "Korvel wants to install " + std::string(soundToolsPackage) +
                   ", so apps on this computer can hear your laptop's mic.";
        case AdminAction::input:
            return "Korvel wants to let the person at this computer use a virtual keyboard and mouse, so your "
                   "laptop's typing and clicks reach it.";
        case AdminAction::readSettings: return SetupChecks::AdminPrompt::readFirewall;
    }
    return SetupChecks::AdminPrompt::generic;
}

// The answers are dropped before the task starts, so a task that fails or is cancelled also sends
// later checks back to what the user can read.
void LinuxSetupSystem::runAdmin(const Task& task, const std::string& prompt, Done done) {
    // A fix changes what an administrator read.
    {
        std::lock_guard lock(answers_->mutex);
        answers_->asked.reset();
        answers_->answered.reset();
    }
    // The answer arrives on the main loop, which is the app's main thread.
    admin_.run(task, prompt, [done](std::optional<std::string> error) {
        if (done) done(std::move(error));
    });
}

void LinuxSetupSystem::openURL(const std::string& url) {
    common::ProcessOptions options;
    options.argv = {"xdg-open", url};
    options.stdoutMode = common::ProcessOptions::Output::null;
    options.stderrMode = common::ProcessOptions::Output::null;
    options.newSession = true;
    int error = 0;
    std::shared_ptr<common::Subprocess> child = common::Subprocess::spawn(options, &error);
    // A failed start is only logged; the caller gets no result.
    if (!child) {
        Log::info("app", "couldn't open " + url);
        return;
    }
    // Reaped on the pool, so no finished child lingers.
    common::globalPool().async([child] { child->wait(); });
}

}  // namespace tolvane
