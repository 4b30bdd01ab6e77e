/*
 * Runs the remote-access agent as a child process and turns what it reports into a state the host
 * can show. Public calls post to one sequence, which owns the process, the ticket and the timers.
 * Starting writes the config, launches the agent and begins polling; a waiting thread reports the
 * agent's exit back to the sequence, which starts it again after a growing delay. publish()
 * carries each state to the main loop, where the locked copies are updated and the callback runs.
 * The link queries skip all this and read the status file directly.
 */
#include "HostCore/Roamwise/RoamwiseController.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/PortLayout.h"
#include "HostCore/Roamwise/RoamwiseAccount.h"
#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "HostCore/Roamwise/RoamwisePins.h"
#include "Platform/ProgramFolder.h"
#include "Platform/UserDefaults.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Required.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* category = "roamwise";

}  // namespace

std::string RoamwiseState::label() const {
    switch (kind_) {
        case Kind::off:
            return "Off";
        case Kind::starting:
            return "Starting";
        case Kind::ready:
            return "Ready";
        case Kind::connectedDirect:
            return "Connected direct";
        case Kind::connectedRelay:
            return "Connected via relay";
        case Kind::error:
            return message_;
    }
    // The switch covers every kind, so this is reached only by a value outside the enum.
    return {};
}

// Maps the agent's own words to what the user sees. The order matters: without a status the agent
// hasn't reported yet, and a stale one is turned away before its content is read, since an old
// file would go on saying "connected".
RoamwiseState RoamwiseState::from(const std::optional<RoamwiseAgentStatus>& status, bool stale) {
    if (!status) return starting();
    if (stale) return error("The Roamwise helper stopped answering.");
    const std::string& s = status->state;
    if (s == "ready") return ready();
    if (s == "connected") {
        // Connected with no session left means that nobody is using the link, so it shows as
        // ready.
        if (status->sessions.empty()) return ready();
        // One direct session is enough for "direct"; the relay is shown only when no session has a
        // direct path.
        for (const auto& session : status->sessions)
            if (session.path == "direct") return connectedDirect();
        return connectedRelay();
    }
    if (s == "starting" || s == "signing_in") return starting();
    if (s == "stopped") return off();
    if (s == "signed_out") return error("Korvel Roamwise is waiting to sign in again.");
    // Any other state counts as trouble. The agent's own detail is preferred, and the fixed
    // sentence serves when it is empty.
    if (!status->detail.empty()) return error(status->detail);
    return error("Korvel Roamwise can't reach its server.");
}

// A credential source passed in wins over the account; with neither, the function stays empty. The
// one made from the account holds a plain pointer, so it must not be called once account_ is gone.
// Callbacks that need a weak reference to the controller are left to create(), as none exists
// during construction.
RoamwiseController::RoamwiseController(Init init)
    : directory_(std::move(init.directory)),
      agentURL_(std::move(init.agentURL)),
      keys_(std::move(init.keys)),
      pins_(std::move(init.pins)),
      tickets_(std::move(init.tickets)),
      account_(std::move(init.account)),
      credential_(init.credential ? std::move(init.credential)
                  : account_ ? std::function<std::optional<RoamwiseCredential>()>(
                                   [account = account_.get()] { return account->credential(); })
                             : nullptr),
      isPaired_(std::move(init.isPaired)),
      macName_(std::move(init.macName)),
      defaults_(std::move(init.defaults)),
      clock_(init.clock ? *init.clock : common::systemClock()),
      scheduler_(init.scheduler ? *init.scheduler : common::systemScheduler()),
      mainLoop_(common::required(init.mainLoop, "RoamwiseController's main loop")),
      now_(init.now ? std::move(init.now) : std::function<Date()>([clock = &clock_] { return clock->wallNow(); })),
      portOffset_(init.portOffset.value_or(PortLayout::processOffset())),
      switchedOn_(std::move(init.switchedOn)),
      sequence_("roamwise", common::globalPool(), scheduler_) {}

// The callbacks are attached only once a shared_ptr owns the object, because weak references need
// one. Being weak, they neither keep the controller alive nor call into it after it is gone, even
// when the pins or the account outlive it.
std::shared_ptr<RoamwiseController> RoamwiseController::create(Init init) {
    std::shared_ptr<RoamwiseController> controller(new RoamwiseController(std::move(init)));
    std::weak_ptr<RoamwiseController> weak = controller;
    if (controller->pins_) controller->pins_->setOnChange(common::bindWeak(weak, &RoamwiseController::pairingChanged));
    if (controller->account_)
        controller->account_->setOnChange(common::bindWeak(weak, &RoamwiseController::credentialChanged));
    return controller;
}

