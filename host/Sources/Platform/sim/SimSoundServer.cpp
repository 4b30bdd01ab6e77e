/*
 * Simulates an audio system in memory: devices, listeners, processes, a default input and output
 * units whose callbacks are run on demand or by a timer. The server and its output units share one
 * State, and each unit's Unit record is held by both the State and the unit's handle, so records
 * can still be read after a handle is gone. Scripted failures sit in the State and are looked up
 * before a call takes effect. Where both locks are needed, the State's mutex is taken before a
 * Unit's, never the other way round.
 */
#include "Platform/sim/SimSoundServer.h"

#include <algorithm>
#include <cstring>

#include "common/SerialQueue.h"
#include "common/TaskRunner.h"

namespace tolvane::platform {

namespace {

using common::Status;

Status noSuchDevice(SoundServer::DeviceID device) {
    return Status::notFound("sim audio device " + std::to_string(device) + " is not there");
}

Status noSuchProcess(SoundServer::ProcessObjectID object, const char* what) {
    return Status::notFound(std::string("sim audio process ") + std::to_string(object) + " has no " + what);
}

}  // namespace

// What a unit was told and did, shared between its handle and the server's list. The callback runs
// under this mutex, which is not recursive, so a callback must not call its own unit's methods.
struct SimSoundServer::Unit {
    std::mutex mutex;  // held while the callback runs, so stop() waits for it
    UnitRecord record;
    RenderCallback callback = nullptr;
    void* context = nullptr;
};

struct SimSoundServer::State {
    // Timed renders run on the "audio.io" queue (bound anew with each
    // queue).
    common::SequenceChecker rendering{common::SequenceChecker::detached};
    struct Device {
        DeviceID id = 0;
        std::string uid;
        bool readable = true;
        bool halted = false;
    };

    mutable std::mutex mutex;
    std::vector<Device> devices;
    int withdrawals = 0;
    // Device ids start at 40 and process ids at 900, and neither is reused after a removal. Zero
    // is thus never a device here, which lets defaultInput use it for "none".
    DeviceID nextDevice = 40;
    std::map<ListenerID, std::pair<Property, std::function<void()>>> listeners;
    ListenerID nextListener = 1;
    // A default Status is ok, meaning nothing is scripted to fail. The scripted statuses in this
    // struct stay in force until replaced; a failing call does not use them up.
    Status countStatus;
    Status readStatus;
    std::map<UnitStep, Status> unitFailures;
    bool unitAvailable = true;
    bool listenersRefused = false;
    std::vector<std::shared_ptr<Unit>> units;
    std::map<DeviceID, std::vector<float>> rendered;
    DeviceID defaultInput = 0;
    Status defaultReadStatus;
    Status defaultWriteStatus;
    bool ignoreDefaultChanges = false;
    std::vector<DeviceID> defaultRequests;
    // Kept apart from devices, so a name may be set before its device exists and outlasts its
    // removal; deviceName() checks presence itself.
    std::map<DeviceID, std::string> names;
    std::map<ProcessObjectID, SimSoundServer::Process> processes;
    ProcessObjectID nextProcess = 900;
    Status processListStatus;
    int processListReads = 0;

    // Gives the failure scripted for this step, or ok when there is none. It locks the State's
    // mutex itself, so callers must not hold it.
    Status failure(UnitStep step) const {
        std::lock_guard lock(mutex);
        auto it = unitFailures.find(step);
        return it == unitFailures.end() ? Status() : it->second;
    }
    bool exists(DeviceID id) const {
        std::lock_guard lock(mutex);
        return std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
    }
    // Copies the matching blocks under the lock and runs them after releasing it, because a
    // listener will often read the devices again, which takes the same mutex. A block removed
    // after the copy was made still runs this once.
    void fire(Property property) {
        std::vector<std::function<void()>> blocks;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, entry] : listeners)
                if (entry.first == property) blocks.push_back(entry.second);
        }
        for (auto& block : blocks) block();
    }
};

