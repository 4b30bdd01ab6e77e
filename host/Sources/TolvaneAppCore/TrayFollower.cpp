#include "TolvaneAppCore/TrayFollower.h"

namespace tolvane {

TrayFollower::TrayFollower(bool trayAtStart, std::shared_ptr<platform::UserDefaults> defaults)
    : tray_(trayAtStart), defaults_(std::move(defaults)) {
    screen_ = {.icon = trayAtStart, .panelBesideTray = trayAtStart, .panelShown = !trayAtStart};
}

bool TrayFollower::trayChanged(bool present) {
    if (present == tray_) return false;
    tray_ = present;
    screen_.icon = present;
    screen_.panelBesideTray = present;
    // A tray that goes takes the icon with it: the panel comes forward as a
    // window. One that comes leaves a shown window where it is, as the panel
    // beside the icon's place.
    if (!present) screen_.panelShown = true;
    return true;
}

TrayFollower::OnClose TrayFollower::closing() {
    if (tray_) {
        screen_.panelShown = false;
        return OnClose::hide;
    }
    std::optional<std::string> kept = defaults_ ? defaults_->string(closeKey) : std::nullopt;
    if (answer_) kept = *answer_ == Answer::quit ? "quit" : "keep";
    if (kept == "quit") return OnClose::quit;
    if (kept == "keep") {
        screen_.panelShown = false;
        return OnClose::hide;
    }
    return OnClose::ask;
}

void TrayFollower::answered(Answer answer) {
    answer_ = answer;
    if (defaults_) defaults_->set(closeKey, std::string(answer == Answer::quit ? "quit" : "keep"));
    if (answer == Answer::keepRunning) screen_.panelShown = false;
}

}  // namespace tolvane
