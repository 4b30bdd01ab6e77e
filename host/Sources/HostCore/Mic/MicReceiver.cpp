#include "HostCore/Mic/MicReceiver.h"

#include <mutex>
#include <optional>
#include <utility>

#include "PipeSource/PipeSourceWriterSupervisor.h"
#include "PipeSource/SoundSourceLocator.h"
#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostError.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/PortLayout.h"
#include "HostCore/Mic/DefaultInputController.h"
#include "HostCore/Mic/HostLogSink.h"
#include "HostCore/Mic/MicLevelReport.h"
#include "Platform/SoundServer.h"
#include "ReceiverCore/Diagnostics/Counters.h"
#include "ReceiverCore/Pairing/FileSecretStore.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "common/Log.h"
#include "common/Scheduler.h"
#include "common/Required.h"
#include "common/SerialQueue.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {

constexpr std::string_view kMicReceiverCategory = "mic";

// The audio layer of a receiver built without one: no devices, no units.
class NoSoundServer final : public platform::SoundServer {
public:
    common::StatusOr<std::uint32_t> deviceCount() override { return 0u; }
    common::StatusOr<std::vector<DeviceID>> readDevices() override { return std::vector<DeviceID>{}; }
    std::optional<std::string> deviceUID(DeviceID) override { return std::nullopt; }
    common::StatusOr<ListenerID> addListener(Property, std::function<void()>) override {
        return unsupported("following audio devices");
    }
    void removeListener(ListenerID) override {}
    bool hasOutputUnit() override { return false; }
    common::StatusOr<std::unique_ptr<OutputUnit>> newOutputUnit() override { return unsupported("making an output unit"); }
};

std::string_view receiverCaseName(vxl::ReceiverState state) {
    switch (state) {
        case vxl::ReceiverState::driverMissing: return "driverMissing";
        case vxl::ReceiverState::readyUnpaired: return "readyUnpaired";
        case vxl::ReceiverState::readyWaiting: return "readyWaiting";
        case vxl::ReceiverState::authenticating: return "authenticating";
        case vxl::ReceiverState::buffering: return "buffering";
        case vxl::ReceiverState::receiving: return "receiving";
        case vxl::ReceiverState::timedOutWaiting: return "timedOutWaiting";
    }
    return "";
}

bool isSending(vxl::ReceiverState state) {
    return state == vxl::ReceiverState::buffering || state == vxl::ReceiverState::receiving;
}

}  // namespace

std::string_view caseName(MicReceiver::State state) {
    switch (state) {
        case MicReceiver::State::driverMissing: return "driverMissing";
        case MicReceiver::State::waiting: return "waiting";
        case MicReceiver::State::receiving: return "receiving";
        case MicReceiver::State::unavailable: return "unavailable";
    }
    return "";
}

struct MicReceiver::Core : std::enable_shared_from_this<MicReceiver::Core> {
    std::uint16_t port = 0;
    std::uint16_t listenPort = 0;
    HostProblems* problems = nullptr;
    common::Clock* clock = nullptr;
    common::Scheduler* scheduler = nullptr;
    ListenerWatch::Lookup ownerLookup;
    std::function<void(std::function<void()>)> background;

    std::shared_ptr<platform::SoundServer> hal;
    // Hears the sound server come back while the receiver runs.
    std::optional<platform::SoundServer::ListenerID> restartListener;
    std::shared_ptr<vxl::PairingManager> pairing;
    std::shared_ptr<vxl::Counters> counters;
    std::unique_ptr<vxl::SessionServer> server;
    std::unique_ptr<vxl::PipeSourceWriterSupervisor> supervisor;
    std::shared_ptr<DefaultInputController> input;
    std::shared_ptr<MicInputSwitcher> inputSwitcher;
    // Default-input changes run here, in order, with the switcher's delayed
    // put-back (a timer of the queue): the sound server can take its time,
    // and the network queue must not wait for it (datagrams queued meanwhile
    // would stay as delay in the jitter buffer).
    std::unique_ptr<common::SerialQueue> inputQueue;
    std::unique_ptr<ListenerWatch> listenerWatch;
    // The level reports' timer fires here (on the pool, a thread only while
    // a report is made).
    std::unique_ptr<common::Sequence> levelSequence;

