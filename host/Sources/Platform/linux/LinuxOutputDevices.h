#pragma once
// OutputDevices on Linux: the sound server's sinks (PulseAudio, or PipeWire
// through its PulseAudio service), read and switched with `pactl`. A
// device's UID is the sink's name, its name the sink's description. Every
// call runs pactl once (5 s at most); without pactl or a sound server there
// is no default output and no device.
//
// pactl offers no change notice that fits a single call, so a registered
// listener is served by polling the default sink every `pollInterval` on the
// serial queue "audio.outputs" (made on first use); the polling runs only
// while a listener is registered.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/OutputDevices.h"
#include "common/Scheduler.h"

namespace common {
class SerialQueue;
}

namespace tolvane::platform {

class LinuxOutputDevices final : public OutputDevices {
public:
    struct Options {
        // The control program: a path, or a name looked up on PATH.
        std::string program = "pactl";
        std::chrono::milliseconds pollInterval{1000};
    };

    LinuxOutputDevices();
    explicit LinuxOutputDevices(Options options, common::Scheduler& scheduler = common::systemScheduler());
    ~LinuxOutputDevices() override;

    std::optional<std::string> defaultOutputUID() override;
    std::string name(const std::string& uid) override;
    std::optional<bool> isMuted(const std::string& uid) override;
    void setMuted(const std::string& uid, bool muted) override;
    std::optional<ListenerID> onDefaultChange(std::function<void()> handler) override;
    void removeDefaultChange(ListenerID listener) override;

private:
    struct Sink {
        std::string description;
        std::optional<bool> muted;
    };
    // pactl's output, or its failure status (exit status, or -errno when it
    // could not run).
    struct Outcome {
        int status = 0;
        std::string out;
    };
    Outcome pactl(const std::vector<std::string>& arguments) const;
    std::optional<Sink> sink(const std::string& uid) const;
    void check();

    Options options_;
    common::Scheduler& scheduler_;
    std::mutex mutex_;
    std::unique_ptr<common::SerialQueue> queue_;
    common::Timer poll_;
    std::map<ListenerID, std::function<void()>> listeners_;
    ListenerID nextListener_ = 1;
    std::optional<std::string> lastDefault_;
};

}  // namespace tolvane::platform
