// The display list the companion client sees, and switching the stream to
// another display.

#include <algorithm>

#include "HostCore/Core/Log.h"
#include "HostCore/Media/DisplayPicker.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/Session.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {
constexpr std::uint16_t kDisplayList = 0x5220;
}

void Session::sendDisplays() {
    std::uint32_t own, shown;
    {
        std::lock_guard guard(lock_);
        if (!tvClient_ || ended_ || !ownDisplay_ || !shownDisplay_) return;
        own = *ownDisplay_;
        shown = *shownDisplay_;
    }
    std::weak_ptr<Session> weak = weak_from_this();
    services_.main->post([weak, own, shown] {
        auto self = weak.lock();
        if (!self || self->ended()) return;
        const auto entries = DisplayPicker::entries(*self->services_.displays, own);
        self->control_->send(kDisplayList, DisplayPicker::message(shown, entries));
    });
}

void Session::showDisplay(std::uint32_t id) {
    // Switches run one after another on the session's sequence.
    sequence_->post([weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->switchDisplay(id);
    });
}

void Session::switchDisplay(std::uint32_t id) {
    std::optional<std::uint32_t> own, shown;
    std::pair<double, double> size;
    std::shared_ptr<VideoPipeline> video;
    std::shared_ptr<InputInjector> injector;
    bool isEnded;
    {
        std::lock_guard guard(lock_);
        own = ownDisplay_;
        shown = shownDisplay_;
        size = streamSize_;
        video = video_;
        injector = injector_;
        isEnded = ended_;
    }
    const auto active = DisplayPicker::activeDisplays(*services_.displays);
    if (!own || !video || isEnded || shown == id || std::find(active.begin(), active.end(), id) == active.end()) {
        sendDisplays();
        return;
    }
    try {
        video->switchDisplay(id);
    } catch (const std::exception& e) {
        Log::warn("display", "couldn't show display " + std::to_string(id) + ": " + e.what());
        sendDisplays();
        return;
    }
    if (injector) {
        const auto bounds = services_.displays->bounds(id);
        injector->show(id, DisplayPicker::picture(bounds.width, bounds.height, size.first, size.second));
    }
    {
        std::lock_guard guard(lock_);
        shownDisplay_ = id;
    }
    Log::info("display", "showing display " + std::to_string(id) + (id == *own ? " (the session's own)" : ""));
    sendDisplays();
}

void Session::displaysChanged() {
    std::optional<std::uint32_t> own, shown;
    {
        std::lock_guard guard(lock_);
        own = ownDisplay_;
        shown = shownDisplay_;
    }
    if (!own || !shown || own == shown) {
        sendDisplays();
        return;
    }
    const auto active = DisplayPicker::activeDisplays(*services_.displays);
    if (std::find(active.begin(), active.end(), *shown) != active.end()) {
        sendDisplays();
        return;
    }
    Log::info("display", "display " + std::to_string(*shown) + " went away; showing the session's own again");
    showDisplay(*own);
}

}  // namespace tolvane