    mutable std::mutex lock;  // receiverState, listenerFailed, levelSample, boundPort
    vxl::ReceiverState receiverState = vxl::ReceiverState::driverMissing;
    bool stateLogged = false;  // a line named receiverState
    bool listenerFailed = false;
    std::optional<MicLevelReport::Sample> levelSample;
    std::optional<std::uint16_t> boundPort;

    std::mutex timerLock;
    common::Timer levelTimer;
    // The level reports are made on levelSequence alone.
    common::SequenceChecker onLevels{common::SequenceChecker::detached};

    void stateChanged(vxl::ReceiverState state) {
        bool changed = false;
        {
            std::lock_guard guard(lock);
            changed = !stateLogged || receiverState != state;
            receiverState = state;
            stateLogged = true;
        }
        // The core repeats its state (after every Hello it could not verify,
        // say): a line only when it changed.
        if (changed) Log::info(kMicReceiverCategory, std::string(receiverCaseName(state)));
        inputQueue->post(common::bindWeak(
            std::weak_ptr<MicInputSwitcher>(inputSwitcher),
            [sending = isSending(state)](MicInputSwitcher* switcher) { switcher->senderChanged(sending); }));
    }

    void listenerFailedNow() {
        {
            std::lock_guard guard(lock);
            listenerFailed = true;
        }
        background(common::bindWeak(weak_from_this(), &Core::reportListenerFailure));
    }

    void reportListenerFailure() {
        const auto owner = ownerLookup ? ownerLookup(port, HostError::Transport::udp)
                                       : PortOwner::lookup(port, PortTransport::udp);
        const HostError error = owner ? HostError::portInUse(port, HostError::Transport::udp, owner)
                                      : HostError::listenFailed(port, HostError::Transport::udp,
                                                                "the port wouldn't open");
        // Sets the failed state and registers the problem under "udp:<port>".
        listenerWatch->failed(error);
        std::string text = error.errorDescription();
        if (text.empty()) text = error.description();
        Log::error(kMicReceiverCategory, "can't listen on UDP " + std::to_string(port) + ": " + text +
                                  " The laptop's mic won't reach this computer until it's free.");
    }

    void levelTick() {
        TOLVANE_CHECK_SEQUENCE(onLevels);
        std::optional<MicLevelReport> report;
        {
            std::lock_guard guard(lock);
            if (receiverState == vxl::ReceiverState::receiving) {
                MicLevelReport::Sample next(*counters);
                if (levelSample) report.emplace(*levelSample, next, 10);
                levelSample = next;
            } else {
                levelSample.reset();
            }
        }
        if (!report) return;
        if (report->finding() == MicLevelReport::Finding::outputStopped) {
            Log::warn(kMicReceiverCategory, report->line());
        } else {
            Log::info(kMicReceiverCategory, report->line());
        }
    }
};

MicReceiver::MicReceiver(MicReceiverOptions options) : core_(std::make_shared<Core>()) {
    Core& c = *core_;
    const std::uint16_t offset = options.portOffset.value_or(PortLayout::processOffset());
    c.port = PortLayout{offset}.mic();
    c.listenPort = options.listenPort.value_or(c.port);
    c.problems = &common::required(options.problems, "MicReceiver's problems registry");
    c.clock = options.clock ? options.clock : &common::systemClock();
    c.scheduler = options.scheduler ? options.scheduler : &common::systemScheduler();
    c.ownerLookup = std::move(options.ownerLookup);
    c.background = options.background ? std::move(options.background)
                                      : [](std::function<void()> fn) { common::globalPool().async(std::move(fn)); };
    c.hal = options.soundServer ? options.soundServer : std::make_shared<NoSoundServer>();
    c.levelSequence = std::make_unique<common::Sequence>("mic.levels", common::globalPool(), *c.scheduler);
    c.inputQueue = std::make_unique<common::SerialQueue>("mic.input", *c.scheduler);

    std::shared_ptr<vxl::SecretStore> secrets = options.secrets;
    if (!secrets) secrets = std::make_shared<vxl::FileSecretStore>(secretService, options.secretsFolder);
    c.pairing = std::make_shared<vxl::PairingManager>(secrets, *c.clock, std::move(options.hosts));
    c.counters = std::make_shared<vxl::Counters>();

    vxl::SessionServer::Config config;
    config.port = c.listenPort;
    config.bindLoopbackOnly = false;
    config.heartbeatIntervalMs = 1000;
    config.sessionTimeoutMs = 5000;
    config.authenticatingLimitMs = 3000;
    config.bufferingLimitMs = 250;
    config.driftEnabled = true;
    c.server = std::make_unique<vxl::SessionServer>(config, c.pairing, c.counters, std::make_shared<HostLogSink>(),
                                                    *c.clock, *c.scheduler);

    auto locator = std::make_shared<vxl::SoundSourceLocator>(c.hal);
    c.supervisor = std::make_unique<vxl::PipeSourceWriterSupervisor>(locator, c.hal, c.server->ring(), c.counters,
                                                              c.server->expectAudio(), vxl::PipeSourceWriterSupervisor::Factory{},
                                                              *c.scheduler);

    // Two controllers over the same saved input: one for the host's own
    // calls, one for the switcher.
    auto makeInput = [&] {
        return std::make_shared<DefaultInputController>(
            std::make_shared<SoundServerDefaultInput>(c.hal, std::make_shared<vxl::SoundSourceLocator>(c.hal)),
            std::make_shared<UserDefaultsSavedInputStore>(options.defaults));
    };
    c.input = makeInput();
    c.inputSwitcher = std::make_shared<MicInputSwitcher>(
        makeInput(), options.after ? std::move(options.after) : MicInputSwitcher::runningOn(*c.inputQueue));

    c.listenerWatch = std::make_unique<ListenerWatch>(c.port, HostError::Transport::udp, *c.problems, *c.clock);
    if (c.ownerLookup) c.listenerWatch->setLookup(c.ownerLookup);
}

