#pragma once
// OutputDevices on Linux: the sound server's sinks (PulseAudio, or PipeWire
// through its PulseAudio service), read and switched with `pactl`. A
// device's UID is the sink's name, its name the sink's description. Every
// call runs pactl (5 s at most each); without pactl or a sound server there
// is no default output and no device.
//
// Muting a sink keeps its sound for the session's capture: besides the
// sink's own mute, the programs playing on it ("sink inputs") are moved to
// the host's session output, a null sink named `sessionSinkName` that this
// backend loads when the first sink is muted; the capture records that
// sink's monitor (LinuxSystemAudioCapture). The speakers stay silent, the
// laptop hears everything. The streams move before the sink is muted (and
// go back after it is unmuted), so that no sound is lost between the two
// steps. Unmuting puts each stream back on the sink it
// came from (a stream whose origin this process does not know, after a
// crash, goes to the default output) and, once no sink is muted any more,
// unloads the session output. The sound server keeps the session output and
// the moved streams when the host dies, so the muter's record of muted
// sinks is enough to put everything back at the next start. The session
// output itself never counts as a sink to silence: it reads as muted already.
//
// A registered listener is served by the sound server's own change events:
// while at least one listener is registered, a libpulse connection of its
// own (its loop thread "audio.events") subscribes to changes of the server
// (the default output), sinks coming and going and new streams. Each event
// posts one look to the serial queue "audio.outputs" (made on first use; a
// burst of events leaves at most one look pending); nothing is polled. Each
// look tells the listeners when the default output changed, moves streams
// that started on a muted sink since, and makes the session output again
// (muting again) when the sound server lost it (it restarted). Every
// connection, the first too, looks once as soon as it is subscribed (for
// what changed before). When the sound server goes away (or is not there)
// the connection tries again after `reconnectInterval` on the scheduler,
// doubling the wait after each failure up to 5 s; the first failure is
// logged once.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/OutputDevices.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace common {
class SerialQueue;
}

namespace tolvane::platform {

class PulseEvents;

class LinuxOutputDevices final : public OutputDevices {
public:
    // The host's session output.
    static constexpr const char* sessionSinkName = "korvel_session";
    static constexpr const char* sessionSinkDescription = "Korvel streaming (heard on the laptop)";

    struct Options {
        // The control program: a path, or a name looked up on PATH.
        std::string program = "pactl";
        // The first wait before connecting again to a sound server that went
        // away.
        std::chrono::milliseconds reconnectInterval{500};
        std::string sessionSink = sessionSinkName;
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
        std::int64_t index = -1;
        std::int64_t ownerModule = -1;
    };
    struct SinkInput {
        std::int64_t index = -1;
        std::int64_t sink = -1;
    };
    // pactl's output, or its failure status (exit status, or -errno when it
    // could not run).
    struct Outcome {
        int status = 0;
        std::string out;
    };
    Outcome pactl(const std::vector<std::string>& arguments) const;
    std::optional<Sink> sink(const std::string& uid) const;
    // Every sink by name; nothing when the server cannot be asked.
    std::optional<std::map<std::string, Sink>> sinks() const;
    std::optional<std::vector<SinkInput>> sinkInputs() const;
    // A look, on the queue, when the server's events say something changed.
    void check();
    // Under opLock_: the session output is there (loaded when missing);
    // true when it had to be loaded.
    bool ensureSessionSink(bool& loaded);
    // Under opLock_: moves the streams playing on `uid` to the session output.
    void divert(const std::string& uid);
    // Under opLock_: puts back the streams that came from `uid`; with no
    // sink muted any more, all of them, and unloads the session output.
    void undivert(const std::string& uid);
    // Under opLock_: moves the streams playing on these sinks to the session
    // output, noting where each came from.
    void moveStreams(const std::set<std::string>& from);
    // Under opLock_: keeps muted sinks muted and their streams moved.
    void keepDiverted();

    Options options_;
    common::Scheduler& scheduler_;
    std::mutex mutex_;
    std::unique_ptr<common::SerialQueue> queue_;
    common::SequenceChecker onQueue_{common::SequenceChecker::detached};  // check() runs on queue_
    // The subscription to the server's changes, while someone listens. It
    // lives on queue_ and is deleted there.
    common::SequenceOwned<PulseEvents> watch_;
    std::map<ListenerID, std::function<void()>> listeners_;
    ListenerID nextListener_ = 1;
    std::optional<std::string> lastDefault_;
    // Serialises the changes of routes (mute, unmute, a look's upkeep).
    std::mutex opLock_;
    // Under opLock_: the sinks this process muted, and where each moved
    // stream came from.
    std::set<std::string> diverted_;
    std::map<std::int64_t, std::string> origins_;
};

}  // namespace tolvane::platform
