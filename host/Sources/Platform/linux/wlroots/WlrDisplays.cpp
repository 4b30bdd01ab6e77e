/*
 * Lists, arranges and creates sway's outputs by sending IPC requests and reading the JSON replies.
 * Every request passes through a State object, which holds one connection under a mutex and
 * reconnects after a failure. Reading turns sway's output list into CompositorOutput records,
 * leaving out outputs that are off or kept as spares. A virtual display is a handle: apply()
 * creates or takes over an output and sets its mode, and the destructor unplugs it or, failing
 * that, puts its name among the spares.
 */
#include "Platform/linux/wlroots/WlrDisplays.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Platform/linux/wlroots/WlrSwayIpc.h"
#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"

namespace tolvane::platform {

namespace {

constexpr const char* kSwayDisplaysCategory = "display";
constexpr std::uint32_t kRunCommand = WlrSwayIpc::runCommand;
constexpr std::uint32_t kGetOutputs = WlrSwayIpc::getOutputs;

// A missing key and a value that isn't a string (a JSON null, say) both read as empty, so callers
// need no type checks.
std::string text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number of the object, kept within int's range; 0 when absent or not
// a number.
int number(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    const double value = it->get<double>();
    // Only NaN differs from itself; clamp would let it through, and converting it to int is
    // undefined.
    if (!(value == value)) return 0;
    return int(std::clamp(value, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

// Pixels divided by the scale give points: 3840x2160 at scale 2 becomes 1920x1080. Sway gives the
// refresh rate in millihertz, so 59940 becomes 59.94. The scale must be above zero, which
// outputsOf() sees to.
DisplayMode modeOf(const nlohmann::json& mode, double scale) {
    DisplayMode m;
    m.pixelWidth = number(mode, "width");
    m.pixelHeight = number(mode, "height");
    const auto points = [scale](int pixels) {
        // Clamped before the cast, because a scale below 1 enlarges the number: at 0.01 it grows a
        // hundredfold and could leave int's range.
        return int(std::clamp(std::round(pixels / scale), double(std::numeric_limits<int>::min()),
                              double(std::numeric_limits<int>::max())));
    };
    m.width = points(m.pixelWidth);
    m.height = points(m.pixelHeight);
    m.refreshRate = number(mode, "refresh") / 1000.0;
    return m;
}

std::string modeCommand(const DisplayMode& mode) {
    std::string command = "mode " + std::to_string(mode.pixelWidth) + "x" + std::to_string(mode.pixelHeight);
    if (mode.refreshRate > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "@%.3fHz", mode.refreshRate);
        command += rate;
    }
    return command;
}

// Whether every command of a RUN_COMMAND reply succeeded; the first error, as
// sway words it, otherwise.
common::Status succeeded(const std::optional<nlohmann::json>& reply) {
    if (!reply || !reply->is_array()) return common::Status::unavailable("sway did not answer");
    // Commands joined by semicolons get one result each. An empty list counts as success.
    for (const auto& each : *reply) {
        if (!each.is_object() || !each.value("success", false)) {
            return common::Status::failed(each.is_object() ? text(each, "error") : "sway answered oddly");
        }
    }
    return {};
}

}  // namespace

// Shared by WlrDisplays and its virtual display handles, so a handle can still send its clean-up
// commands after WlrDisplays is gone. The two mutexes are never held together; keep it so, or fix
// an order for them.
struct WlrDisplays::State {
    std::string path;
    std::mutex ipcMutex;
    std::unique_ptr<WlrSwayIpc> ipc;  // requests and commands; under ipcMutex

    // Headless outputs made here whose handle went, where sway could not
    // unplug them: not listed, and taken over by the next virtual display.
    std::mutex spareMutex;
    std::vector<std::string> spare;

    // The mutex is held for the whole exchange, so that two threads can't read each other's
    // replies on the one connection. Nothing comes back both when connecting fails and when sway
    // doesn't answer. A failed request isn't sent again; only the next one reconnects.
    std::optional<nlohmann::json> request(std::uint32_t type, const std::string& payload) {
        std::lock_guard guard(ipcMutex);
        if (!ipc) {
            auto opened = WlrSwayIpc::open(path);
            if (!opened.ok()) return std::nullopt;
            ipc = std::move(*opened);
        }
        auto reply = ipc->request(type, payload);
        if (!reply) ipc.reset();  // reconnect next time
        return reply;
    }

    common::Status command(const std::string& commands) { return succeeded(request(kRunCommand, commands)); }

    // Whether sway has the output `name` switched on.
    bool isActive(const std::string& name) {
        // False also when sway doesn't answer or has no output of that name.
        const auto reply = request(kGetOutputs, "");
        if (!reply || !reply->is_array()) return false;
        for (const auto& o : *reply) {
            if (o.is_object() && text(o, "name") == name) return o.value("active", false);
        }
        return false;
    }

    // Every output sway knows, enabled or not.
    std::set<std::string> allOutputNames() {
        // Unlike read(), this includes spares and outputs that are switched off, so makeOutput()
        // doesn't mistake one of those for a new output.
        std::set<std::string> names;
        const auto reply = request(kGetOutputs, "");
        if (reply && reply->is_array()) {
            for (const auto& o : *reply) names.insert(text(o, "name"));
        }
        return names;
    }
};

common::StatusOr<std::shared_ptr<WlrDisplays>> WlrDisplays::open(const std::string& socketPath,
                                                                  const std::string& waylandDisplay) {
    std::shared_ptr<WlrDisplays> displays(new WlrDisplays());
    auto state = std::make_shared<State>();
    state->path = socketPath;
    // Opened here rather than left to request(), which would lose the reason for a failure; the
    // caller gets it as the status.
    auto ipc = WlrSwayIpc::open(socketPath);
    if (!ipc.ok()) return ipc.status();
    state->ipc = std::move(*ipc);
    displays->state_ = state;
    if (!displays->refresh()) return common::Status::unavailable("sway did not list its outputs");
    // The callback gets a weak pointer because the object owns the watch: a shared one would form
    // a cycle and keep both alive for good.
    displays->watch_ = WaylandOutputWatch::start(
        waylandDisplay, common::bindWeak(std::weak_ptr<WlrDisplays>(displays), &WlrDisplays::refresh));
    if (!displays->watch_) Log::warn(kSwayDisplaysCategory, "can't follow the Wayland outputs; display changes are read only when asked");
    return displays;
}

WlrDisplays::~WlrDisplays() = default;

common::Status WlrDisplays::command(const std::string& commands) {
    return state_->command(commands);
}

namespace {

// The active outputs of a GET_OUTPUTS reply, those named in `spare` left out.
std::optional<std::vector<CompositorOutput>> outputsOf(const nlohmann::json& reply, const std::vector<std::string>& spare) {
    // Nothing means the reply was no list; an empty vector means that no output qualified.
    if (!reply.is_array()) return std::nullopt;
    std::vector<CompositorOutput> outputs;
    for (const auto& o : reply) {
        if (!o.is_object()) continue;
        const auto active = o.find("active");
        if (active == o.end() || !active->is_boolean() || !active->get<bool>()) continue;
        if (std::find(spare.begin(), spare.end(), text(o, "name")) != spare.end()) continue;
        // When absent, these become empty objects, whose numbers then read as 0.
        const auto rect = o.value("rect", nlohmann::json::object());
        const auto current = o.value("current_mode", nlohmann::json::object());
        double scale = o.contains("scale") && o["scale"].is_number() ? o["scale"].get<double>() : 1.0;
        // Sway's scales lie between a fraction and a few times.
        if (!(scale >= 0.01 && scale <= 100)) scale = 1.0;
        CompositorOutput out;
        out.connector = text(o, "name");
        const std::string make = text(o, "make"), model = text(o, "model"), serial = text(o, "serial");
        out.id = compositorOutputID(out.connector, make, model, serial);
        // A headless output goes by its connector, such as HEADLESS-1, since its make says nothing
        // useful; others go by make and model.
        out.product = (make == "headless" || make.empty()) ? out.connector : make + " " + model;
        out.x = number(rect, "x");
        out.y = number(rect, "y");
        out.width = number(rect, "width");
        out.height = number(rect, "height");
        out.mode = modeOf(current, scale);
        const auto modes = o.value("modes", nlohmann::json::array());
        if (modes.is_array()) {
            for (const auto& m : modes) out.modes.push_back(modeOf(m, scale));
        }
        // The current mode is added when sway doesn't list it, so the modes are never empty, even
        // for an output that reports none.
        if (std::find(out.modes.begin(), out.modes.end(), out.mode) == out.modes.end()) out.modes.push_back(out.mode);
        outputs.push_back(std::move(out));
    }
    return outputs;
}

}  // namespace

std::optional<std::vector<CompositorOutput>> WlrDisplays::read() {
    const auto reply = state_->request(kGetOutputs, "");
    if (!reply) return std::nullopt;
    // Copied, so that the lock isn't held while the reply is parsed.
    std::vector<std::string> spare;
    {
        std::lock_guard guard(state_->spareMutex);
        spare = state_->spare;
    }
    return outputsOf(*reply, spare);
}

std::optional<std::vector<CompositorOutput>> WlrDisplays::outputsFrom(const std::string& reply,
                                                                      const std::vector<std::string>& spare) {
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return outputsOf(json, spare);
}


common::Status WlrDisplays::arrange(const std::vector<CompositorOutput>& outputs) {
    std::string commands;
    for (const auto& o : outputs) {
        if (!commands.empty()) commands += "; ";
        commands += "output " + o.connector + " position " + std::to_string(o.x) + " " + std::to_string(o.y) + " " +
                    modeCommand(o.mode);
    }
    const auto done = state_->command(commands);
    if (done.ok()) return {};
    auto refused = common::Status::failed("sway refused the arrangement: " + done.message());
    Log::warn(kSwayDisplaysCategory, refused.text());
    return refused;
}

namespace {

class SwayVirtualDisplay final : public VirtualDisplays::Display {
public:
    SwayVirtualDisplay(std::weak_ptr<WlrDisplays> displays, std::shared_ptr<WlrDisplays::State> state)
        : displays_(std::move(displays)), state_(std::move(state)) {}

    ~SwayVirtualDisplay() override {
        // No output was ever made or taken over, so there is none to remove.
        if (name_.empty()) return;
        if (state_->command("output " + name_ + " unplug").ok()) {
            Log::info(kSwayDisplaysCategory, "removed virtual display " + name_);
        } else {
            const auto disabled = state_->command("output " + name_ + " disable");
            // Sway's word that it disabled the output isn't enough; its output list is asked as
            // well.
            if (disabled.ok() && !state_->isActive(name_)) {
                Log::info(kSwayDisplaysCategory, "switched virtual display " + name_ + " off");
            } else {
                std::string why = disabled.message();
                if (why.empty()) why = "it stays switched on";
                // sway 1.7 cannot unplug, and on some backends cannot switch
                // off, a headless output: it is hidden for the next one.
                Log::warn(kSwayDisplaysCategory, "sway cannot remove virtual display " + name_ + " (" + why +
                                                     "); it is hidden until the next virtual display takes it over");
            }
            // Reached whenever unplugging failed, even if switching off worked: the output still
            // exists, so makeOutput() can reuse it.
            std::lock_guard guard(state_->spareMutex);
            state_->spare.push_back(name_);
        }
        // Comes after the name joined the spares, so a new reading leaves it out, and after the
        // guard's scope has ended, because read() locks the same mutex.
        if (auto displays = displays_.lock()) displays->refresh();
    }

    std::uint32_t displayID() const override { return id_; }

    common::Status apply(const VirtualDisplaySettings& settings) override {
        const auto wanted = makeableMode(settings);
        if (!wanted) return common::Status::invalidArgument("the virtual display's settings name no mode sway can make");
        DisplayMode mode;
        mode.pixelWidth = wanted->width;
        mode.pixelHeight = wanted->height;
        mode.refreshRate = wanted->refreshRate;
        // Only the first apply() needs an output; later calls change the mode of the same one. If
        // a later step fails, the name stays, so another try reuses the output and the destructor
        // still removes it.
        if (name_.empty()) {
            if (auto made = makeOutput(); !made.ok()) return made;
        }
        // The mode is in pixels, so with hiDPI a 2560x1440 mode covers 1280x720 points.
        const std::string scale = settings.hiDPI ? " scale 2" : " scale 1";
        // "enable" matters for an output taken over from the spares, which may have been switched
        // off.
        if (const auto enabled = state_->command("output " + name_ + " enable " + modeCommand(mode) + scale);
            !enabled.ok())
            return Log::warned(kSwayDisplaysCategory,
                               common::Status::failed("sway refused the virtual display's mode: " + enabled.message()));
        auto displays = displays_.lock();
        if (!displays) return common::Status::unavailable("sway's displays are gone");
        // Refreshed first, since the ID is looked up in the list that outputs() returns.
        displays->refresh();
        for (const auto& o : displays->outputs()) {
            if (o.connector == name_) id_ = o.id;
        }
        if (id_ == 0)
            return Log::warned(kSwayDisplaysCategory,
                               common::Status::failed("sway does not list virtual display " + name_));
        Log::info(kSwayDisplaysCategory, "virtual display " + name_ + " at " + std::to_string(wanted->width) + "x" +
                                             std::to_string(wanted->height));
        return {};
    }

private:
    // Sets name_, preferring a spare over a new output so that leftovers don't pile up. A spare
    // keeps its old mode until apply() sets the new one.
    common::Status makeOutput() {
        {
            std::lock_guard guard(state_->spareMutex);
            if (!state_->spare.empty()) {
                name_ = state_->spare.back();
                state_->spare.pop_back();
                return {};
            }
        }
        // The reply to create_output doesn't name the output, so the names before and after are
        // compared: {HEADLESS-1} then {HEADLESS-1, HEADLESS-2} gives HEADLESS-2.
        const auto before = state_->allOutputNames();
        if (const auto created = state_->command("create_output"); !created.ok())
            return Log::warned(kSwayDisplaysCategory,
                               common::Status::failed("sway made no headless output: " + created.message()));
        for (const auto& n : state_->allOutputNames()) {
            if (!before.count(n)) name_ = n;
        }
        if (name_.empty())
            return Log::warned(kSwayDisplaysCategory,
                               common::Status::failed("sway made no headless output: no new output appeared"));
        return {};
    }

    std::weak_ptr<WlrDisplays> displays_;
    std::shared_ptr<WlrDisplays::State> state_;
    // Empty until makeOutput() succeeds.
    std::string name_;
    // 0 until apply() has found the output in the list.
    std::uint32_t id_ = 0;
};

}  // namespace

// Sends nothing to sway: the output appears with the first apply(). Neither the descriptor nor the
// callback is used.
std::unique_ptr<VirtualDisplays::Display> WlrDisplays::create(const VirtualDisplayDescriptor&,
                                                               std::function<void()>) {
    // The handle needs this object alive to list the new output; callers
    // hold WlrDisplays through a shared pointer.
    return std::make_unique<SwayVirtualDisplay>(weak_from_this(), state_);
}

}  // namespace tolvane::platform