MicReceiver::~MicReceiver() {
    Core& c = *core_;
    {
        std::lock_guard guard(c.timerLock);
        c.levelTimer.cancel();
    }
    // A report under way ends here, not on the pool with the core's last
    // reference.
    common::waitForPosted(*c.levelSequence);
    // No callback may outlive this on the core's own queues: a callback that
    // held the last reference would tear the core down on the very queue it
    // runs on. Setting them waits for one under way; then the callbacks
    // already handed to the supervisor's callback queue run out.
    c.server->setOnStateChange(nullptr);
    c.server->setOnListenerFailure(nullptr);
    c.supervisor->setOnStatusChange(nullptr);
    c.supervisor->setOnOutputStalled(nullptr);
    c.supervisor->flushCallbacks();
    c.supervisor->stopMonitoring();
    c.server->stop();
    if (c.restartListener) c.hal->removeListener(*std::exchange(c.restartListener, std::nullopt));
    c.inputQueue->sync([] {});
}

void MicReceiver::flushInputChanges() { core_->inputQueue->sync([] {}); }

void MicReceiver::flushLevelReports() { common::waitForPosted(*core_->levelSequence); }

std::uint16_t MicReceiver::port() const { return core_->port; }

void MicReceiver::start() {
    Core& c = *core_;
    std::weak_ptr<Core> weak = core_;
    // Every published state.
    c.server->setOnStateChange(common::bindWeak(weak, &Core::stateChanged));
    // A switch left by an earlier run goes back, whatever isEnabled says.
    if (c.inputSwitcher->input().hasSavedInput()) c.inputSwitcher->putBack();
    // A sound server that restarts may bring the microphone back as its
    // default with nobody sending, or lose the switch: set right on the input queue.
    if (auto listening = c.hal->addListener(platform::SoundServer::Property::serviceRestarted,
                                            common::bindWeak(weak, [](Core* self) {
                                                self->inputQueue->post(common::bindWeak(
                                                    std::weak_ptr<MicInputSwitcher>(self->inputSwitcher),
                                                    &MicInputSwitcher::soundServerRestarted));
                                            }));
        listening.ok()) {
        c.restartListener = *listening;
    }
    // A listener that cannot open its port.
    c.server->setOnListenerFailure(common::bindWeak(weak, &Core::listenerFailedNow));
    // The output's status tells the server whether the driver is there.
    c.supervisor->setOnStatusChange(common::bindWeak(weak, [](Core* self, const vxl::PipeSourceWriterStatus& status) {
        self->server->setDriverPresent(status.kind() == vxl::PipeSourceWriterStatus::Kind::running);
    }));
    // The supervisor rebuilds a stalled output itself; say so.
    c.supervisor->setOnOutputStalled([](int checks) {
        Log::warn(kMicReceiverCategory, std::string(Brand::microphoneName) + " output rendered nothing for " +
                                 std::to_string(checks) + " s; rebuilt it");
    });
    // The server.
    c.server->start(common::bindWeak(weak, [](Core* self, std::optional<std::uint16_t> bound) {
        std::lock_guard guard(self->lock);
        self->boundPort = bound;
    }));
    // The supervisor's checks.
    c.supervisor->startMonitoring(std::chrono::seconds(1));
    // Level reports.
    {
        std::lock_guard guard(c.timerLock);
        c.levelTimer = c.levelSequence->postRepeating(levelInterval, common::bindWeak(weak, &Core::levelTick));
    }
    // Say where it listens.
    Log::info(kMicReceiverCategory, "listening on UDP " + std::to_string(c.port));
}

