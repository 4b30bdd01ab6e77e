#pragma once
// SoundServer on Linux, small and honest: the one device it knows is the
// virtual microphone, a PulseAudio/PipeWire pipe source. The sound server
// reads a FIFO and offers what arrives as a microphone ("source") to every
// program; an output unit bound to the device writes 48 kHz interleaved
// stereo 32-bit floats into that FIFO from an I/O thread of its own, asking
// the render callback for 480 frames every 10 ms (while the callback marks
// its output silence, four requests at a time every 40 ms).
//
// The device is present while the FIFO exists, is a FIFO and belongs to this
// user. The first time the device is looked for, the backend takes charge of
// it (with `loadPipeSource`):
// - with `declarePipeSource`, it writes the pipe source into the user's
//   configuration of the sound server that answers `pactl info`
//   (VirtualMicrophoneConfig: a pipewire-pulse drop-in or a PulseAudio
//   default.pa), so that the server makes it on each start; a file that is
//   current, newer or the user's own is left alone; one that cannot be
//   written is logged and the device is made as below;
// - when the FIFO is missing and `pactl` is on PATH, it asks the running
//   server once to load module-pipe-source on that FIFO (a new declaration
//   only counts from the server's next start); without `pactl` (or when the
//   server refuses) the device stays missing.
// When a sound server it follows comes back (below), the declaration is
// checked again (the server may not have answered before, or be another
// one); a server back without the pipe source gets it made again, before
// the `serviceRestarted` listeners hear of it. Where the declaration is
// current the server is given up to `declaredWait` to make it itself first.
// removeVirtualMicrophone() ends all of that.
//
// Notifications come from the sound server's own events: while at least one
// listener is registered, a libpulse connection of its own (its loop thread
// "audio.events") subscribes to the server's sources. A source added or
// removed tells the `devices` listeners; the server back after it was lost
// (it restarted, or was not there at first) tells the `serviceRestarted`
// listeners, then the `devices` ones. Listeners run on the serial queue
// "audio.devices" (a burst of events leaves at most one call per listener
// pending). A lost server is tried again after `reconnectInterval` on the
// scheduler, the wait doubling per failure up to 5 s. Without the sound
// server (`soundServer` off) or when libpulse cannot start its loop,
// registration is refused.
//
// The sound server's other sources are devices too (numbered from 2 in the
// order they are first seen, stable for the life of the backend), so that
// the default input can be read and set through `pactl get-default-source`
// and `set-default-source`. The process objects are the sound server's
// recording streams ("source outputs"): the program's process ID, whether
// the stream runs (is not corked) and the source it records from; they are
// read afresh by readProcessObjects() and the other process calls answer
// from that reading.
//
// Failures: the errno of a failed system call (opening the FIFO), notFound
// for a device or audio program that is not there, invalidArgument for any
// stream format but the one above, unavailable when the sound server does
// not answer, unsupported when it cannot be asked at all.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SoundServer.h"
#include "Platform/linux/VirtualMicrophoneConfig.h"
#include "common/Scheduler.h"
#include "common/SequenceChecker.h"

namespace common {
class SerialQueue;
}

namespace tolvane::platform {

class PulseEvents;

class LinuxSoundServer final : public SoundServer {
public:
    static constexpr DeviceID virtualMicrophone = 1;
    static constexpr std::uint32_t framesPerRequest = 480;

    struct Options {
        // The UID the virtual microphone shows (and its sound-server name).
        std::string uid = "korvel_microphone";
        // Its human-readable name in the sound server.
        std::string description = "Korvel Microphone";
        // Empty: "korvel-microphone.fifo" in $XDG_RUNTIME_DIR (no runtime
        // folder: no device).
        std::filesystem::path fifoPath;
        // The names and FIFOs an earlier version gave the pipe source: on
        // taking charge, a pipe source of such a name is unloaded from the
        // running server and such a FIFO of this user's removed, once, before
        // the declaration (rewritten under the name above) and the source are
        // made. Empty FIFO list: "sonoquill-bridge.fifo" in $XDG_RUNTIME_DIR.
        std::vector<std::string> earlierUids{"SonoquillBridge_UID"};
        std::vector<std::filesystem::path> earlierFifoPaths;
        // Ask the sound server for the pipe source when the FIFO is missing.
        bool loadPipeSource = true;
        // Also write it into the user's sound-server configuration (the
        // program turns this on unless it runs as root; tests that do point
        // the folders below at scratch ones).
        bool declarePipeSource = false;
        // Where the configuration is; the uid, description and FIFO are
        // taken from these options.
        VirtualMicrophoneConfig::Options config;
        // How long a restarted server that has the declaration is given to
        // make the pipe source before the backend makes it.
        std::chrono::milliseconds declaredWait{3000};
        // Ask the sound server for its sources and its default source.
        bool soundServer = true;
        // Runs pactl with these arguments and gives its standard output, or
        // nothing when it failed. Empty: pactl found on PATH (none there: the
        // sound server is not asked).
        std::function<std::optional<std::string>(const std::vector<std::string>&)> pactl;
        // The first wait before following again a sound server that went away.
        std::chrono::milliseconds reconnectInterval{500};
    };

