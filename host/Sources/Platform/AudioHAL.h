#pragma once
// The audio hardware layer as the microphone bridge uses it: the system's
// device list with each device's UID, system-wide change notifications, and
// output units that render into one device through a render callback called
// on the device's real-time I/O thread; the default input device, device
// names and the audio process objects (who records from which device).
//
// Calls that the system can refuse return a Status: 0 for success, anything
// else is the backend's own code, passed on untranslated.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {

class AudioHAL {
public:
    using DeviceID = std::uint32_t;  // 0 is no device
    using Status = std::int32_t;
    using ListenerID = std::uint64_t;

    static constexpr Status noError = 0;

    // System-wide changes a listener can follow.
    enum class Property {
        devices,           // the device list changed
        serviceRestarted,  // the audio service restarted; every unit must be rebuilt
    };

    // Stream format of the data handed to an output unit.
    struct StreamFormat {
        static constexpr std::uint32_t linearPCM = 0x6C70636D;  // 'lpcm'
        static constexpr std::uint32_t flagIsFloat = 0x1;
        static constexpr std::uint32_t flagIsPacked = 0x8;
        static constexpr std::uint32_t flagIsNonInterleaved = 0x20;

        double sampleRate = 0;
        std::uint32_t formatID = 0;
        std::uint32_t formatFlags = 0;
        std::uint32_t bytesPerPacket = 0;
        std::uint32_t framesPerPacket = 0;
        std::uint32_t bytesPerFrame = 0;
        std::uint32_t channelsPerFrame = 0;
        std::uint32_t bitsPerChannel = 0;
        bool operator==(const StreamFormat&) const = default;
    };

    // One render request's buffers.
    struct Buffer {
        std::uint32_t channels = 0;
        std::uint32_t byteSize = 0;
        void* data = nullptr;
    };
    struct BufferList {
        std::uint32_t count = 0;
        Buffer* buffers = nullptr;
    };
    // Render action flag: the output is silence.
    static constexpr std::uint32_t renderOutputIsSilence = 0x10;

    // Called on the device's I/O thread for every render request; it must not
    // lock, allocate or make system calls. `buffers` may be null.
    using RenderCallback = Status (*)(void* context, std::uint32_t* actionFlags, std::uint64_t sampleTime,
                                      std::uint32_t bus, std::uint32_t frames, BufferList* buffers);

    enum class Scope { global, input, output };

    // An output unit. Destroying it disposes of it (a running unit is
    // stopped first).
    class OutputUnit {
    public:
        virtual ~OutputUnit() = default;
        virtual Status setEnableIO(Scope scope, std::uint32_t element, bool enabled) = 0;
        virtual Status setCurrentDevice(DeviceID device) = 0;
        virtual Status setStreamFormat(Scope scope, std::uint32_t element, const StreamFormat& format) = 0;
        virtual Status setMaximumFramesPerSlice(std::uint32_t frames) = 0;
        // The context is not owned; it must outlive the running unit.
        virtual Status setRenderCallback(RenderCallback callback, void* context) = 0;
        virtual Status initialize() = 0;
        virtual Status uninitialize() = 0;
        // The I/O thread starts calling the render callback.
        virtual Status start() = 0;
        // Synchronous: once it returns, no render callback runs or will run
        // until the next start().
        virtual Status stop() = 0;
    };

    virtual ~AudioHAL() = default;

    // Devices.
    virtual Status deviceCount(std::uint32_t& count) = 0;
    virtual Status readDevices(std::vector<DeviceID>& devices) = 0;
    // The device's UID; nothing when it cannot be read.
    virtual std::optional<std::string> deviceUID(DeviceID device) = 0;

    // Notifications: `block` runs on a thread of the backend each time the
    // property changes. Nothing when the backend refuses the registration.
    virtual std::optional<ListenerID> addListener(Property property, std::function<void()> block) = 0;
    // After it returns the block is not called again.
    virtual void removeListener(ListenerID listener) = 0;

    // Output units. hasOutputUnit(): whether output units exist at all.
    virtual bool hasOutputUnit() = 0;
    // A new output unit, or a non-zero status (or a null unit) when none
    // could be made.
    virtual Status newOutputUnit(std::unique_ptr<OutputUnit>& unit) = 0;

    // A refusal of the calls below by a backend that lacks them.
    static constexpr Status unsupportedOperation = 0x756E6F70;  // 'unop'

    // The system's default input device: 0 when none is set.
    virtual Status defaultInputDevice(DeviceID& device) {
        (void)device;
        return unsupportedOperation;
    }
    // Makes the device the system's default input.
    virtual Status setDefaultInputDevice(DeviceID device) {
        (void)device;
        return unsupportedOperation;
    }
    // The device's human-readable name; nothing when it cannot be read.
    virtual std::optional<std::string> deviceName(DeviceID device) {
        (void)device;
        return std::nullopt;
    }

    // Audio process objects: one per program that uses audio now, in the
    // system's order.
    using ProcessObjectID = std::uint32_t;
    virtual Status readProcessObjects(std::vector<ProcessObjectID>& objects) {
        objects.clear();
        return unsupportedOperation;
    }
    virtual Status processPID(ProcessObjectID object, std::int32_t& pid) {
        (void)object;
        (void)pid;
        return unsupportedOperation;
    }
    // Whether the process is recording now.
    virtual Status processIsRunningInput(ProcessObjectID object, bool& running) {
        (void)object;
        (void)running;
        return unsupportedOperation;
    }
    // The devices the process records from.
    virtual Status processInputDevices(ProcessObjectID object, std::vector<DeviceID>& devices) {
        (void)object;
        devices.clear();
        return unsupportedOperation;
    }
};

}  // namespace tolvane::platform