namespace {

// The handle given to the code under test. Each configuring step asks for its scripted failure
// first, so a refused step leaves the record unchanged. That lookup releases the State's mutex
// before the Unit's is taken, which keeps the lock order.
class SimOutputUnit final : public SoundServer::OutputUnit {
public:
    using Scope = SoundServer::Scope;
    using UnitStep = SimSoundServer::UnitStep;

    SimOutputUnit(std::shared_ptr<SimSoundServer::State> state, std::shared_ptr<SimSoundServer::Unit> unit)
        : state_(std::move(state)), unit_(std::move(unit)) {}

    // Taking the unit's mutex waits for a callback in progress. With the pointer then cleared, no
    // later render can reach the context, so its owner may free it once this returns. The record
    // stays in the server's list, marked disposed.
    ~SimOutputUnit() override {
        stop().ignore();  // never refused
        std::lock_guard lock(unit_->mutex);
        unit_->record.disposed = true;
        unit_->callback = nullptr;
    }

    Status setEnableIO(Scope scope, std::uint32_t element, bool enabled) override {
        if (Status s = state_->failure(UnitStep::enableIO); !s.ok()) return s;
        std::lock_guard lock(unit_->mutex);
        // One entry for each scope and element pair; a repeated call overwrites its own pair only.
        unit_->record.enableIO[{scope, element}] = enabled;
        return {};
    }
    Status setCurrentDevice(SoundServer::DeviceID device) override {
        if (Status s = state_->failure(UnitStep::currentDevice); !s.ok()) return s;
        if (!state_->exists(device)) return noSuchDevice(device);
        std::lock_guard lock(unit_->mutex);
        unit_->record.device = device;
        return {};
    }
    Status setStreamFormat(Scope scope, std::uint32_t element, const SoundServer::StreamFormat& format) override {
        if (Status s = state_->failure(UnitStep::streamFormat); !s.ok()) return s;
        std::lock_guard lock(unit_->mutex);
        // Only the latest format is kept, together with the scope and element it was set for.
        unit_->record.format = format;
        unit_->record.formatScope = {scope, element};
        return {};
    }
    Status setMaximumFramesPerSlice(std::uint32_t frames) override {
        if (Status s = state_->failure(UnitStep::maximumFrames); !s.ok()) return s;
        std::lock_guard lock(unit_->mutex);
        unit_->record.maximumFrames = frames;
        return {};
    }
    Status setRenderCallback(SoundServer::RenderCallback callback, void* context) override {
        if (Status s = state_->failure(UnitStep::renderCallback); !s.ok()) return s;
        // Callback and context change together under the mutex, so a render never sees a new
        // callback with an old context. A null callback clears it, and the unit is then passed
        // over when rendering.
        std::lock_guard lock(unit_->mutex);
        unit_->callback = callback;
        unit_->context = context;
        unit_->record.hasCallback = callback != nullptr;
        return {};
    }
    Status initialize() override {
        if (Status s = state_->failure(UnitStep::initialize); !s.ok()) return s;
        std::lock_guard lock(unit_->mutex);
        unit_->record.initialized = true;
        return {};
    }
    Status uninitialize() override {
        std::lock_guard lock(unit_->mutex);
        unit_->record.initialized = false;
        return {};
    }
    Status start() override {
        if (Status s = state_->failure(UnitStep::start); !s.ok()) return s;
        std::lock_guard lock(unit_->mutex);
        // initialize() must have succeeded first; a refused start is not counted.
        if (!unit_->record.initialized) return Status::invalidArgument("the sim output unit was not initialized");
        unit_->record.running = true;
        // Counts each successful start, even of a unit already running, while stop() counts only a
        // real change. Start, start, stop, stop gives 2 starts and 1 stop.
        ++unit_->record.starts;
        return {};
    }
    Status stop() override {
        std::lock_guard lock(unit_->mutex);
        if (unit_->record.running) {
            unit_->record.running = false;
            ++unit_->record.stops;
        }
        return {};
    }

private:
    std::shared_ptr<SimSoundServer::State> state_;
    std::shared_ptr<SimSoundServer::Unit> unit_;
};

}  // namespace

