#pragma once
// The supervisor of the remote-access agent "roamwise-agent". While the user
// has remote access switched on it keeps one agent running in account mode,
// writes its "config.json", fetches and renews the account ticket, reads the
// agent's "status.json" once a second and publishes a RoamwiseState; it also
// answers the streaming host's question how a tunneled session is linked.
//
// All file and process work runs on the sequence "roamwise" (on the global
// pool: no thread while idle); the published state and status change on the
// main loop, in order. One thread per running agent waits for its exit. Every
// closure handed out holds the controller weakly. Releasing the controller
// does not end the agent; shutdown() does.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "HostCore/Roamwise/RoamwiseAgentRecords.h"
#include "HostCore/Roamwise/RoamwiseLink.h"
#include "HostCore/Roamwise/RoamwiseTicketClient.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace common {
class MainLoop;
class Subprocess;
}  // namespace common

namespace tolvane {

namespace platform {
class UserDefaults;
}
class RoamwiseAccount;
class RoamwiseKeys;
class RoamwisePins;

// The feature's state for the user.
class RoamwiseState {
public:
    enum class Kind { off, starting, ready, connectedDirect, connectedRelay, error };

    RoamwiseState() = default;
    static RoamwiseState off() { return RoamwiseState(Kind::off); }
    static RoamwiseState starting() { return RoamwiseState(Kind::starting); }
    static RoamwiseState ready() { return RoamwiseState(Kind::ready); }
    static RoamwiseState connectedDirect() { return RoamwiseState(Kind::connectedDirect); }
    static RoamwiseState connectedRelay() { return RoamwiseState(Kind::connectedRelay); }
    static RoamwiseState error(std::string message) { return RoamwiseState(Kind::error, std::move(message)); }

    Kind kind() const { return kind_; }
    // error: the message.
    const std::string& message() const { return message_; }
    std::string label() const;
    bool isConnected() const { return kind_ == Kind::connectedDirect || kind_ == Kind::connectedRelay; }
    bool operator==(const RoamwiseState& other) const {
        return kind_ == other.kind_ && (kind_ != Kind::error || message_ == other.message_);
    }

    // The state a status record (or none) stands for.
    static RoamwiseState from(const std::optional<RoamwiseAgentStatus>& status, bool stale);

private:
    explicit RoamwiseState(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
    Kind kind_ = Kind::off;
    std::string message_;
};

struct RoamwiseControllerInit {
    std::filesystem::path directory;  // the agent folder
    std::filesystem::path agentURL;   // the agent program
    std::shared_ptr<RoamwiseKeys> keys;
    std::shared_ptr<RoamwisePins> pins;
    std::shared_ptr<RoamwiseTicketClient> tickets;
    std::function<std::optional<RoamwiseCredential>()> credential;
    // The host's sign-in: when set (and `credential` is not) it supplies the
    // credential, its changes call credentialChanged() and a refused
    // credential goes back to it.
    std::shared_ptr<RoamwiseAccount> account;
    std::function<bool(const std::string& fingerprint)> isPaired;
    std::string macName;
    std::shared_ptr<platform::UserDefaults> defaults;
    // The clock of the ticket schedule; default: the clock's calendar time.
    std::function<std::chrono::system_clock::time_point()> now;

    // Time and timers; defaults: the system's.
    const common::Clock* clock = nullptr;
    common::Scheduler* scheduler = nullptr;
    // Required: the main loop that status changes are published on.
    common::MainLoop* mainLoop = nullptr;
    // The host's port offset; none: the process's.
    std::optional<std::uint16_t> portOffset;
    // Called when the user switches the feature on, before the start.
    std::function<void()> switchedOn;
};

class RoamwiseController : public std::enable_shared_from_this<RoamwiseController> {
public:
    using Init = RoamwiseControllerInit;
    using Date = std::chrono::system_clock::time_point;
    enum class TicketOutcome { received, denied, failed };

    // The maker's rendezvous, relay and device-token server, used when no
    // ticket names servers.
    static constexpr std::string_view defaultServer = "roamwise.brisalt.com";
    static constexpr double refusedWait = 21600;
    static constexpr double longestRetry = 3600;
    static constexpr std::string_view enabledKey = "roamwiseEnabled";

    // Touches no file and starts nothing; points the pins' change callback here.
    static std::shared_ptr<RoamwiseController> create(Init init);
    ~RoamwiseController();
    RoamwiseController(const RoamwiseController&) = delete;
    RoamwiseController& operator=(const RoamwiseController&) = delete;

    // The state folder's "RoamwiseAgent".
    static std::filesystem::path defaultDirectory();
    // The agent program beside `program` in its program folder.
    static std::filesystem::path agentBeside(const std::filesystem::path& program);
    // What the person reads when the agent program isn't at `agent`.
    static std::string missingAgentText(const std::filesystem::path& agent);

    // Published results (changed on the main loop).
    RoamwiseState state() const;
    std::optional<RoamwiseAgentStatus> status() const;
    // `changed` is called on the main loop when `state` changes; it replaces
    // the one set before. Main loop only.
    void setOnChange(std::function<void(const RoamwiseState&)> changed);

