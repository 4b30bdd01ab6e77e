#pragma once
// Keeps one output sink bound to the virtual microphone device for as long as
// the device exists, and says what it is doing. It finds the device by its
// UID, builds and starts a sink for it, rebuilds the sink when the device
// changes or the audio service restarts, watches the counters for a render
// thread that stopped asking for audio (rebuilding after 3, 6, 12, ... up to
// every 60 checks without progress) and publishes an PipeSourceWriterStatus
// whenever its state changes.
//
// All state lives on the monitor queue ("com.ostrevane.sonoquill.hal-monitor");
// the public operations enter it synchronously and must not be called from
// it. Callbacks run on "com.ostrevane.sonoquill.hal-monitor-callbacks", one
// at a time and in order, so a callback may call the supervisor.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "PipeSource/PipeSourceWriter.h"
#include "PipeSource/SoundSourceLocator.h"
#include "common/Scheduler.h"

namespace vxl {

class PipeSourceWriterStatus {
public:
    enum class Kind { running, failed, stopped, driverMissing };

    static PipeSourceWriterStatus running(AudioDeviceID deviceID) { return {Kind::running, deviceID, {}}; }
    static PipeSourceWriterStatus failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    static PipeSourceWriterStatus stopped() { return {Kind::stopped, 0, {}}; }
    static PipeSourceWriterStatus driverMissing() { return {Kind::driverMissing, 0, {}}; }

    Kind kind() const { return kind_; }
    AudioDeviceID deviceID() const { return deviceID_; }
    const std::string& message() const { return message_; }
    // True for running only.
    bool driverPresent() const { return kind_ == Kind::running; }
    bool operator==(const PipeSourceWriterStatus&) const = default;

private:
    PipeSourceWriterStatus(Kind kind, AudioDeviceID id, std::string message)
        : kind_(kind), deviceID_(id), message_(std::move(message)) {}
    Kind kind_;
    AudioDeviceID deviceID_;
    std::string message_;
};

class PipeSourceWriterSupervisor {
public:
    static constexpr const char* lookupFailedMessage = "audio device lookup failed";
    static constexpr const char* outputFailedMessage = "virtual device output failed";
    static constexpr int initialStallLimit = 3;
    static constexpr int maxStallLimit = 60;

    using Factory = std::function<std::unique_ptr<PipeSourceWriterControlling>(
        AudioDeviceID, std::shared_ptr<SPSCRing>, std::shared_ptr<Counters>, std::shared_ptr<AtomicU64>)>;

    // `hal` delivers the device-list and service-restart notifications; an
    // empty factory builds an PipeSourceWriter on `hal`.
    PipeSourceWriterSupervisor(std::shared_ptr<AudioDeviceLocating> locator, std::shared_ptr<SoundServer> hal,
                        std::shared_ptr<SPSCRing> ring, std::shared_ptr<Counters> counters,
                        std::shared_ptr<AtomicU64> expectAudio, Factory factory = {},
                        common::Scheduler& scheduler = common::systemScheduler());
    // Stops monitoring (as stopMonitoring()).
    ~PipeSourceWriterSupervisor();
    PipeSourceWriterSupervisor(const PipeSourceWriterSupervisor&) = delete;
    PipeSourceWriterSupervisor& operator=(const PipeSourceWriterSupervisor&) = delete;

    // Called with every new status.
    void setOnStatusChange(std::function<void(const PipeSourceWriterStatus&)> callback);
    // Called with the number of checks without rendered frames, just before
    // a forced rebuild.
    void setOnOutputStalled(std::function<void(int)> callback);

    PipeSourceWriterStatus status() const;
    // Registers the notifications, starts the timer (first tick after one
    // interval) and refreshes.
    void startMonitoring(common::Duration interval);
    // Stops everything and publishes stopped.
    void stopMonitoring();
    void refresh();
    // A refresh that rebuilds a running sink.
    void restartIfPresent();
    // One stall check.
    void checkOutput();
    // Waits until the callbacks posted so far have run.
    void flushCallbacks() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vxl
