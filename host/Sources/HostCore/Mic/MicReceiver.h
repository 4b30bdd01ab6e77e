#pragma once
// The host's side of the microphone bridge. It builds the microphone core
// (pairing manager, counters, session server, output-unit supervisor), starts
// and stops it with the engine, turns the core's state into the four states
// the app and the server information show, reports a UDP port that cannot be
// opened, logs a level summary every 10 s while a laptop sends, and owns the
// input switcher that makes the virtual microphone the default input while
// the laptop sends.
//
// Construction opens no socket, starts no timer and touches no audio device.
// Every callback it installs holds its target weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/Core/ListenerWatch.h"
#include "HostCore/Mic/MicInputSwitcher.h"
#include "ReceiverCore/Pairing/PairingManager.h"
#include "common/Clock.h"

namespace common {
class Scheduler;
}
namespace vxl {
class PipeSourceWriterSupervisor;
class Counters;
class SecretStore;
class SessionServer;
}  // namespace vxl
namespace tolvane::platform {
class SoundServer;
class UserDefaults;
}  // namespace tolvane::platform

namespace tolvane {

class HostProblems;
class DefaultInputController;

struct MicReceiverOptions {
    // The audio hardware layer; none: no device is ever found.
    std::shared_ptr<platform::SoundServer> soundServer;
    // Where the saved input lives; none: nothing is saved across runs.
    std::shared_ptr<platform::UserDefaults> defaults;
    // The folder of the pairing's secret store (service secretService).
    std::filesystem::path secretsFolder;
    // Replaces that store.
    std::shared_ptr<vxl::SecretStore> secrets;
    // The port offset; none: the process's (VDHOST_PORT_OFFSET).
    std::optional<std::uint16_t> portOffset;
    // Listens here instead of `port()` (0: any free port).
    std::optional<std::uint16_t> listenPort;
    HostProblems* problems = nullptr;        // required: where a busy port is reported
    common::Clock* clock = nullptr;          // default: the system clock
    common::Scheduler* scheduler = nullptr;  // default: the system scheduler
    // The addresses put into pairing links; empty: this machine's.
    vxl::PairingManager::HostProvider hosts;
    // Replaces the lookup of the process that holds the port.
    ListenerWatch::Lookup ownerLookup;
    // Runs the switcher's delayed put-back; empty: a timer (on `scheduler`)
    // of the receiver's input queue.
    MicInputSwitcher::After after;
    // Runs the follow-up of a failed listener; empty: the global pool.
    std::function<void(std::function<void()>)> background;
};

class MicReceiver {
public:
    enum class State { driverMissing, waiting, receiving, unavailable };

    static constexpr const char* secretService = "com.brisalt.tolvane.mic";
    static constexpr common::Duration levelInterval = std::chrono::seconds(10);

    explicit MicReceiver(MicReceiverOptions options = {});
    // Stops what runs, as stop() does, but leaves the default input and the
    // virtual microphone as they are (the next start puts a switched input back).
    ~MicReceiver();
    MicReceiver(const MicReceiver&) = delete;
    MicReceiver& operator=(const MicReceiver&) = delete;

    // 48111 plus the port offset.
    std::uint16_t port() const;

    // Installs the callbacks, puts back an input left switched by an earlier
    // run (a crash) and starts the core: the server on `port()`, the
    // supervisor's checks every second and the level reports every 10 s.
    // While it runs, a sound server that restarts has the switch set right
    // (MicInputSwitcher::soundServerRestarted).
    void start();
    // Stops the level reports, the supervisor and the server and withdraws
    // the port problem; then puts the input from before the switch back and
    // takes the virtual microphone out of the sound server's inputs (the
    // host is ending: nobody feeds it from now on).
    void stop();

    // The address of the client that launched the streaming session: the
    // server keeps a Hello budget for it alone. Returns at once.
    void setLaunchingClient(const std::string& address);
    // A paired client was seen at `address` (over HTTPS): the server keeps a
    // Hello budget for it alone a while, before it launches. Returns at once.
    void pairedClientSeen(const std::string& address);

    // Begins a pairing (a new 32-byte secret, valid 600 s) and returns its
    // links. Throws the pairing manager's and the store's errors.
    std::vector<std::string> pairingLinks();
    // "unavailable", "receiving", "nodriver" or "ready".
    std::string serverInfoState() const;
    State state() const;
    // Whether the virtual microphone is the default input now.
    bool isMacInput() const;
    // The virtual microphone's name; none when absent or unreadable.
    std::optional<std::string> deviceName() const;

    MicInputSwitcher& inputSwitcher() const;
    // The state changes reach the switcher on a queue of their own; waits
    // until those handed over so far are done (for tests).
    void flushInputChanges();
    // The level reports are made on a sequence of their own; waits until
    // those due so far are done (for tests).
    void flushLevelReports();

    // The core, for tests and diagnostics.
    vxl::SessionServer& server() const;
    vxl::PipeSourceWriterSupervisor& supervisor() const;
    vxl::Counters& counters() const;
    vxl::PairingManager& pairing() const;
    ListenerWatch& listenerWatch() const;
    // The port the server listens on once started; none before or on failure.
    std::optional<std::uint16_t> boundPort() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// "driverMissing", "waiting", "receiving", "unavailable".
std::string_view caseName(MicReceiver::State state);

}  // namespace tolvane
