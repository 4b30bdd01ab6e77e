#include "Platform/linux/LinuxOutputDevices.h"

#include <nlohmann/json.hpp>

#include "HostCore/Core/Log.h"
#include "common/Process.h"
#include "common/SerialQueue.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace {

constexpr std::chrono::seconds kCallLimit{5};

}  // namespace

LinuxOutputDevices::LinuxOutputDevices() : LinuxOutputDevices(Options{}) {}

LinuxOutputDevices::LinuxOutputDevices(Options options, common::Scheduler& scheduler)
    : options_(std::move(options)), scheduler_(scheduler) {}

LinuxOutputDevices::~LinuxOutputDevices() {
    common::Timer poll;
    {
        std::lock_guard guard(mutex_);
        poll = std::move(poll_);
        listeners_.clear();
    }
    poll.cancel();
    // The queue runs what is posted, then ends; `check` finds no listener.
    std::unique_ptr<common::SerialQueue> queue;
    {
        std::lock_guard guard(mutex_);
        queue = std::move(queue_);
    }
    queue.reset();
}

LinuxOutputDevices::Outcome LinuxOutputDevices::pactl(const std::vector<std::string>& arguments) const {
    const auto program = common::findProgram(options_.program);
    if (!program) return {-ENOENT, {}};
    common::ProcessOptions p;
    // "--" ends pactl's options: a sink name never reads as one.
    p.argv = {*program, "--format=json", "--"};
    p.argv.insert(p.argv.end(), arguments.begin(), arguments.end());
    const auto result = common::runProcess(p, {}, kCallLimit);
    if (!result.started()) return {-result.launchError, {}};
    if (result.timedOut) return {-ETIMEDOUT, {}};
    if (result.exitStatus != 0) return {result.exitStatus != -1 ? result.exitStatus : 128 + result.termSignal, {}};
    return {0, result.out};
}

std::optional<LinuxOutputDevices::Sink> LinuxOutputDevices::sink(const std::string& uid) const {
    const auto listed = pactl({"list", "sinks"});
    if (listed.status != 0) return std::nullopt;
    const auto json = nlohmann::json::parse(listed.out, nullptr, false);
    if (!json.is_array()) return std::nullopt;
    for (const auto& entry : json) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string() || name->get<std::string>() != uid) continue;
        Sink s;
        if (const auto d = entry.find("description"); d != entry.end() && d->is_string()) s.description = *d;
        if (const auto m = entry.find("mute"); m != entry.end() && m->is_boolean()) s.muted = m->get<bool>();
        return s;
    }
    return std::nullopt;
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
    if (!s) return std::nullopt;
    return s->muted;
}

void LinuxOutputDevices::setMuted(const std::string& uid, bool muted) {
    if (!sink(uid)) return;
    const auto result = pactl({"set-sink-mute", uid, muted ? "1" : "0"});
    if (result.status != 0) {
        Log::warn("audio", std::string("could not ") + (muted ? "mute" : "unmute") + " " + uid + ": " +
                               std::to_string(result.status));
    }
}

std::optional<OutputDevices::ListenerID> LinuxOutputDevices::onDefaultChange(std::function<void()> handler) {
    const auto current = defaultOutputUID();
    std::lock_guard guard(mutex_);
    if (!queue_) queue_ = std::make_unique<common::SerialQueue>("audio.outputs", scheduler_);
    const ListenerID id = nextListener_++;
    listeners_[id] = std::move(handler);
    if (!poll_.active()) {
        lastDefault_ = current;
        poll_ = common::Timer::every(scheduler_, options_.pollInterval, [this] {
            std::lock_guard guard(mutex_);
            if (queue_ && !listeners_.empty()) queue_->async([this] { check(); });
        });
    }
    return id;
}

void LinuxOutputDevices::removeDefaultChange(ListenerID listener) {
    common::Timer poll;
    common::SerialQueue* queue;
    {
        std::lock_guard guard(mutex_);
        listeners_.erase(listener);
        if (listeners_.empty()) poll = std::move(poll_);
        queue = queue_.get();
    }
    poll.cancel();
    // A check under way may have taken the handler already: let it finish.
    if (queue && !queue->isCurrent()) queue->sync([] {});
}

void LinuxOutputDevices::check() {
    {
        std::lock_guard guard(mutex_);
        if (listeners_.empty()) return;
    }
    const auto current = defaultOutputUID();
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(mutex_);
        if (current == lastDefault_) return;
        lastDefault_ = current;
        for (const auto& [id, handler] : listeners_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler();
}

}  // namespace tolvane::platform