SimSoundServer::SimSoundServer() : state_(std::make_shared<State>()) {}

// Ends the timer and waits for the queue before the members go. The State may live on, held by
// output units.
SimSoundServer::~SimSoundServer() { stopRendering(); }

common::StatusOr<std::uint32_t> SimSoundServer::deviceCount() {
    std::lock_guard lock(state_->mutex);
    // The count and the list have separate scripted failures, so a test can let the count succeed
    // and the read after it fail.
    if (!state_->countStatus.ok()) return state_->countStatus;
    return std::uint32_t(state_->devices.size());
}

common::StatusOr<std::vector<SoundServer::DeviceID>> SimSoundServer::readDevices() {
    std::lock_guard lock(state_->mutex);
    if (!state_->readStatus.ok()) return state_->readStatus;
    std::vector<DeviceID> devices;
    for (const auto& d : state_->devices) devices.push_back(d.id);
    return devices;
}

// Empty both for a device that is not there and for one marked unreadable; callers cannot tell the
// two apart.
std::optional<std::string> SimSoundServer::deviceUID(DeviceID device) {
    std::lock_guard lock(state_->mutex);
    for (const auto& d : state_->devices)
        if (d.id == device) return d.readable ? std::optional(d.uid) : std::nullopt;
    return std::nullopt;
}

common::StatusOr<SoundServer::ListenerID> SimSoundServer::addListener(Property property, std::function<void()> block) {
    std::lock_guard lock(state_->mutex);
    if (state_->listenersRefused) return Status::unavailable("the sim audio layer refuses listeners");
    const ListenerID id = state_->nextListener++;
    state_->listeners[id] = {property, std::move(block)};
    return id;
}

void SimSoundServer::removeListener(ListenerID listener) {
    std::lock_guard lock(state_->mutex);
    state_->listeners.erase(listener);
}

bool SimSoundServer::hasOutputUnit() {
    std::lock_guard lock(state_->mutex);
    return state_->unitAvailable;
}

common::StatusOr<std::unique_ptr<SoundServer::OutputUnit>> SimSoundServer::newOutputUnit() {
    // A scripted failure of the create step is reported ahead of a missing output unit. It is
    // checked before locking because failure() takes the same mutex.
    if (Status s = state_->failure(UnitStep::create); !s.ok()) return s;
    auto record = std::make_shared<Unit>();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->unitAvailable) return unsupported("making an output unit");
        state_->units.push_back(record);
    }
    return std::unique_ptr<OutputUnit>(std::make_unique<SimOutputUnit>(state_, record));
}

// The listeners are told only after the lock is released and the device is listed, so one that
// reads the devices finds the new one.
SoundServer::DeviceID SimSoundServer::addDevice(const std::string& uid) {
    DeviceID id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextDevice++;
        state_->devices.push_back({id, uid, true, false});
    }
    state_->fire(Property::devices);
    return id;
}

void SimSoundServer::removeDevice(DeviceID device) {
    {
        std::lock_guard lock(state_->mutex);
        std::erase_if(state_->devices, [&](const State::Device& d) { return d.id == device; });
        // Removing the default input leaves no default rather than picking another device. Units
        // set to the removed device keep its id and stay running, but renderUnits() no longer
        // finds the device and skips them.
        if (state_->defaultInput == device) state_->defaultInput = 0;
    }
    // Sent even when the id matched nothing.
    state_->fire(Property::devices);
}

void SimSoundServer::setUIDReadable(DeviceID device, bool readable) {
    std::lock_guard lock(state_->mutex);
    for (auto& d : state_->devices)
        if (d.id == device) d.readable = readable;
}

void SimSoundServer::restartService() { state_->fire(Property::serviceRestarted); }

// Counts the call whether or not the microphone is there, and succeeds either way.
common::Status SimSoundServer::withdrawVirtualMicrophone() {
    std::optional<DeviceID> microphone;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->withdrawals;
        for (const auto& d : state_->devices)
            if (d.uid == virtualMicrophoneUID) microphone = d.id;
    }
    // Done outside the block above because removeDevice() takes the same mutex and then tells the
    // listeners.
    if (microphone) removeDevice(*microphone);
    return {};
}

