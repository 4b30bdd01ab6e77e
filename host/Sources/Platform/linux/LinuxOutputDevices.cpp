/*
 * Reads and switches the sound server's sinks by running pactl for each question or change, and
 * keeps the streams of muted sinks on a null sink. setMuted goes through divert or undivert, which
 * work from fresh lists of sinks and streams. While someone listens, a PulseEvents watch posts
 * check() to the serial queue; it repairs the diversion first and then reports a changed default.
 * mutex_ guards the listeners, watch, queue and last default, and is not held while pactl runs;
 * opLock_ guards diverted_ and origins_ and is held across whole series of pactl calls.
 */
#include "Platform/linux/LinuxOutputDevices.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/linux/PulseContext.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/SerialQueue.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace {

// Applies to each pactl run, not to an operation: setMuted makes several runs under opLock_, so a
// stuck server can hold it for a multiple of this.
constexpr std::chrono::seconds kCallLimit{5};
constexpr const char* kLinuxOutputDevicesCategory = "audio";

// A sink's own changes (volume, mute, load) and streams moving or ending
// change nothing a look acts on.
bool outputEventMatters(std::uint32_t type) {
    // One number packs both parts. 0x10 is a change of a sink and is ignored, 0x20 a sink removed
    // and counts, 0x12 a change of a stream and is ignored.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    return facility == PA_SUBSCRIPTION_EVENT_SERVER ||
           (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE) ||
           (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind == PA_SUBSCRIPTION_EVENT_NEW);
}

}  // namespace

LinuxOutputDevices::LinuxOutputDevices() : LinuxOutputDevices(Options{}) {}

LinuxOutputDevices::LinuxOutputDevices(Options options, common::Scheduler& scheduler)
    : options_(std::move(options)), scheduler_(scheduler) {}

// Mutes and diverted streams stay as they are on the server; only the watch, the listeners and the
// queue are taken down. The watch has to go before the queue, since it is deleted there.
LinuxOutputDevices::~LinuxOutputDevices() {
    common::SequenceOwned<PulseEvents> watch;
    {
        std::lock_guard guard(mutex_);
        watch = std::move(watch_);
        listeners_.clear();
    }
    watch.reset();
    // The queue runs what is posted (the watch's deletion among it), then
    // ends; `check` finds no listener.
    std::unique_ptr<common::SerialQueue> queue;
    {
        // Only the pointer is taken under the lock. A check() still running needs mutex_ to
        // finish, so waiting for the queue while holding it would deadlock.
        std::lock_guard guard(mutex_);
        queue = std::move(queue_);
    }
    queue.reset();
}

LinuxOutputDevices::Outcome LinuxOutputDevices::pactl(const std::vector<std::string>& arguments) const {
    const auto program = common::findProgram(options_.program);
    // Failures to run are negative errno values and exit statuses are positive, so zero alone
    // means that the output can be used.
    if (!program) return {-ENOENT, {}};
    common::ProcessOptions p;
    // "--" ends pactl's options: a sink name never reads as one.
    p.argv = {*program, "--format=json", "--"};
    p.argv.insert(p.argv.end(), arguments.begin(), arguments.end());
    const auto result = common::runProcess(p, {}, kCallLimit);
    if (!result.started()) return {-result.launchError, {}};
    if (result.timedOut) return {-ETIMEDOUT, {}};
    // An exit status of -1 stands for an end by signal, reported the way shells do: signal 9 gives
    // 137.
    if (result.exitStatus != 0) return {result.exitStatus != -1 ? result.exitStatus : 128 + result.termSignal, {}};
    return {0, result.out};
}

