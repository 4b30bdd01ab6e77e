#pragma once
// One output unit of the audio hardware layer bound to the virtual
// microphone device. It renders 48 kHz 32-bit float interleaved stereo that
// its render callback takes from the output ring through a
// RenderBufferFiller. Made initialised but stopped; start() and stop() any
// number of times; destruction stops, uninitialises and disposes of the
// unit. A sink is bound to one device for its whole life.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "PipeSource/RenderBufferFiller.h"
#include "Platform/SoundServer.h"
#include "common/Status.h"

namespace vxl {

using SoundServer = tolvane::platform::SoundServer;
using AudioDeviceID = SoundServer::DeviceID;

// The UID of the virtual microphone device.
inline constexpr std::string_view microphoneSourceName = "korvel_microphone";

class PipeSourceWriterError : public std::exception {
public:
    // The audio layer refused `operation`, saying why in `status`.
    enum class Kind { refused, noOutputUnit };
    static PipeSourceWriterError refused(std::string operation, common::Status status);
    static PipeSourceWriterError noOutputUnit();

    Kind kind() const { return kind_; }
    const std::string& operation() const { return operation_; }
    // Why the audio layer refused (success for noOutputUnit).
    const common::Status& status() const { return status_; }
    // "<operation> failed: <the status's text>" or "the sound server offers no output unit".
    std::string description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    PipeSourceWriterError(Kind kind, std::string operation, common::Status status);
    Kind kind_;
    std::string operation_;
    common::Status status_;
    std::string text_;
};

// What the supervisor drives; a test double can take the sink's place.
class PipeSourceWriterControlling {
public:
    virtual ~PipeSourceWriterControlling() = default;
    virtual AudioDeviceID deviceID() const = 0;
    // Throws on failure.
    virtual void start() = 0;
    virtual void stop() = 0;
};

class PipeSourceWriter final : public PipeSourceWriterControlling {
public:
    static constexpr std::uint32_t maximumFramesPerSlice = 4096;
    // The format handed to the unit: 48 kHz, float, packed, interleaved stereo.
    static SoundServer::StreamFormat streamFormat();

    // Builds and initialises the unit; throws PipeSourceWriterError, having disposed
    // of a half-built unit (noOutputUnit where the audio layer has no
    // output units).
    PipeSourceWriter(std::shared_ptr<SoundServer> hal, AudioDeviceID deviceID, std::shared_ptr<SPSCRing> ring,
              std::shared_ptr<Counters> counters, std::shared_ptr<AtomicU64> expectAudio);
    ~PipeSourceWriter() override;
    PipeSourceWriter(const PipeSourceWriter&) = delete;
    PipeSourceWriter& operator=(const PipeSourceWriter&) = delete;

    AudioDeviceID deviceID() const override { return deviceID_; }
    // Starts once; throws refused("start the output unit", status) on failure.
    void start() override;
    // Never fails.
    void stop() override;

    // The render callback; its context is the sink. A render that found
    // nothing in the ring while no sound is expected (nobody is sending)
    // is marked silence, so the device may rest while it lasts.
    static void render(void* context, std::uint32_t* actionFlags, std::uint64_t sampleTime, std::uint32_t bus,
                           std::uint32_t frames, SoundServer::BufferList* buffers);

private:
    std::shared_ptr<SoundServer> hal_;
    const AudioDeviceID deviceID_;
    std::unique_ptr<SoundServer::OutputUnit> unit_;
    RenderBufferFiller filler_;
    std::shared_ptr<AtomicU64> expectAudio_;
    bool started_ = false;
};

}  // namespace vxl