int SimSoundServer::withdrawals() const {
    std::lock_guard lock(state_->mutex);
    return state_->withdrawals;
}

// A halted device stays listed and its units stay running, but their callbacks are no longer
// called.
void SimSoundServer::setHalted(DeviceID device, bool halted) {
    std::lock_guard lock(state_->mutex);
    for (auto& d : state_->devices)
        if (d.id == device) d.halted = halted;
}

void SimSoundServer::failDeviceCount(Status status) {
    std::lock_guard lock(state_->mutex);
    state_->countStatus = status;
}

void SimSoundServer::failReadDevices(Status status) {
    std::lock_guard lock(state_->mutex);
    state_->readStatus = status;
}

void SimSoundServer::failUnitStep(UnitStep step, Status status) {
    std::lock_guard lock(state_->mutex);
    // An ok status clears the step's script instead of being stored.
    if (status.ok()) {
        state_->unitFailures.erase(step);
    } else {
        state_->unitFailures[step] = status;
    }
}

void SimSoundServer::setOutputUnitAvailable(bool available) {
    std::lock_guard lock(state_->mutex);
    state_->unitAvailable = available;
}

void SimSoundServer::refuseListeners(bool refuse) {
    std::lock_guard lock(state_->mutex);
    state_->listenersRefused = refuse;
}

common::StatusOr<SoundServer::DeviceID> SimSoundServer::defaultInputDevice() {
    std::lock_guard lock(state_->mutex);
    if (!state_->defaultReadStatus.ok()) return state_->defaultReadStatus;
    return state_->defaultInput;
}

// Checks in order: scripted failure, then whether the device is present. When changes are ignored
// the call still succeeds but the default stays as it was, so a caller has to read it back to
// notice.
common::Status SimSoundServer::setDefaultInputDevice(DeviceID device) {
    std::lock_guard lock(state_->mutex);
    // Recorded before the checks, so refused and ignored requests show up in
    // defaultInputRequests() too.
    state_->defaultRequests.push_back(device);
    if (!state_->defaultWriteStatus.ok()) return state_->defaultWriteStatus;
    const bool present = std::any_of(state_->devices.begin(), state_->devices.end(),
                                     [&](const State::Device& d) { return d.id == device; });
    if (!present) return noSuchDevice(device);
    if (!state_->ignoreDefaultChanges) state_->defaultInput = device;
    return {};
}

std::optional<std::string> SimSoundServer::deviceName(DeviceID device) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->names.find(device);
    const bool present = std::any_of(state_->devices.begin(), state_->devices.end(),
                                     [&](const State::Device& d) { return d.id == device; });
    if (!present || it == state_->names.end()) return std::nullopt;
    return it->second;
}

common::StatusOr<std::vector<SoundServer::ProcessObjectID>> SimSoundServer::readProcessObjects() {
    std::lock_guard lock(state_->mutex);
    ++state_->processListReads;
    if (!state_->processListStatus.ok()) return state_->processListStatus;
    std::vector<ProcessObjectID> objects;
    // Ids come out in rising order, which is the order the processes were added.
    for (const auto& [id, p] : state_->processes) objects.push_back(id);
    return objects;
}

common::StatusOr<std::int32_t> SimSoundServer::processPID(ProcessObjectID object) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(object);
    // A process may be listed while one of its facts is unset; reading that fact fails just as for
    // an unknown process. The two reads below work the same way.
    if (it == state_->processes.end() || !it->second.pid) return noSuchProcess(object, "process ID");
    return *it->second.pid;
}

common::StatusOr<bool> SimSoundServer::processIsRunningInput(ProcessObjectID object) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(object);
    if (it == state_->processes.end() || !it->second.runningInput) return noSuchProcess(object, "input state");
    return *it->second.runningInput;
}