std::optional<std::map<std::string, LinuxOutputDevices::Sink>> LinuxOutputDevices::sinks() const {
    const auto listed = pactl({"list", "sinks"});
    if (listed.status != 0) return std::nullopt;
    // With exceptions off, text that does not parse gives a discarded value, which is no array and
    // so ends as nullopt on the next line.
    const auto json = nlohmann::json::parse(listed.out, nullptr, false);
    if (!json.is_array()) return std::nullopt;
    std::map<std::string, Sink> all;
    for (const auto& entry : json) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        Sink s;
        if (const auto d = entry.find("description"); d != entry.end() && d->is_string()) s.description = *d;
        // A field that is missing or of another type keeps its default: `muted` stays empty, which
        // isMuted passes on as unknown, and the numbers stay -1.
        if (const auto m = entry.find("mute"); m != entry.end() && m->is_boolean()) s.muted = m->get<bool>();
        if (const auto i = entry.find("index"); i != entry.end() && i->is_number_integer()) s.index = *i;
        if (const auto o = entry.find("owner_module"); o != entry.end() && o->is_number_integer()) s.ownerModule = *o;
        all[name->get<std::string>()] = std::move(s);
    }
    return all;
}

std::optional<LinuxOutputDevices::Sink> LinuxOutputDevices::sink(const std::string& uid) const {
    const auto all = sinks();
    if (!all) return std::nullopt;
    const auto it = all->find(uid);
    if (it == all->end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<LinuxOutputDevices::SinkInput>> LinuxOutputDevices::sinkInputs() const {
    const auto listed = pactl({"list", "sink-inputs"});
    if (listed.status != 0) return std::nullopt;
    const auto json = nlohmann::json::parse(listed.out, nullptr, false);
    if (!json.is_array()) return std::nullopt;
    std::vector<SinkInput> inputs;
    for (const auto& entry : json) {
        if (!entry.is_object()) continue;
        const auto i = entry.find("index");
        const auto k = entry.find("sink");
        // A stream is of use only with both numbers, its own to move it and its sink's to tell
        // where it plays; an entry lacking either is skipped.
        if (i == entry.end() || k == entry.end() || !i->is_number_integer() || !k->is_number_integer()) continue;
        inputs.push_back({i->get<std::int64_t>(), k->get<std::int64_t>()});
    }
    return inputs;
}

std::optional<std::string> LinuxOutputDevices::defaultOutputUID() {
    const auto result = pactl({"get-default-sink"});
    if (result.status != 0) return std::nullopt;
    const std::string uid(common::trim(result.out));
    // PipeWire answers "@DEFAULT_SINK@" when there is no sink at all.
    if (uid.empty() || uid.front() == '@') return std::nullopt;
    return uid;
}

std::string LinuxOutputDevices::name(const std::string& uid) {
    const auto s = sink(uid);
    if (!s || s->description.empty()) return uid;
    return s->description;
}

std::optional<bool> LinuxOutputDevices::isMuted(const std::string& uid) {
    const auto s = sink(uid);
    // Comes before the test for the session output, so that one reads as muted only while it
    // exists and as unknown otherwise.
    if (!s) return std::nullopt;
    // The session output plays nowhere on this computer.
    if (uid == options_.sessionSink) return true;
    return s->muted;
}

void LinuxOutputDevices::setMuted(const std::string& uid, bool muted) {
    if (uid == options_.sessionSink) return;
    std::lock_guard op(opLock_);
    // The sound goes to the session output before the sink falls silent, and
    // comes back after it plays again: on a slow machine each step takes a
    // while, and the sound must not go nowhere meanwhile.
    if (muted) divert(uid);
    // A sink that is gone, or a server that does not answer, skips the command without a warning;
    // divert and undivert still keep diverted_ up to date.
    if (sink(uid)) {
        const auto result = pactl({"set-sink-mute", uid, muted ? "1" : "0"});
        if (result.status != 0) {
            Log::warn("audio", std::string("could not ") + (muted ? "mute" : "unmute") + " " + uid + ": " +
                                   std::to_string(result.status));
        }
    }
    if (!muted) undivert(uid);
}

// The return value says whether the session output is there at the end; `loaded` says whether this
// call made it. Both are false when the sinks cannot be listed or the load fails.
bool LinuxOutputDevices::ensureSessionSink(bool& loaded) {
    loaded = false;
    const auto all = sinks();
    if (!all) return false;
    if (all->count(options_.sessionSink)) return true;
    // The quotes are part of the module's argument: the double ones hold the property list
    // together, the single ones the description with its spaces.
    const auto result = pactl({"load-module", "module-null-sink", "sink_name=" + options_.sessionSink,
                               "rate=48000", "channels=2",
                               std::string("sink_properties=\"device.description='") + sessionSinkDescription + "'\""});
    if (result.status != 0) {
        Log::warn("audio", "the sound server did not make the session output " + options_.sessionSink +
                               " (status " + std::to_string(result.status) +
                               "); the laptop hears nothing while the computer's outputs are muted");
        return false;
    }
    loaded = true;
    return true;
}

void LinuxOutputDevices::divert(const std::string& uid) {
    // Noted before anything can fail, so that a later look tries again through keepDiverted if the
    // session output cannot be made now.
    diverted_.insert(uid);
    bool loaded;
    if (!ensureSessionSink(loaded)) return;
    moveStreams({uid});
}

void LinuxOutputDevices::moveStreams(const std::set<std::string>& from) {
    const auto all = sinks();
    const auto inputs = sinkInputs();
    if (!all || !inputs) return;
    for (const auto& uid : from) {
        const auto sink = all->find(uid);
        if (sink == all->end()) continue;
        for (const auto& input : *inputs) {
            // Streams name their sink by index, not by name. With speakers_a at index 3, a stream
            // 12 on sink 3 is moved and origins_[12] becomes "speakers_a"; a move that fails
            // leaves no origin.
            if (input.sink != sink->second.index) continue;
            if (pactl({"move-sink-input", std::to_string(input.index), options_.sessionSink}).status == 0)
                origins_[input.index] = uid;
        }
    }
}

void LinuxOutputDevices::undivert(const std::string& uid) {
    // Erased first, so that `last` tells whether any other sink is still muted.
    diverted_.erase(uid);
    const bool last = diverted_.empty();
    const auto all = sinks();
    if (!all) return;
    const auto session = all->find(options_.sessionSink);
    if (session == all->end()) {
        if (last) origins_.clear();
        return;
    }
    const auto inputs = sinkInputs();
    const auto fallback = defaultOutputUID();
    // Any real sink, for a stream whose own is gone.
    auto playable = [&](const std::string& name) {
        return name != options_.sessionSink && all->count(name) != 0;
    };
    for (const auto& input : inputs.value_or(std::vector<SinkInput>{})) {
        if (input.sink != session->second.index) continue;
        const auto origin = origins_.find(input.index);
        const bool known = origin != origins_.end();
        // While other sinks stay muted, only this sink's streams go back.
        if (!last && (!known || origin->second != uid)) continue;
        std::string to = known ? origin->second : std::string();
        // The choice falls from the stream's own sink to the default output, then to the first
        // real sink by name. The default needs the same test, as it may be the session output
        // itself.
        if (!playable(to)) to = fallback.value_or("");
        if (!playable(to)) {
            to.clear();
            for (const auto& entry : *all)
                if (playable(entry.first)) {
                    to = entry.first;
                    break;
                }
        }
        // `to` is a copy, so it outlives the erased entry. With no real sink at all it is empty
        // and the stream stays where it is.
        if (known) origins_.erase(origin);
        if (!to.empty()) pactl({"move-sink-input", std::to_string(input.index), to});
    }
    if (!last) return;
    origins_.clear();
    // Comes after the moves, since unloading takes the sink away from under any stream still on
    // it. An owner of -1 means that pactl named no module, so there is nothing to unload.
    if (session->second.ownerModule >= 0) {
        const auto result = pactl({"unload-module", std::to_string(session->second.ownerModule)});
        if (result.status != 0) {
            Log::warn("audio", "couldn't remove the session output " + options_.sessionSink + ": " +
                                   std::to_string(result.status));
        }
    }
}

void LinuxOutputDevices::keepDiverted() {
    if (diverted_.empty()) return;
    bool loaded;
    if (!ensureSessionSink(loaded)) return;
    // Stream indexes belong to one run of the server. After a restart an old entry could match an
    // unrelated new stream and send it to the wrong sink.
    if (loaded) origins_.clear();
    moveStreams(diverted_);
    // The server started afresh: its sinks play again (silenced once their
    // sound is on the session output).
    if (loaded) {
        for (const auto& uid : diverted_) pactl({"set-sink-mute", uid, "1"});
    }
}

std::optional<OutputDevices::ListenerID> LinuxOutputDevices::onDefaultChange(std::function<void()> handler) {
    // Asked before taking the lock, as pactl may take seconds, and before the watch starts: a
    // change in between differs from this value and is found by the first look.
    const auto current = defaultOutputUID();
    // A watch that did not start goes outside the lock (deleted at once when
    // this runs on the queue).
    common::SequenceOwned<PulseEvents> failed;
    // Declared after `failed`, so it is destroyed first and the lock is free by the time a failed
    // watch is deleted.
    std::lock_guard guard(mutex_);
    if (!queue_) queue_ = std::make_unique<common::SerialQueue>("audio.outputs", scheduler_);
    if (!watch_) {
        // Its first look waits on the queue for this lock.
        PulseEvents::Options o;
        o.client = "Korvel output devices";
        o.category = kLinuxOutputDevicesCategory;
        o.lostLine = "no sound server to follow the outputs of";
        o.backLine = "the sound server is there again; output changes are followed";
        o.mask = PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT;
        o.matters = &outputEventMatters;
        o.reconnectInterval = options_.reconnectInterval;
        // Every notice, the first subscription too, asks for a look; the
        // loss alone does not (the server back is told as a subscription).
        auto watch = common::makeSequenceOwned<PulseEvents>(*queue_, std::move(o), *queue_, [this](unsigned notices) {
            if (notices != PulseEvents::lost) check();
        });
        if (!watch->start()) {
            Log::warn(kLinuxOutputDevicesCategory, "libpulse could not follow the sound server's changes");
            failed = std::move(watch);
            return std::nullopt;
        }
        // Set only with a new watch. A listener that joins later shares the value the running
        // watch already compares against.
        lastDefault_ = current;
        watch_ = std::move(watch);
    }
    const ListenerID id = nextListener_++;
    listeners_[id] = std::move(handler);
    return id;
}

void LinuxOutputDevices::removeDefaultChange(ListenerID listener) {
    common::SequenceOwned<PulseEvents> watch;
    common::SerialQueue* queue;
    {
        std::lock_guard guard(mutex_);
        listeners_.erase(listener);
        if (listeners_.empty()) watch = std::move(watch_);
        queue = queue_.get();
    }
    watch.reset();
    // The watch's deletion, and a check under way that may have taken the
    // handler already, finish before this returns.
    if (queue && !queue->runsTasksInCurrentSequence()) queue->sync([] {});
}

void LinuxOutputDevices::check() {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    {
        std::lock_guard guard(mutex_);
        if (listeners_.empty()) return;
    }
    {
        // Released before the handlers run, so a handler can call setMuted without blocking on its
        // own look.
        std::lock_guard op(opLock_);
        keepDiverted();
    }
    const auto current = defaultOutputUID();
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(mutex_);
        // Compares states, not events: a default that went from A to B and back between two looks
        // tells nobody, while losing the default altogether counts as a change.
        if (current == lastDefault_) return;
        lastDefault_ = current;
        // Copied so that they run without mutex_, which lets a handler add or remove listeners. A
        // handler removed after this point may still run once, which is what removeDefaultChange
        // waits for.
        for (const auto& [id, handler] : listeners_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler();
}

}  // namespace tolvane::platform