RoamwiseController::~RoamwiseController() = default;

fs::path RoamwiseController::defaultDirectory() { return Brand::stateDirectory() / "RoamwiseAgent"; }

fs::path RoamwiseController::agentBeside(const fs::path& program) {
    return platform::ProgramFolder::file(platform::ProgramFolder::of(program), platform::ProgramFolder::agentProgram);
}

std::string RoamwiseController::missingAgentText(const fs::path& agent) {
    return std::string(Brand::name) + " can't find its Roamwise helper, " + agent.filename().string() + ", in " +
           agent.parent_path().string() + ", so remote access is off.";
}

void RoamwiseController::setOnChange(std::function<void(const RoamwiseState&)> changed) {
    // Stored without a lock and called on the main loop, so it should be set there, before
    // start().
    onChange_ = std::move(changed);
}

RoamwiseState RoamwiseController::state() const {
    // Returns a copy under the lock, because the main loop replaces the value while other threads
    // ask. It can trail the sequence's own queueState_ for a moment.
    std::lock_guard<std::mutex> guard(publishedLock_);
    return state_;
}

std::optional<RoamwiseAgentStatus> RoamwiseController::status() const {
    std::lock_guard<std::mutex> guard(publishedLock_);
    return status_;
}

bool RoamwiseController::isEnabled() const {
    // Remote access is off when there are no settings or the key was never set.
    return defaults_ && defaults_->boolean(enabledKey).value_or(false);
}

void RoamwiseController::setEnabled(bool enabled) {
    // The choice is saved before anything starts or stops, so resume() finds it on the next run
    // even if starting fails.
    if (defaults_) defaults_->set(enabledKey, enabled);
    if (!enabled) {
        stop();
        return;
    }
    if (switchedOn_) switchedOn_();
    start();
}

void RoamwiseController::start() {
    // Returns at once; success or failure shows up later through publish(). A task that runs after
    // the controller is gone does nothing.
    sequence_.post(common::bindWeak(weak_from_this(), &RoamwiseController::startOnSequence));
}

void RoamwiseController::stop() {
    sequence_.post(common::bindWeak(weak_from_this(), &RoamwiseController::stopOnSequence));
}

void RoamwiseController::resume() {
    if (isEnabled()) start();
}

void RoamwiseController::shutdown() {
    // On return the agent has been sent SIGTERM and the timers are cancelled, but the agent itself
    // may still be winding down.
    runAndWait([this] { stopOnSequence(); });
}

// The caller holds the controller, and the wait ends only once the task has
// run, so the task may use `this` and the caller's locals.
void RoamwiseController::runAndWait(const std::function<void()>& task) {
    // On the sequence itself a wait would never end, since the posted task could run only after
    // the current one returns. The task is therefore run in place.
    if (sequence_.runsTasksInCurrentSequence()) {
        task();
        return;
    }
    sequence_.post(task);
    common::waitForPosted(sequence_);
}

// With no agent running there is nothing to update: startOnSequence() writes the config afresh,
// with the pairings of that moment, before it launches.
void RoamwiseController::pairingChanged() {
    sequence_.post(common::bindWeak(weak_from_this(), [](RoamwiseController* self) {
        if (self->process_) self->writeConfigOnSequence();
    }));
}

void RoamwiseController::setTicketEvery(double seconds) {
    sequence_.post(common::bindWeak(weak_from_this(),
                                    [seconds](RoamwiseController* self) { self->ticketEvery_ = seconds; }));
}

void RoamwiseController::setStaleAfter(double seconds) {
    sequence_.post(common::bindWeak(weak_from_this(),
                                    [seconds](RoamwiseController* self) { self->staleAfter_ = seconds; }));
}

bool RoamwiseController::isPaired(const std::string& fingerprint) const {
    // Without a check to ask, no fingerprint counts as paired, so writeConfigOnSequence() filters
    // with a test that refuses everyone.
    return isPaired_ && isPaired_(fingerprint);
}

RoamwiseController::Snapshot RoamwiseController::snapshot() {
    Snapshot s;
    // All fields are copied within one task, so they belong to the same moment and no lock is
    // needed.
    runAndWait([this, &s] {
        s.running = process_ != nullptr;
        s.pid = process_ ? process_->pid() : 0;
        s.stopping = stopping_;
        s.restarts = restarts_;
        s.polling = poll_.active();
        s.lastTicket = lastTicket_;
        s.nextTicketAt = nextTicketAt_;
        s.askedWith = askedWith_;
        s.failures = failures_;
        s.ticketProblem = ticketProblem_;
        s.fetching = fetching_;
        s.queueState = queueState_;
    });
    return s;
}

