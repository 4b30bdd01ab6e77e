/*
 * Decides when a screenshot is being taken and has the pointer drawn meanwhile. Outside calls only
 * post to one sequence, where a shared State holds the mode. A screenshot key starts the mode and
 * a repeating probe; the probe, an early Escape or click, or a stop ends it through finish().
 * Outside readers get an atomic copy instead of the state itself.
 */
#include "HostCore/Media/ScreenshotPointer.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "HostCore/Media/EncodedFrame.h"
#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

// Must be owned by a shared_ptr: posted tasks and probes hold it through weak_from_this, which is
// empty for an object built any other way.
struct ScreenshotPointer::State : std::enable_shared_from_this<State> {
    State(std::function<void(bool)> show, std::function<bool()> uiOnScreen, std::function<double()> now,
          common::Scheduler& scheduler)
        : show(std::move(show)),
          uiOnScreen(std::move(uiOnScreen)),
          now(std::move(now)),
          queue("screenshot-pointer", common::globalPool(), scheduler) {}

    std::function<void(bool)> show;
    std::function<bool()> uiOnScreen;
    std::function<double()> now;

    // Only on `queue`.
    common::Timer timer;
    double startedAt = 0;
    bool sawUI = false;
    bool activeValue = false;
    // activeValue as the sequence last set it, for readers elsewhere.
    std::atomic<bool> shown{false};
    common::SequenceChecker onQueue{common::SequenceChecker::detached};

    common::Sequence queue;  // last: destroyed first, dropping what has not run

    template <class F>
    void post(F f) {
        queue.post(common::bindWeak(weak_from_this(), std::move(f)));
    }

    void begin() {
        TOLVANE_CHECK_SEQUENCE(onQueue);
        // Set before the early return, so a second key at 50 s moves the limit to 110 s. Clearing
        // sawUI makes Escape and a click count again until a probe sees the tool.
        startedAt = now();
        sawUI = false;
        if (activeValue) return;  // a repeated shortcut restarts the window only
        activeValue = true;
        shown = true;
        Log::info("video", "screenshot key: drawing the pointer so the screenshot tool's crosshair shows");
        if (show) show(true);
        timer = queue.postRepeating(std::chrono::milliseconds(250), common::bindWeak(weak_from_this(), &State::probe));
    }

    // A repeated key leaves the timer's rhythm alone, so the end can lag the limit: with the
    // latest key at 50.1 s, 60 s are up at 110.1 s and the probe at 110.25 s ends the mode.
    void probe() {
        TOLVANE_CHECK_SEQUENCE(onQueue);
        if (!activeValue) return;
        const double elapsed = now() - startedAt;
        if (uiOnScreen()) {
            sawUI = true;
            if (elapsed >= timeLimit) finish();
        } else if (sawUI || elapsed >= timeLimit) {
            finish();
        }
    }

    // Callers check activeValue first, so show(true) and show(false) strictly alternate.
    void finish() {
        timer.cancel();
        sawUI = false;
        activeValue = false;
        shown = false;
        if (show) show(false);
    }
};

ScreenshotPointer::ScreenshotPointer(std::function<void(bool)> show, std::function<bool()> uiOnScreen,
                                     std::function<double()> now, common::Scheduler& scheduler) {
    // probe() calls uiOnScreen and begin() calls now without a check, so neither may stay empty.
    // The default clock keeps a reference to the scheduler, which must outlive the state.
    if (!uiOnScreen) uiOnScreen = [] { return false; };
    if (!now) now = [&scheduler] { return mediaTime(scheduler.clock()); };
    state_ = std::make_shared<State>(std::move(show), std::move(uiOnScreen), std::move(now), scheduler);
}

// A timer run or key that comes after the state went finds nothing to do.
ScreenshotPointer::~ScreenshotPointer() = default;

// Every form of the Print key is a screenshot key on some desktop, so the
// modifiers held do not matter.
void ScreenshotPointer::keyDown(std::uint16_t keyCode, std::uint64_t /*flags*/) {
    // The mode is judged on the sequence, not here, so an Escape sent right after Print already
    // finds it on.
    state_->post([keyCode](State* self) {
        if (keyCode == printScreen || keyCode == printKey) {
            self->begin();
        } else if (keyCode == escape && self->activeValue && !self->sawUI) {
            self->finish();
        }
    });
}

void ScreenshotPointer::leftMouseUp() {
    state_->post([](State* self) {
        if (self->activeValue && !self->sawUI) self->finish();
    });
}

bool ScreenshotPointer::active() const {
    return state_->shown.load();
}

void ScreenshotPointer::stop() {
    state_->post([](State* self) {
        if (self->activeValue) self->finish();
    });
}

void ScreenshotPointer::drain() {
    common::waitForPosted(state_->queue);
}

std::function<bool()> ScreenshotPointer::toolWindowOnScreen(std::shared_ptr<platform::Finder> finder) {
    return [finder = std::move(finder)] {
        std::vector<std::string> classes;
        for (const auto& w : finder->onScreenWindows())
            if (!w.program.empty()) classes.push_back(w.program);
        return screenshotUIAmong(classes);
    };
}

bool ScreenshotPointer::screenshotUIAmong(const std::vector<std::string>& windowClasses) {
    static const char* const tools[] = {"gnome-screenshot", "org.gnome.screenshot", "spectacle",
                                        "org.kde.spectacle", "xfce4-screenshooter", "mate-screenshot",
                                        "flameshot", "shutter", "ksnip"};
    return std::any_of(windowClasses.begin(), windowClasses.end(), [](const std::string& c) {
        // Whole names are compared in lower case, so entries in tools must be lower case:
        // Gnome-screenshot matches, plain screenshot does not.
        std::string lower = c;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return std::any_of(std::begin(tools), std::end(tools), [&](const char* t) { return lower == t; });
    });
}

}  // namespace tolvane
