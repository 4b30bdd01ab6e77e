#pragma once
// The audio hardware layer as the microphone bridge uses it: the system's
// device list with each device's UID, system-wide change notifications, and
// output units that render into one device through a render callback called
// on the device's real-time I/O thread; the default input device, device
// names and the audio process objects (who records from which device).
//
// Calls that the system can refuse return a common::Status (or a
// common::StatusOr with the value): the backend says what it could not do
// in the message; a backend that lacks a call answers `unsupported`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Status.h"

namespace tolvane::platform {

class SoundServer {
public:
    using DeviceID = std::uint32_t;  // 0 is no device
    using ListenerID = std::uint64_t;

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
    // lock, allocate or make system calls. `buffers` may be null. It reports
    // nothing: what it cannot fill it fills with silence (and may say so in
    // `actionFlags`).
    using RenderCallback = void (*)(void* context, std::uint32_t* actionFlags, std::uint64_t sampleTime,
                                    std::uint32_t bus, std::uint32_t frames, BufferList* buffers);

    enum class Scope { global, input, output };

    // An output unit. Destroying it disposes of it (a running unit is
    // stopped first).
    class OutputUnit {
    public:
        virtual ~OutputUnit() = default;
        virtual common::Status setEnableIO(Scope scope, std::uint32_t element, bool enabled) = 0;
        virtual common::Status setCurrentDevice(DeviceID device) = 0;
        virtual common::Status setStreamFormat(Scope scope, std::uint32_t element, const StreamFormat& format) = 0;
        virtual common::Status setMaximumFramesPerSlice(std::uint32_t frames) = 0;
        // The context is not owned; it must outlive the running unit.
        virtual common::Status setRenderCallback(RenderCallback callback, void* context) = 0;
        virtual common::Status initialize() = 0;
        virtual common::Status uninitialize() = 0;
        // The I/O thread starts calling the render callback.
        virtual common::Status start() = 0;
        // Synchronous: once it returns, no render callback runs or will run
        // until the next start().
        virtual common::Status stop() = 0;
    };

    virtual ~SoundServer() = default;

    // Devices.
    virtual common::StatusOr<std::uint32_t> deviceCount() = 0;
    virtual common::StatusOr<std::vector<DeviceID>> readDevices() = 0;
    // The device's UID; nothing when it cannot be read.
    virtual std::optional<std::string> deviceUID(DeviceID device) = 0;

    // Notifications: `block` runs on a thread of the backend each time the
    // property changes. A failure when the backend cannot follow changes.
    virtual common::StatusOr<ListenerID> addListener(Property property, std::function<void()> block) = 0;
    // After it returns the block is not called again.
    virtual void removeListener(ListenerID listener) = 0;

    // Output units. hasOutputUnit(): whether output units exist at all.
    virtual bool hasOutputUnit() = 0;
    // A new output unit (never null); `unsupported` where there are none.
    virtual common::StatusOr<std::unique_ptr<OutputUnit>> newOutputUnit() = 0;

    // The system's default input device: 0 when none is set.
    virtual common::StatusOr<DeviceID> defaultInputDevice() { return unsupported("reading the default input"); }
    // Makes the device the system's default input.
    virtual common::Status setDefaultInputDevice(DeviceID device) {
        (void)device;
        return unsupported("setting the default input");
    }
    // The host is ending: the virtual microphone leaves the system's devices
    // until the host makes it again, so that no program records from (or
    // defaults to) a microphone nobody feeds. Nothing to do where the
    // backend does not make it.
    virtual common::Status withdrawVirtualMicrophone() { return {}; }
    // The device's human-readable name; nothing when it cannot be read.
    virtual std::optional<std::string> deviceName(DeviceID device) {
        (void)device;
        return std::nullopt;
    }

    // Audio process objects: one per program that uses audio now, in the
    // system's order.
    using ProcessObjectID = std::uint32_t;
    virtual common::StatusOr<std::vector<ProcessObjectID>> readProcessObjects() {
        return unsupported("listing the programs that use audio");
    }
    virtual common::StatusOr<std::int32_t> processPID(ProcessObjectID object) {
        (void)object;
        return unsupported("reading an audio program's process ID");
    }
    // Whether the process is recording now.
    virtual common::StatusOr<bool> processIsRunningInput(ProcessObjectID object) {
        (void)object;
        return unsupported("reading whether an audio program records");
    }
    // The devices the process records from.
    virtual common::StatusOr<std::vector<DeviceID>> processInputDevices(ProcessObjectID object) {
        (void)object;
        return unsupported("reading the devices an audio program records from");
    }

protected:
    // The refusal of a call this backend lacks: "<what> is not supported by
    // this audio layer".
    static common::Status unsupported(const std::string& what) {
        return common::Status::unsupported(what + " is not supported by this audio layer");
    }
};

}  // namespace tolvane::platform