// ---- starting and stopping ----

void RoamwiseController::makeDirectory() {
    // Creation follows the umask, so the chmod brings the folder to 0700, and it also tightens one
    // that already existed. Both calls report failure by throwing, and both callers catch it.
    fs::create_directories(directory_);
    if (::chmod(directory_.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "couldn't protect " + directory_.string());
}

void RoamwiseController::startOnSequence() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    // A second start with a live agent changes nothing. During a restart delay there is no
    // process, so a start launches at once, and the timer then finds process_ set and does
    // nothing.
    if (process_) return;
    stopping_ = false;
    std::optional<std::string> failure;
    try {
        makeDirectory();
        // The key is asked for early so that a problem with it is shown before any file is
        // touched; launchOnSequence() reads it again for use.
        if (const auto key = keys_->privateKey(); !key.ok()) failure = key.status().message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        Log::error(category, "can't start: " + *failure);
        publish(RoamwiseState::error(*failure));
        return;
    }
    struct stat st {};
    // The regular-file test is needed because a folder with search permission would pass the
    // access check.
    if (::stat(agentURL_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(agentURL_.c_str(), X_OK) != 0) {
        Log::error(category, "the agent isn't in the program folder: " + agentURL_.string());
        publish(RoamwiseState::error(missingAgentText(agentURL_)));
        return;
    }
    // This has to run before the status file is removed, because the old agent's pid is read from
    // it.
    endLeftoverAgent();
    std::error_code ignored;
    // A status left from the last run would otherwise be taken for news from the new agent. The
    // file is often absent, so the error is ignored.
    fs::remove(statusFile(), ignored);
    publish(RoamwiseState::starting());
    // The config must be on disk before the launch, since the agent is given its path on the
    // command line.
    writeConfigOnSequence();
    if (!lastTicket_) fetchTicketOnSequence(false);
    launchOnSequence();
    startPolling();
}

// Ends an agent that outlived an earlier host, so that two don't run side by side. The pid in the
// file may meanwhile belong to another program, so it is signalled only if its executable is the
// very agent file this controller would launch. Whenever that can't be established, the process is
// left alone.
void RoamwiseController::endLeftoverAgent() {
    const auto status = RoamwiseAgentStatus::read(statusFile());
    if (!status || !status->pid) return;
    const std::int64_t pid = *status->pid;
    // Zero and negative numbers make kill() address whole process groups, and a larger value
    // wouldn't survive the cast to pid_t. The host's own pid is excluded too.
    if (pid <= 0 || pid > INT32_MAX || pid == ::getpid()) return;
    std::error_code ec;
    const fs::path running = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return;
    const fs::path runningReal = fs::canonical(running, ec);
    if (ec) return;
    // Both paths are resolved fully, so an agent reached through a symbolic link still compares
    // equal.
    const fs::path agentReal = fs::canonical(agentURL_, ec);
    if (ec || runningReal != agentReal) return;
    Log::warn(category, "ending an agent left from an earlier run (pid " + std::to_string(pid) + ")");
    ::kill(static_cast<pid_t>(pid), SIGTERM);
}

void RoamwiseController::launchOnSequence() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    // The key is read for every launch, restarts included, and isn't kept in a member.
    std::array<std::uint8_t, 32> key{};
    if (auto read = keys_->privateKey(); read.ok()) {
        key = *read;
    } else {
        publish(RoamwiseState::error(read.status().message()));
        return;
    }
    // The 32 bytes become 64 hex digits and a newline. They go through standard input because a
    // command line can be read by other processes.
    std::string line = common::hex(key) + "\n";

    common::ProcessOptions options;
    options.argv = {agentURL_.string(), "run",          "-config", configFile().string(), "-status",
                    statusFile().string(), "-key-stdin", "-log",    logFile().string()};
    if (portOffset_ != 0) {
        options.argv.push_back("-target-offset");
        options.argv.push_back(std::to_string(portOffset_));
    }
    options.stdinMode = common::ProcessOptions::Input::pipe;
    options.stdoutMode = common::ProcessOptions::Output::null;
    options.stderrMode = common::ProcessOptions::Output::null;
    int launchError = 0;
    std::shared_ptr<common::Subprocess> process = common::Subprocess::spawn(options, &launchError);
    if (!process) {
        Log::error(category, std::string("couldn't start the agent: ") + std::strerror(launchError));
        publish(RoamwiseState::error("The Roamwise helper couldn't start."));
        return;
    }
    process->writeInput(common::view(line));
    // Closing the pipe gives the agent an end of input after the one line.
    process->closeInput();
    std::fill(line.begin(), line.end(), '\0');
    process_ = process;
    Log::info(category, "agent started (pid " + std::to_string(process->pid()) + ")");

    // The exit watch: a thread that waits without reaping, so that the handle
    // stays valid for a SIGTERM from the sequence, where exited() reaps it.
    // When the exit reaches no controller (it or its sequence is gone), the
    // dropped task reaps the agent as it goes, by its pid alone: the thread
    // that drops it need not have seen the sequence's last use of the handle.
    struct Reaper {
        explicit Reaper(std::shared_ptr<common::Subprocess> p) : process(std::move(p)), pid(process->pid()) {}
        ~Reaper() {
            // The thread's wait has ended by then, so the child has already exited and WNOHANG
            // merely collects it without blocking.
            if (!announced) ::waitpid(pid, nullptr, WNOHANG);
        }
        const std::shared_ptr<common::Subprocess> process;
        const pid_t pid;
        bool announced = false;  // set on the sequence, which reads it last
    };
    auto announce = common::bindWeak(weak_from_this(),
                                     [reaper = std::make_shared<Reaper>(process)](RoamwiseController* self) {
                                         // Set before exited(), which reaps the child itself;
                                         // otherwise the destructor would wait for a pid that is
                                         // no longer this child's.
                                         reaper->announced = true;
                                         self->exited(reaper->process);
                                     });
    // The thread captures the pid, the sequence's anchor and the weak task, but not the
    // controller, so it can be detached and outlive it.
    std::thread([pid = process->pid(), sequence = sequence_.anchor(), announce = std::move(announce)]() mutable {
        common::setCurrentThreadName("roamwise.exit");
        siginfo_t info{};
        // WNOWAIT leaves the dead child unreaped, which keeps its pid from being reused until the
        // sequence deals with it. A signal may interrupt the wait, hence the loop.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        common::TaskRunner::postTo(sequence, std::move(announce));
    }).detach();
}