common::StatusOr<std::vector<SoundServer::DeviceID>> SimSoundServer::processInputDevices(ProcessObjectID object) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(object);
    if (it == state_->processes.end() || !it->second.inputDevices) return noSuchProcess(object, "input devices");
    return *it->second.inputDevices;
}

// Sets the default directly, as if changed from outside: no presence check, no scripted failure
// and no entry among the requests.
void SimSoundServer::setDefaultInput(DeviceID device) {
    std::lock_guard lock(state_->mutex);
    state_->defaultInput = device;
}

SoundServer::DeviceID SimSoundServer::defaultInput() const {
    std::lock_guard lock(state_->mutex);
    return state_->defaultInput;
}

void SimSoundServer::failDefaultInputRead(Status status) {
    std::lock_guard lock(state_->mutex);
    state_->defaultReadStatus = status;
}

void SimSoundServer::failDefaultInputWrite(Status status) {
    std::lock_guard lock(state_->mutex);
    state_->defaultWriteStatus = status;
}

void SimSoundServer::ignoreDefaultInputChanges(bool ignore) {
    std::lock_guard lock(state_->mutex);
    state_->ignoreDefaultChanges = ignore;
}

std::vector<SoundServer::DeviceID> SimSoundServer::defaultInputRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->defaultRequests;
}

void SimSoundServer::setDeviceName(DeviceID device, std::string name) {
    std::lock_guard lock(state_->mutex);
    state_->names[device] = std::move(name);
}

SoundServer::ProcessObjectID SimSoundServer::addProcess(Process process) {
    std::lock_guard lock(state_->mutex);
    const ProcessObjectID id = state_->nextProcess++;
    state_->processes[id] = std::move(process);
    return id;
}

void SimSoundServer::updateProcess(ProcessObjectID object, Process process) {
    std::lock_guard lock(state_->mutex);
    // An unknown id is ignored, so an update cannot bring back a removed process.
    if (auto it = state_->processes.find(object); it != state_->processes.end()) it->second = std::move(process);
}

void SimSoundServer::removeProcess(ProcessObjectID object) {
    std::lock_guard lock(state_->mutex);
    state_->processes.erase(object);
}

void SimSoundServer::failProcessList(Status status) {
    std::lock_guard lock(state_->mutex);
    state_->processListStatus = status;
}

int SimSoundServer::processListReads() const {
    std::lock_guard lock(state_->mutex);
    return state_->processListReads;
}

namespace {

// Works in two passes. The first picks, under the State's mutex, the running units whose device is
// present and not halted. The second calls each one with only its own mutex held, since a callback
// may take long. Returns the result of the last unit called, or nothing if none was.
std::optional<SimSoundServer::RenderResult> renderUnits(SimSoundServer::State& state, std::uint32_t frames,
                                                     SimSoundServer::Layout layout) {
    std::vector<std::shared_ptr<SimSoundServer::Unit>> units;
    {
        std::lock_guard lock(state.mutex);
        for (auto& u : state.units) {
            std::lock_guard unitLock(u->mutex);
            if (!u->record.running) continue;
            const auto dev = std::find_if(state.devices.begin(), state.devices.end(),
                                          [&](const auto& d) { return d.id == u->record.device; });
            if (dev == state.devices.end() || dev->halted) continue;
            units.push_back(u);
        }
    }

    std::optional<SimSoundServer::RenderResult> last;
    for (auto& u : units) {
        SimSoundServer::RenderResult result;
        SoundServer::DeviceID device;
        {
            std::lock_guard unitLock(u->mutex);
            // Checked again because the unit may have been stopped or disposed between the passes.
            // A running unit without a callback is also dropped here.
            if (!u->record.running || !u->callback) continue;
            device = u->record.device;
            // A layout size of 0 means the natural one, 4 bytes a sample: 480 frames of 2 channels
            // make 3840 bytes, or 960 floats. An odd scripted size is rounded up for storage, so
            // 10 bytes get 3 floats, while the callback is still told 10.
            const std::uint32_t byteSize = layout.byteSize ? layout.byteSize : frames * layout.channels * 4;
            // Filled with a marker so that untouched samples show.
            std::vector<std::vector<float>> storage(layout.bufferCount,
                                                    std::vector<float>((byteSize + 3) / 4, 12345.0f));
            std::vector<SoundServer::Buffer> buffers(layout.bufferCount);
            for (std::uint32_t i = 0; i < layout.bufferCount; ++i)
                buffers[i] = {layout.channels, byteSize, storage[i].data()};
            SoundServer::BufferList list{layout.bufferCount, buffers.data()};
            u->callback(u->context, &result.flags, 0, 0, frames, layout.nullList ? nullptr : &list);
            // Moving the outer vector keeps the sample data in place and drops only the local
            // descriptors, so the callback must not keep the list it was handed.
            result.buffers = std::move(storage);
        }
        // Only a single two-channel buffer joins the device's recording, which keeps it one
        // interleaved run; other layouts are seen only in the returned result. The unit's mutex is
        // already released here, as the lock order demands.
        if (layout.bufferCount == 1 && layout.channels == 2 && !layout.nullList) {
            std::lock_guard lock(state.mutex);
            auto& out = state.rendered[device];
            out.insert(out.end(), result.buffers[0].begin(), result.buffers[0].end());
        }
        last = std::move(result);
    }
    return last;
}

}  // namespace