    // The switch "roamwiseEnabled".
    bool isEnabled() const;
    void setEnabled(bool enabled);

    void start();
    void stop();
    void resume();
    // Stops on the sequence and waits; the agent has been sent SIGTERM when
    // it returns.
    void shutdown();
    void pairingChanged();
    void refreshTicket();
    void credentialChanged();

    // Renewal interval after a ticket (default 21600 s) and the age after
    // which the status counts as stale (default 10 s); they apply to what
    // the sequence does after the call.
    void setTicketEvery(double seconds);
    void setStaleAfter(double seconds);

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& agentURL() const { return agentURL_; }
    std::filesystem::path configFile() const { return directory_ / "config.json"; }
    std::filesystem::path statusFile() const { return directory_ / "status.json"; }
    std::filesystem::path logFile() const { return directory_ / "agent.log"; }
    const std::shared_ptr<RoamwisePins>& pins() const { return pins_; }
    // The host's sign-in; none when the controller was given a bare credential.
    const std::shared_ptr<RoamwiseAccount>& account() const { return account_; }

    // The link of the session of that peer (any letter case), else of the
    // only session; none otherwise.
    static std::optional<RoamwiseLink> link(const std::optional<RoamwiseAgentStatus>& in,
                                            const std::optional<std::string>& peer);
    // On the caller's thread: the status file and the pins.
    std::optional<RoamwiseLink> link(const std::optional<std::string>& forFingerprint) const;
    std::optional<RoamwiseLink> link(int forLoopbackPort) const;

    // What the sequence holds, for tests (waits for what was posted before).
    struct Snapshot {
        bool running = false;
        int pid = 0;
        bool stopping = false;
        int restarts = 0;
        bool polling = false;
        std::optional<RoamwiseTicket> lastTicket;
        std::optional<Date> nextTicketAt;
        std::optional<RoamwiseCredential> askedWith;
        int failures = 0;
        std::optional<std::string> ticketProblem;
        bool fetching = false;
        RoamwiseState queueState;
    };
    Snapshot snapshot();

private:
    enum class StatusChange { keep, clear, set };

    explicit RoamwiseController(Init init);
    // Runs `task` on the sequence and waits for it (runs it at once there).
    void runAndWait(const std::function<void()>& task);

    // On the sequence.
    void makeDirectory();
    void startOnSequence();
    void stopOnSequence();
    void endLeftoverAgent();
    void launchOnSequence();
    void exited(const std::shared_ptr<common::Subprocess>& process);
    void writeConfigOnSequence();
    void fetchTicketOnSequence(bool force);
    void ticketAnswered(const RoamwiseTicketResult& answer);
    void planNextTicket(TicketOutcome outcome, std::optional<double> serverWait);
    void startPolling();
    void tick();
    void publish(const RoamwiseState& state, StatusChange change = StatusChange::keep,
                 std::optional<RoamwiseAgentStatus> status = std::nullopt);
    bool isPaired(const std::string& fingerprint) const;

    const std::filesystem::path directory_;
    const std::filesystem::path agentURL_;
    const std::shared_ptr<RoamwiseKeys> keys_;
    const std::shared_ptr<RoamwisePins> pins_;
    const std::shared_ptr<RoamwiseTicketClient> tickets_;
    const std::shared_ptr<RoamwiseAccount> account_;
    const std::function<std::optional<RoamwiseCredential>()> credential_;
    const std::function<bool(const std::string&)> isPaired_;
    const std::string macName_;
    const std::shared_ptr<platform::UserDefaults> defaults_;
    const common::Clock& clock_;
    common::Scheduler& scheduler_;
    common::MainLoop& mainLoop_;
    const std::function<Date()> now_;
    const std::uint16_t portOffset_;
    const std::function<void()> switchedOn_;

    // The main loop's side.
    std::function<void(const RoamwiseState&)> onChange_;
    mutable std::mutex publishedLock_;
    RoamwiseState state_;
    std::optional<RoamwiseAgentStatus> status_;

    // The sequence's side: touched only on sequence_.
    std::shared_ptr<common::Subprocess> process_;
    bool stopping_ = false;
    int restarts_ = 0;
    common::Timer restart_;  // the agent's next start after it exited
    common::Timer poll_;
    std::optional<RoamwiseTicket> lastTicket_;
    std::optional<Date> nextTicketAt_;
    std::optional<RoamwiseCredential> askedWith_;
    int failures_ = 0;
    std::optional<std::string> ticketProblem_;
    bool fetching_ = false;
    bool recheckAfterAnswer_ = false;
    double ticketEvery_ = 21600;
    double staleAfter_ = 10;
    RoamwiseState queueState_;
    common::SequenceChecker onSequence_{common::SequenceChecker::detached};

    // Last, so that it goes first: what was posted and has not run is dropped
    // (every task holds the controller weakly, so none can be running then
    // unless it is the one that released the controller).
    common::Sequence sequence_;
};

}  // namespace tolvane
