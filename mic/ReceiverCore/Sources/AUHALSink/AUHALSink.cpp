/*
 * Plays the stereo audio of a ring into one output device through an AUHAL unit. The constructor
 * sets the unit up completely or throws; start() and stop() then switch it on and off. While it
 * runs, the unit calls render(), which has the filler write samples straight into the unit's
 * buffer.
 */
#include "AUHALSink/AUHALSink.h"

#include <algorithm>
#include <cstring>

namespace vxl {

AUHALSinkError::AUHALSinkError(Kind kind, std::string operation, OSStatus status)
    : kind_(kind), operation_(std::move(operation)), status_(status) {
    // A missing component has neither operation nor status worth showing; other errors read like
    // "start AUHAL failed with OSStatus -50".
    text_ = kind == Kind::componentNotFound ? "AUHAL is unavailable"
                                            : operation_ + " failed with OSStatus " + std::to_string(status_);
}

AUHALSinkError AUHALSinkError::osStatus(std::string operation, OSStatus status) {
    return AUHALSinkError(Kind::osStatus, std::move(operation), status);
}

AUHALSinkError AUHALSinkError::componentNotFound() { return AUHALSinkError(Kind::componentNotFound, {}, 0); }

AudioHAL::StreamFormat AUHALSink::streamFormat() {
    using F = AudioHAL::StreamFormat;
    F f;
    f.sampleRate = 48000.0;
    f.formatID = F::linearPCM;
    f.formatFlags = F::flagIsFloat | F::flagIsPacked;  // 9; interleaved
    // Two channels of 32-bit floats make 8 bytes a frame, and a packet of linear PCM is one frame.
    // render() relies on this when it divides by 8.
    f.bytesPerPacket = 8;
    f.framesPerPacket = 1;
    f.bytesPerFrame = 8;
    f.channelsPerFrame = 2;
    f.bitsPerChannel = 32;
    return f;
}

AUHALSink::AUHALSink(std::shared_ptr<AudioHAL> hal, AudioDeviceID deviceID, std::shared_ptr<SPSCRing> ring,
                     std::shared_ptr<Counters> counters, std::shared_ptr<AtomicU64> expectAudio)
    : hal_(std::move(hal)),
      deviceID_(deviceID),
      filler_(std::move(ring), std::move(counters), std::move(expectAudio)) {
    if (!hal_->hasOutputUnit()) throw AUHALSinkError::componentNotFound();
    // Stays local until every step has worked: when a constructor throws, the class's destructor
    // does not run, so the unit has to clean up after itself.
    std::unique_ptr<AudioHAL::OutputUnit> unit;
    if (const OSStatus s = hal_->newOutputUnit(unit); s != AudioHAL::noError)
        throw AUHALSinkError::osStatus("create AUHAL instance", s);
    if (!unit) throw AUHALSinkError::componentNotFound();

    using Scope = AudioHAL::Scope;
    auto check = [&](OSStatus s, const char* operation) {
        if (s != AudioHAL::noError) throw AUHALSinkError::osStatus(operation, s);  // `unit` disposes of itself
    };
    // Element 0 of an AUHAL unit is its output side and element 1 its input side, so this unit
    // only plays.
    check(unit->setEnableIO(Scope::output, 0, true), "enable AUHAL output");
    check(unit->setEnableIO(Scope::input, 1, false), "disable AUHAL input");
    check(unit->setCurrentDevice(deviceID_), "bind virtual device");
    // The input scope of element 0 is where the unit takes in the samples to play, so this is the
    // format render() must deliver.
    check(unit->setStreamFormat(Scope::input, 0, streamFormat()), "set AUHAL format");
    check(unit->setMaximumFramesPerSlice(maximumFramesPerSlice), "set AUHAL frame limit");
    // The unit keeps this object's address, so the sink must stay in place for as long as the unit
    // exists.
    check(unit->setRenderCallback(&AUHALSink::render, this), "set AUHAL callback");
    check(unit->initialize(), "initialize AUHAL");
    unit_ = std::move(unit);
}

AUHALSink::~AUHALSink() {
    stop();
    if (unit_) {
        // Runs after stop() and before any member is destroyed, as the callback uses `filler_`.
        unit_->uninitialize();
        unit_.reset();
    }
}

void AUHALSink::start() {
    if (started_ || !unit_) return;
    // A failed start leaves `started_` false, so start() can be called again and stop() does
    // nothing.
    if (const OSStatus s = unit_->start(); s != AudioHAL::noError) throw AUHALSinkError::osStatus("start AUHAL", s);
    started_ = true;
}

void AUHALSink::stop() {
    if (!started_ || !unit_) return;
    unit_->stop();  // its status is of no use here
    started_ = false;
}

OSStatus AUHALSink::render(void* context, std::uint32_t* actionFlags, std::uint64_t, std::uint32_t,
                           std::uint32_t frames, AudioHAL::BufferList* buffers) {
    if (!buffers) return AudioHAL::noError;
    auto* sink = static_cast<AUHALSink*>(context);
    if (buffers->count == 1 && buffers->buffers[0].data && buffers->buffers[0].channels == 2) {
        AudioHAL::Buffer& b = buffers->buffers[0];
        // Bounded by both the buffer and the request: 4096 bytes hold 512 frames, but a request
        // for 480 fills 480.
        const auto n = std::min<std::uint32_t>(b.byteSize / 8, frames);
        sink->filler_.fillInterleaved(static_cast<float*>(b.data), int(n), 2);
        return AudioHAL::noError;
    }
    // A layout this sink does not render: marked silence.
    if (actionFlags) *actionFlags |= AudioHAL::renderOutputIsSilence;
    for (std::uint32_t i = 0; i < buffers->count; ++i) {
        AudioHAL::Buffer& b = buffers->buffers[i];
        // Zeroed as well as flagged, so a reader that ignores the flag still gets silence.
        if (b.data) std::memset(b.data, 0, b.byteSize);
    }
    return AudioHAL::noError;
}

}  // namespace vxl
