/*
 * Plays the stereo audio of a ring into a device of the sound server through an output unit.
 * Construction makes and configures the unit or throws, start() and stop() switch it, and render()
 * fills the buffers the unit hands over. It also shares the `expectAudio` value with its filler
 * and reads it to decide whether an empty buffer is reported as silence.
 */
#include "PipeSource/PipeSourceWriter.h"

#include <algorithm>
#include <cstring>

namespace vxl {

PipeSourceWriterError::PipeSourceWriterError(Kind kind, std::string operation, common::Status status)
    : kind_(kind), operation_(std::move(operation)), status_(std::move(status)) {
    // Without an output unit there is no operation or status to name, so the text is fixed.
    text_ = kind == Kind::noOutputUnit ? "the sound server offers no output unit" : operation_ + " failed: " + status_.text();
}

PipeSourceWriterError PipeSourceWriterError::refused(std::string operation, common::Status status) {
    return PipeSourceWriterError(Kind::refused, std::move(operation), std::move(status));
}

PipeSourceWriterError PipeSourceWriterError::noOutputUnit() { return PipeSourceWriterError(Kind::noOutputUnit, {}, {}); }

SoundServer::StreamFormat PipeSourceWriter::streamFormat() {
    using F = SoundServer::StreamFormat;
    F f;
    f.sampleRate = 48000.0;
    f.formatID = F::linearPCM;
    f.formatFlags = F::flagIsFloat | F::flagIsPacked;  // 9; interleaved
    // 2 channels of 4 bytes each; render() counts frames by the same 8.
    f.bytesPerPacket = 8;
    f.framesPerPacket = 1;
    f.bytesPerFrame = 8;
    f.channelsPerFrame = 2;
    f.bitsPerChannel = 32;
    return f;
}

PipeSourceWriter::PipeSourceWriter(std::shared_ptr<SoundServer> hal, AudioDeviceID deviceID, std::shared_ptr<SPSCRing> ring,
                     std::shared_ptr<Counters> counters, std::shared_ptr<AtomicU64> expectAudio)
    : hal_(std::move(hal)),
      deviceID_(deviceID),
      filler_(std::move(ring), std::move(counters), expectAudio),
      expectAudio_(std::move(expectAudio)) {
    if (!hal_->hasOutputUnit()) throw PipeSourceWriterError::noOutputUnit();
    auto made = hal_->newOutputUnit();
    if (!made.ok()) {
        // "Unsupported" means the same to the caller as having no output unit, so both give one
        // kind of error; other failures keep their status.
        if (made.status().code() == common::StatusCode::unsupported) throw PipeSourceWriterError::noOutputUnit();
        throw PipeSourceWriterError::refused("make the output unit", made.status());
    }
    // Owned locally until initialize() has worked, because the destructor does not run for an
    // object whose constructor threw.
    std::unique_ptr<SoundServer::OutputUnit> unit = std::move(made).value();
    if (!unit) throw PipeSourceWriterError::noOutputUnit();

    using Scope = SoundServer::Scope;
    auto check = [&](common::Status s, const char* operation) {
        if (!s.ok()) throw PipeSourceWriterError::refused(operation, std::move(s));  // `unit` disposes of itself
    };
    check(unit->setEnableIO(Scope::output, 0, true), "enable output");
    check(unit->setEnableIO(Scope::input, 1, false), "disable input");
    check(unit->setCurrentDevice(deviceID_), "bind virtual device");
    check(unit->setStreamFormat(Scope::input, 0, streamFormat()), "set the stream format");
    check(unit->setMaximumFramesPerSlice(maximumFramesPerSlice), "set the frame limit");
    // Hands out `this` as the callback's context, so the writer must not change its address while
    // the unit exists.
    check(unit->setRenderCallback(&PipeSourceWriter::render, this), "set the render callback");
    check(unit->initialize(), "initialize the output unit");
    // Reached only when every step succeeded, so `unit_` holds an initialised unit.
    unit_ = std::move(unit);
}

PipeSourceWriter::~PipeSourceWriter() {
    stop();
    if (unit_) {
        // Nothing can be done about a failure while being destroyed. The unit goes before the
        // members its callback uses.
        unit_->uninitialize().ignore();
        unit_.reset();
    }
}

void PipeSourceWriter::start() {
    if (started_ || !unit_) return;
    // Throws before `started_` is set, so after a failure start() may be tried again.
    if (auto s = unit_->start(); !s.ok()) throw PipeSourceWriterError::refused("start the output unit", std::move(s));
    started_ = true;
}

void PipeSourceWriter::stop() {
    if (!started_ || !unit_) return;
    unit_->stop().ignore();  // its status is of no use here
    started_ = false;
}

void PipeSourceWriter::render(void* context, std::uint32_t* actionFlags, std::uint64_t, std::uint32_t, std::uint32_t frames,
                       SoundServer::BufferList* buffers) {
    if (!buffers) return;
    auto* sink = static_cast<PipeSourceWriter*>(context);
    if (buffers->count == 1 && buffers->buffers[0].data && buffers->buffers[0].channels == 2) {
        SoundServer::Buffer& b = buffers->buffers[0];
        // The smaller of the buffer's room and the request: 2048 bytes hold 256 frames, so a
        // request for 512 fills 256.
        const auto n = std::min<std::uint32_t>(b.byteSize / 8, frames);
        const int got = sink->filler_.fillInterleaved(static_cast<float*>(b.data), int(n), 2);
        // Silence is reported only when the filler returned 0 and no audio is expected. With
        // `expectAudio_` at 1, a gap goes out unmarked, as part of a running stream.
        if (got == 0 && sink->expectAudio_->value() == 0 && actionFlags)
            *actionFlags |= SoundServer::renderOutputIsSilence;
        return;
    }
    // A layout this sink does not render: marked silence.
    if (actionFlags) *actionFlags |= SoundServer::renderOutputIsSilence;
    for (std::uint32_t i = 0; i < buffers->count; ++i) {
        SoundServer::Buffer& b = buffers->buffers[i];
        // The flag is optional for the caller, so the buffers are cleared too; those without
        // memory are skipped.
        if (b.data) std::memset(b.data, 0, b.byteSize);
    }
}

}  // namespace vxl