void MicReceiver::stop() {
    Core& c = *core_;
    {
        std::lock_guard guard(c.timerLock);
        c.levelTimer.cancel();
        c.levelTimer = common::Timer();
    }
    if (c.restartListener) c.hal->removeListener(*std::exchange(c.restartListener, std::nullopt));
    c.supervisor->stopMonitoring();
    c.server->stop();
    // The host ends: the person's own input goes back, and the virtual
    // microphone, which nobody feeds from now on, leaves the sound server's
    // sources (where the input it replaced is gone, the server then chooses
    // another itself). Never a silent microphone left as the default.
    c.inputQueue->sync([&c] { c.inputSwitcher->putBack(); });
    if (const common::Status withdrawn = c.hal->withdrawVirtualMicrophone(); !withdrawn.ok()) {
        Log::warn(kMicReceiverCategory, "couldn't take " + std::string(Brand::microphoneName) +
                                            " out of the sound server's inputs: " + withdrawn.message());
    }
    c.listenerWatch->stopped();
    c.problems->clear(HostProblems::portKey(c.port, HostError::Transport::udp));
}

std::vector<std::string> MicReceiver::pairingLinks() {
    auto pending = core_->pairing->beginPairing(core_->port);
    core_->server->refreshPairingState();
    return pending.uris;
}

std::string MicReceiver::serverInfoState() const {
    std::lock_guard guard(core_->lock);
    if (core_->listenerFailed) return "unavailable";
    switch (core_->receiverState) {
        case vxl::ReceiverState::buffering:
        case vxl::ReceiverState::receiving: return "receiving";
        case vxl::ReceiverState::driverMissing: return "nodriver";
        default: return "ready";
    }
}

MicReceiver::State MicReceiver::state() const {
    std::lock_guard guard(core_->lock);
    if (core_->listenerFailed) return State::unavailable;
    switch (core_->receiverState) {
        case vxl::ReceiverState::driverMissing: return State::driverMissing;
        case vxl::ReceiverState::buffering:
        case vxl::ReceiverState::receiving: return State::receiving;
        default: return State::waiting;
    }
}

bool MicReceiver::isMacInput() const {
    try {
        return core_->input->isMicrophoneDefault().valueOr(false);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> MicReceiver::deviceName() const {
    const auto devices = core_->hal->readDevices();
    if (!devices.ok()) return std::nullopt;
    for (auto id : *devices) {
        const auto uid = core_->hal->deviceUID(id);
        if (uid && *uid == vxl::microphoneSourceName) return core_->hal->deviceName(id);
    }
    return std::nullopt;
}

MicInputSwitcher& MicReceiver::inputSwitcher() const { return *core_->inputSwitcher; }
void MicReceiver::setLaunchingClient(const std::string& address) { core_->server->setLaunchingClient(address); }

void MicReceiver::pairedClientSeen(const std::string& address) { core_->server->pairedClientSeen(address); }

vxl::SessionServer& MicReceiver::server() const { return *core_->server; }
vxl::PipeSourceWriterSupervisor& MicReceiver::supervisor() const { return *core_->supervisor; }
vxl::Counters& MicReceiver::counters() const { return *core_->counters; }
vxl::PairingManager& MicReceiver::pairing() const { return *core_->pairing; }
ListenerWatch& MicReceiver::listenerWatch() const { return *core_->listenerWatch; }

std::optional<std::uint16_t> MicReceiver::boundPort() const {
    std::lock_guard guard(core_->lock);
    return core_->boundPort;
}

}  // namespace tolvane
