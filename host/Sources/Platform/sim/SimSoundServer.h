#pragma once
// SoundServer in memory: a device registry that tests add to and remove from,
// output units that record how they were set up, and render requests that a
// test makes one at a time (renderOnce) or that a timer of the sim's own I/O
// queue ("audio.io") makes at a fixed period (startRendering). What each
// device was given is kept as interleaved samples. Every refusable call can
// be scripted to fail with a status, a device can be halted (its units stop
// being asked for audio, as a stalled device) and a removed device's units
// are never asked again.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/SoundServer.h"
#include "common/Scheduler.h"

namespace common {
class SerialQueue;
}

namespace tolvane::platform {

class SimSoundServer final : public SoundServer {
public:
    // Steps of making an output unit that can be scripted to fail.
    enum class UnitStep {
        create,
        enableIO,
        currentDevice,
        streamFormat,
        maximumFrames,
        renderCallback,
        initialize,
        start,
    };

    // What one output unit was asked to do.
    struct UnitRecord {
        DeviceID device = 0;
        std::map<std::pair<Scope, std::uint32_t>, bool> enableIO;
        std::optional<StreamFormat> format;
        std::pair<Scope, std::uint32_t> formatScope{Scope::global, 0};
        std::uint32_t maximumFrames = 0;
        bool hasCallback = false;
        bool initialized = false;
        bool running = false;
        bool disposed = false;
        int starts = 0;
        int stops = 0;
    };

    // One render request's result: the action flags and each buffer's bytes
    // as floats.
    struct RenderResult {
        std::uint32_t flags = 0;
        std::vector<std::vector<float>> buffers;
    };
    // The shape of a render request's buffers. byteSize 0: frames × channels
    // × 4 bytes.
    struct Layout {
        std::uint32_t bufferCount = 1;
        std::uint32_t channels = 2;
        std::uint32_t byteSize = 0;
        bool nullList = false;
    };

    SimSoundServer();
    ~SimSoundServer() override;

    // SoundServer.
    common::StatusOr<std::uint32_t> deviceCount() override;
    common::StatusOr<std::vector<DeviceID>> readDevices() override;
    std::optional<std::string> deviceUID(DeviceID device) override;
    common::StatusOr<ListenerID> addListener(Property property, std::function<void()> block) override;
    void removeListener(ListenerID listener) override;
    bool hasOutputUnit() override;
    common::StatusOr<std::unique_ptr<OutputUnit>> newOutputUnit() override;
    common::StatusOr<DeviceID> defaultInputDevice() override;
    common::Status setDefaultInputDevice(DeviceID device) override;
    std::optional<std::string> deviceName(DeviceID device) override;
    // Removes the device whose UID is `virtualMicrophoneUID` (if any) and counts the call.
    common::Status withdrawVirtualMicrophone() override;
    common::StatusOr<std::vector<ProcessObjectID>> readProcessObjects() override;
    common::StatusOr<std::int32_t> processPID(ProcessObjectID object) override;
    common::StatusOr<bool> processIsRunningInput(ProcessObjectID object) override;
    common::StatusOr<std::vector<DeviceID>> processInputDevices(ProcessObjectID object) override;

    // The UID withdrawVirtualMicrophone() removes, and how often it was asked.
    std::string virtualMicrophoneUID = "korvel_microphone";
    int withdrawals() const;

    // Registry. Adding and removing fire the device-list listeners on the
    // calling thread.
    DeviceID addDevice(const std::string& uid);
    void removeDevice(DeviceID device);
    void setUIDReadable(DeviceID device, bool readable);
    // Fires the service-restart listeners on the calling thread.
    void restartService();
    // A halted device's units are not asked for audio.
    void setHalted(DeviceID device, bool halted);

    // Scripted failures; a status stays until it is set back to success
    // (common::Status()).
    void failDeviceCount(common::Status status);
    void failReadDevices(common::Status status);
    void failUnitStep(UnitStep step, common::Status status);
    // Without output units, newOutputUnit() answers `unsupported`.
    void setOutputUnitAvailable(bool available);
    void refuseListeners(bool refuse);

    // Default input. setDefaultInput() changes it as another program would
    // (not recorded as a request); removing the default device leaves none.
    void setDefaultInput(DeviceID device);
    DeviceID defaultInput() const;
    void failDefaultInputRead(common::Status status);
    void failDefaultInputWrite(common::Status status);
    // Changes are accepted but the old default stays, as a system that
    // silently ignores them.
    void ignoreDefaultInputChanges(bool ignore);
    // Every device a caller asked to make the default, in order.
    std::vector<DeviceID> defaultInputRequests() const;
    // A device has no name until it is given one.
    void setDeviceName(DeviceID device, std::string name);

    // An audio process object; a field left empty cannot be read.
    struct Process {
        std::optional<std::int32_t> pid;
        std::optional<bool> runningInput;
        std::optional<std::vector<DeviceID>> inputDevices;
    };
    ProcessObjectID addProcess(Process process);
    void updateProcess(ProcessObjectID object, Process process);
    void removeProcess(ProcessObjectID object);
    void failProcessList(common::Status status);
    // How often the process list was read.
    int processListReads() const;

    // Asks every running unit of a present, non-halted device for `frames`
    // frames once, on the calling thread. Returns the result of the last unit
    // asked, nothing when no unit was asked.
    std::optional<RenderResult> renderOnce(std::uint32_t frames);
    std::optional<RenderResult> renderOnce(std::uint32_t frames, Layout layout);
    // Render requests every `period` on the sim's I/O queue, from a timer of
    // that queue measured on `scheduler`, until stopRendering() or
    // destruction. A tick that comes while the last one still waits is
    // skipped, as a late device drops a request.
    void startRendering(common::Scheduler& scheduler, common::Duration period, std::uint32_t frames);
    // Once it returns no render request runs.
    void stopRendering();
    // Waits until the render requests due so far are done (for tests that
    // drive a manual clock: each step then renders once).
    void flushRendering();

    // Interleaved stereo samples that units bound to the device produced in
    // single-buffer, two-channel requests, in order.
    std::vector<float> rendered(DeviceID device) const;
    std::size_t listenerCount() const;
    std::vector<UnitRecord> units() const;
    // Number of running units.
    int runningUnits() const;

    struct Unit;
    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<common::SerialQueue> ioQueue_;  // made by the first startRendering()
    common::Timer renderTimer_;
};

}  // namespace tolvane::platform