void RoamwiseController::exited(const std::shared_ptr<common::Subprocess>& process) {
    common::ProcessResult result;
    // Polling comes first so that the child is reaped even when the controller has let go of it.
    process->poll(result);
    // After a stop, or a stop followed by a new start, this exit belongs to an earlier agent and
    // must not disturb the current one.
    if (!process_ || process_ != process) return;
    process_.reset();
    if (stopping_) return;
    restarts_ += 1;
    // The delay doubles with each exit: 2, 4, 8, 16 and 32 seconds, then 64 cut to 60. The inner
    // limit of 6 keeps the shift small however often the agent fails.
    const int delay = std::min(1 << std::min(restarts_, 6), 60);
    // A negative exit status is taken to mean that a signal ended the agent, and the signal's
    // number is logged instead.
    const int status = result.exitStatus >= 0 ? result.exitStatus : result.termSignal;
    // The restart is set before it is announced, so that whoever reads the
    // announcement finds the timer already running.
    restart_ = sequence_.postDelayed(std::chrono::seconds(delay),
                              common::bindWeak(weak_from_this(), [](RoamwiseController* self) {
                                  // Checked again when the timer fires, because a stop or a fresh
                                  // start may have come during the delay.
                                  if (!self->stopping_ && !self->process_) self->launchOnSequence();
                              }));
    Log::warn(category, "agent exited (" + std::to_string(status) + "); starting it again in " +
                            std::to_string(delay) + " s");
    publish(RoamwiseState::error("The Roamwise helper stopped; starting it again."));
}

void RoamwiseController::stopOnSequence() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    stopping_ = true;
    poll_.cancel();
    restart_.cancel();
    // The exit test comes first so that no signal goes to a pid that has already been reaped.
    if (process_ && !process_->exited()) process_->kill(SIGTERM);
    // Letting go without waiting is enough: when the exit is announced, exited() reaps the agent
    // and sees that it is no longer the current one.
    process_.reset();
    // The next run begins with the shortest delay again.
    restarts_ = 0;
    // The status is cleared along with the state, so status() doesn't go on showing sessions of a
    // stopped agent.
    publish(RoamwiseState::off(), StatusChange::clear);
}