    LinuxSoundServer();
    explicit LinuxSoundServer(Options options, common::Scheduler& scheduler = common::systemScheduler());
    ~LinuxSoundServer() override;

    common::StatusOr<std::uint32_t> deviceCount() override;
    common::StatusOr<std::vector<DeviceID>> readDevices() override;
    std::optional<std::string> deviceUID(DeviceID device) override;
    common::StatusOr<ListenerID> addListener(Property property, std::function<void()> block) override;
    void removeListener(ListenerID listener) override;
    bool hasOutputUnit() override { return true; }
    common::StatusOr<std::unique_ptr<OutputUnit>> newOutputUnit() override;
    common::StatusOr<DeviceID> defaultInputDevice() override;
    common::Status setDefaultInputDevice(DeviceID device) override;
    std::optional<std::string> deviceName(DeviceID device) override;
    // Unloads the pipe source from the running server and removes its FIFO;
    // the declaration stays (the server makes it at its next start), and a
    // later look for the device makes it again.
    common::Status withdrawVirtualMicrophone() override;
    common::StatusOr<std::vector<ProcessObjectID>> readProcessObjects() override;
    common::StatusOr<std::int32_t> processPID(ProcessObjectID object) override;
    common::StatusOr<bool> processIsRunningInput(ProcessObjectID object) override;
    common::StatusOr<std::vector<DeviceID>> processInputDevices(ProcessObjectID object) override;

    const std::filesystem::path& fifoPath() const { return options_.fifoPath; }
    // Whether the FIFO is there and usable.
    bool devicePresent();

    // The declaration in the user's sound-server configuration: the answers
    // on what is installed and whether it needs an install.
    const VirtualMicrophoneConfig& config() const { return config_; }
    // The uninstall: removes the declaration where it is Korvel's, unloads
    // the pipe source from the running server and makes it no more. Nothing
    // on success, else what failed.
    std::optional<std::string> removeVirtualMicrophone();

private:
    // Once: the earlier pipe source retired, the declaration, then the pipe
    // source when it is missing.
    void takeCharge();
    // Unloads a pipe source of an earlier name and removes an earlier FIFO.
    void retireEarlierMicrophone();
    // The running server's modules that load a pipe source of this name;
    // nothing when the server cannot be asked.
    std::optional<std::vector<std::string>> pipeSourceModules(const std::string& name);
    // Writes the declaration for the server that answers, once per server.
    void declare();
    // Asks the sound server for the pipe source.
    void loadPipeSource();
    // When the sound server came back: the declaration checked again, and
    // the pipe source made again when the server has none (a stale FIFO
    // goes first).
    void remakeVirtualMicrophone();
    // The names of the sound server's sources; nothing when it cannot be asked.
    std::optional<std::vector<std::string>> sourceNames();
    // pactl's output; nothing when it failed or cannot run.
    std::optional<std::string> pactl(const std::vector<std::string>& arguments);
    bool canAskSoundServer();
    // Why the sound server cannot be asked (pactl missing or turned off).
    static common::Status cannotAskSoundServer();
    // The sound server's sources other than the virtual microphone.
    std::vector<DeviceID> otherSources();
    DeviceID idForSource(const std::string& name);
    // On the queue: calls the listeners of the properties (bits) that changed.
    void deliver(unsigned changed);
    // Forgets the listed sources; `followed`: whether the events follower is
    // subscribed from now on.
    void sourcesChanged(bool followed);
    bool sourcesFollowed();

    Options options_;
    std::mutex mutex_;
    bool tookCharge_ = false;
    bool removed_ = false;
    std::optional<VirtualMicrophoneConfig::Server> declaredFor_;
    bool declarationCurrent_ = false;
    VirtualMicrophoneConfig config_;
    std::map<std::string, DeviceID> sourceIDs_;
    std::map<DeviceID, std::string> sourceNames_;
    DeviceID nextSource_ = 2;
    std::optional<std::string> pactlPath_;  // empty text: not on PATH
    // The sources' names as pactl last listed them, kept while the events
    // follower is subscribed to the sources and told of no change since:
    // the device list is read on a timer, and each pactl is a process.
    bool sourcesFollowed_ = false;
    std::uint64_t sourcesGeneration_ = 0;  // moved on by every change, loss and subscription
    std::optional<std::vector<std::string>> listedSources_;
    struct Stream {
        std::optional<std::int32_t> pid;
        bool running = false;
        std::optional<DeviceID> source;
    };
    std::map<ProcessObjectID, Stream> streams_;  // the last reading

    common::Scheduler& scheduler_;
    // Guards the listeners and the subscription.
    std::mutex listenersMutex_;
    std::unique_ptr<common::SerialQueue> queue_;  // made on first use, kept
    common::SequenceChecker onQueue_{common::SequenceChecker::detached};  // deliveries run on queue_
    std::unique_ptr<PulseEvents> events_;         // while someone listens
    std::map<ListenerID, std::pair<Property, std::function<void()>>> listeners_;
    ListenerID nextListener_ = 1;
};

}  // namespace tolvane::platform
