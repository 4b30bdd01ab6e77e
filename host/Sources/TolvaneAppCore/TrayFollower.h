#pragma once
// Where the app shows itself as the desktop's tray comes and goes: its icon
// in the tray and the panel beside it while there is one; the panel as a
// window of its own while there is none, brought forward when the tray goes
// so that the app never runs with nothing on screen. Closing that window
// asks once whether the app keeps running (and says how to come back to it)
// or quits; the person's answer is kept in the user defaults and holds from
// then on, and Settings shows and changes it.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "Platform/UserDefaults.h"

namespace tolvane {

class TrayFollower {
public:
    // The user default that keeps the answer: "keep" or "quit".
    static constexpr const char* closeKey = "closeWithoutTray";

    // What the app shows after an event.
    struct Screen {
        bool icon = false;            // the tray icon is shown
        bool panelBesideTray = false;  // the panel opens beside the icon (else it is a window)
        bool panelShown = false;       // the panel is on screen
        bool operator==(const Screen&) const = default;
    };
    // What a close of the panel's window does.
    enum class OnClose { hide, ask, quit };
    enum class Answer { keepRunning, quit };

    // `trayAtStart`: whether a tray was there at start (without one the
    // panel shows at once).
    TrayFollower(bool trayAtStart, std::shared_ptr<platform::UserDefaults> defaults);

    const Screen& screen() const { return screen_; }
    bool tray() const { return tray_; }

    // The tray is there, or not (any number of times in a row). True when
    // what is on screen changed.
    bool trayChanged(bool present);
    // The panel was shown (a click on the icon, a later start of the app) or
    // hidden beside the tray.
    void panelShown(bool shown) { screen_.panelShown = shown; }
    // The person closes the panel's window. Beside a tray it only hides;
    // without one it asks while no answer is kept.
    OnClose closing();
    // The answer to the question closing() asked.
    void answered(Answer answer);
    // The answer kept (none: the next close asks).
    std::optional<Answer> kept() const;
    // Keeps `answer` from now on (Settings); none: the next close asks again.
    void keep(std::optional<Answer> answer);

private:
    bool tray_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    // This run's answer once given (also where there are no user defaults).
    std::optional<Answer> answer_;
    bool answerSet_ = false;
    Screen screen_;
};

}  // namespace tolvane