void RoamwiseController::writeConfigOnSequence() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    RoamwiseAgentConfig config;
    config.name = macName_;
    if (pins_)
        for (const auto& p : pins_->peers([this](const std::string& fp) { return isPaired(fp); }))
            config.peers.push_back({p.deviceID, p.publicKey, p.name});
    // A ticket names the servers to use. Without one, the agent gets the default host on three
    // ports and no ticket key, which is enough to write a complete config before the first ticket
    // arrives.
    if (lastTicket_) {
        config.servers = lastTicket_->server.udp;
        config.api = lastTicket_->server.api;
        config.ticket = lastTicket_->ticket;
    } else {
        const std::string host(defaultServer);
        config.servers = {host + ":443", host + ":3478", host + ":7400"};
        config.api = "https://" + host;
    }
    try {
        // A ticket that arrives before the first start is kept for it.
        if (!fs::is_directory(directory_)) makeDirectory();
        const std::string bytes = config.encoded();
        // Unchanged text isn't written again, so the file is left untouched when a pairing event
        // alters nothing the agent sees.
        if (const auto present = common::readTextFile(configFile(), 4u << 20); present && *present == bytes) return;
        if (!common::writeFileAtomically(configFile(), common::view(bytes), 0600))
            throw std::system_error(errno, std::generic_category(), "couldn't write " + configFile().string());
        if (::chmod(configFile().c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "couldn't protect " + configFile().string());
    } catch (const std::exception& e) {
        Log::error(category, "couldn't write the agent's config: " + std::string(e.what()));
        publish(RoamwiseState::error("Korvel couldn't save the Roamwise settings."));
    }
}

// ---- publication ----

void RoamwiseController::publish(const RoamwiseState& state, StatusChange change,
                                 std::optional<RoamwiseAgentStatus> status) {
    // Compared with the sequence's own copy, because state_ is updated later on the main loop;
    // repeated states are thus logged once.
    if (!(state == queueState_)) Log::info(category, "state: " + state.label());
    queueState_ = state;
    auto apply = [state, change, status = std::move(status)](RoamwiseController* self) mutable {
        // The change is noted under the lock but announced after it is released, so the callback
        // can call state() or status() without deadlock.
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(self->publishedLock_);
            // Any other value of `change` leaves the stored status as it is.
            if (change == StatusChange::clear)
                self->status_.reset();
            else if (change == StatusChange::set)
                self->status_ = std::move(status);
            if (!(self->state_ == state)) {
                self->state_ = state;
                changed = true;
            }
        }
        if (changed && self->onChange_) self->onChange_(state);
    };
    mainLoop_.post(common::bindWeak(weak_from_this(), std::move(apply)));
}

// ---- link facts ----

std::optional<RoamwiseLink> RoamwiseController::link(const std::optional<RoamwiseAgentStatus>& in,
                                                     const std::optional<std::string>& peer) {
    if (!in) return std::nullopt;
    const RoamwiseAgentStatus::Session* chosen = nullptr;
    // Device ids are compared without regard to letter case, and the first match is taken.
    if (peer)
        for (const auto& s : in->sessions)
            if (common::equalsIgnoringAsciiCase(s.peer, *peer)) {
                chosen = &s;
                break;
            }
    // With a single session it must be the one meant, even if the peer is unknown or doesn't
    // match. With two or more and no match, there is no answer.
    if (!chosen && in->sessions.size() == 1) chosen = &in->sessions.front();
    if (!chosen) return std::nullopt;
    // A round trip of zero is treated as not measured. With rtt_ms 0 and rtt_last_ms 40 the result
    // is 40, and with neither it is 0.
    const double rtt = chosen->rtt_ms > 0 ? chosen->rtt_ms : chosen->rtt_last_ms.value_or(0);
    return RoamwiseLink{chosen->path, rtt, chosen->rx_kbps, chosen->peer};
}

std::optional<RoamwiseLink> RoamwiseController::link(const std::optional<std::string>& forFingerprint) const {
    // Reads the file on the calling thread, so the answer can be newer than the last published
    // status and needs no running sequence.
    const auto status = RoamwiseAgentStatus::read(statusFile());
    std::optional<std::string> peer;
    // A fingerprint with no pin leaves `peer` empty, and only the single-session rule can then
    // find a link.
    if (forFingerprint && pins_)
        if (const auto pinned = pins_->peer(*forFingerprint)) peer = pinned->deviceID;
    return link(status, peer);
}

std::optional<RoamwiseLink> RoamwiseController::link(int forLoopbackPort) const {
    const auto status = RoamwiseAgentStatus::read(statusFile());
    if (!status) return std::nullopt;
    // The local port is the map's value, not its key: with "47998" mapped to 51001, asking for
    // 51001 finds the session and asking for 47998 doesn't.
    for (const auto& s : status->sessions) {
        if (!s.loopback_udp) continue;
        for (const auto& [host, local] : *s.loopback_udp)
            if (local == forLoopbackPort) return RoamwiseLink{s.path, s.rtt_ms, s.rx_kbps, s.peer};
    }
    return std::nullopt;
}

}  // namespace tolvane