std::optional<SimSoundServer::RenderResult> SimSoundServer::renderOnce(std::uint32_t frames) {
    return renderUnits(*state_, frames, Layout{});
}

std::optional<SimSoundServer::RenderResult> SimSoundServer::renderOnce(std::uint32_t frames, Layout layout) {
    return renderUnits(*state_, frames, layout);
}

// Replaces any rendering under way, so two timers never run at once. The queue is kept as long as
// the scheduler is the same.
void SimSoundServer::startRendering(common::Scheduler& scheduler, common::Duration period, std::uint32_t frames) {
    stopRendering();
    if (!ioQueue_ || &ioQueue_->scheduler() != &scheduler) {
        ioQueue_ = std::make_unique<common::SerialQueue>("audio.io", scheduler);
        // A new queue is a new sequence, so the checker must let go of the old one or the first
        // render on it would fail the check.
        state_->rendering.detach();
    }
    // The task holds the State weakly, so a pending timer does not keep it alive.
    renderTimer_ = ioQueue_->postRepeating(
        period, common::bindWeak(std::weak_ptr<State>(state_), [frames](State* state) {
            TOLVANE_CHECK_SEQUENCE(state->rendering);
            renderUnits(*state, frames, Layout{});
        }));
}

// Cancels first so that nothing new is queued, then waits for what was already posted.
void SimSoundServer::stopRendering() {
    renderTimer_.cancel();
    // A request under way ends before this returns.
    flushRendering();
}

void SimSoundServer::flushRendering() {
    // Nothing to wait for until startRendering() has made the queue.
    if (ioQueue_) common::waitForPosted(*ioQueue_);
}

// All samples recorded for the device so far, in render order, added up over every unit that
// played to it; empty if there were none.
std::vector<float> SimSoundServer::rendered(DeviceID device) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->rendered.find(device);
    return it == state_->rendered.end() ? std::vector<float>{} : it->second;
}

std::size_t SimSoundServer::listenerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->listeners.size();
}

// Copies every record, disposed units included, in order of creation. It waits for a callback in
// progress, since that holds the unit's mutex.
std::vector<SimSoundServer::UnitRecord> SimSoundServer::units() const {
    std::lock_guard lock(state_->mutex);
    std::vector<UnitRecord> out;
    for (auto& u : state_->units) {
        std::lock_guard unitLock(u->mutex);
        out.push_back(u->record);
    }
    return out;
}

int SimSoundServer::runningUnits() const {
    int n = 0;
    // Counts units that were started and not stopped, even if their device is halted or gone.
    // units() does the locking, so none is held here.
    for (const auto& r : units()) n += r.running ? 1 : 0;
    return n;
}

}  // namespace tolvane::platform
