// The display-size policy, the display list the companion client sees, and
// switching the stream to another display.

#include <algorithm>
#include <cmath>

#include "HostCore/Media/DisplayPicker.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/Session.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

// Does nothing until the companion client is known and startWatchers has set both display ids. The
// ids are copied on the session's sequence, so the task on the main loop never reads those fields;
// it checks for an end again because the session may end in between.
void Session::sendDisplays() {
    if (!tvClient_ || ended() || !ownDisplay_ || !shownDisplay_) return;
    const std::uint32_t own = *ownDisplay_;
    const std::uint32_t shown = *shownDisplay_;
    // The list is read on the main loop.
    services_.main->post(common::bindWeak(weak_from_this(), [own, shown](Session* self) {
        if (self->ended()) return;
        const auto entries = DisplayPicker::entries(*self->services_.displays, own);
        self->control_->send(ControlType::displayList, DisplayPicker::message(shown, entries));
    }));
}

void Session::showDisplay(std::uint32_t id) {
    // Switches run one after another on the session's sequence.
    onSequence([id](Session& self) { self.switchDisplay(id); });
}

// The display recorded as shown changes only after the video has switched. A refusal or failure
// before that answers with the list again, which still names the display really being streamed.
void Session::switchDisplay(std::uint32_t id) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    const auto own = ownDisplay_;
    const auto video = video_;
    const auto active = DisplayPicker::activeDisplays(*services_.displays);
    if (!own || !video || ended() || shownDisplay_ == id || std::find(active.begin(), active.end(), id) == active.end()) {
        sendDisplays();
        return;
    }
    if (const common::Status status = video->switchDisplay(id); !status.ok()) {
        Log::warn("display", "couldn't show display " + std::to_string(id) + ": " + status.text());
        sendDisplays();
        return;
    }
    // The picture is worked out anew because the new display's bounds may have another shape than
    // the stream, and pointer positions must land on what is shown.
    if (injector_) {
        const auto bounds = services_.displays->bounds(id);
        injector_->show(id, DisplayPicker::picture(bounds.width, bounds.height, streamSize_.first, streamSize_.second));
    }
    shownDisplay_ = id;
    // Logged before it is published: whoever sees the new display also finds the line.
    Log::info("display", "showing display " + std::to_string(id) + (id == *own ? " (the session's own)" : ""));
    publish();
    sendDisplays();
}

void Session::displaysChanged() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    const auto own = ownDisplay_;
    const auto shown = shownDisplay_;
    // While the session's own display is shown there is nothing to fall back to, so only the list
    // is refreshed.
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
    // This queues the switch; until it runs, shownDisplay_ still names the lost display, so
    // switchDisplay does not take the request for one already met.
    showDisplay(*own);
}

// From 2800 pixels the size is kept, rounded down to even numbers (2881 gives 2880), unless
// VDHOST_SCALE is set; then the scale rule below applies at that width too.
Session::DisplayPixels Session::displayPixels(std::int64_t width, std::int64_t height, double scale) {
    const bool scaleSet = common::environment("VDHOST_SCALE").has_value();
    if (width >= 2800 && !scaleSet) return {width / 2 * 2, height / 2 * 2, true};
    // Written as a negation so that a scale that is not a number also leaves the size as it is.
    if (width < 2000 || !(scale > 1)) return {width, height, false};
    // Divides by the scale, doubles, and rounds down to a multiple of 4, so half of the result is
    // still even. At scale 1.5, 2560 gives 1707, then 3414, then 3412.
    const auto side = [scale](std::int64_t v) {
        const auto scaled = static_cast<std::int64_t>(std::round(double(v) / scale));
        return scaled * 2 / 4 * 4;
    };
    return {side(width), side(height), true};
}

}  // namespace tolvane
