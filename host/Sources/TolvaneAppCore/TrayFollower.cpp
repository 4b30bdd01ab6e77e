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
    const auto answer = kept();
    if (!answer) return OnClose::ask;
    if (*answer == Answer::quit) return OnClose::quit;
    screen_.panelShown = false;
    return OnClose::hide;
}

std::optional<TrayFollower::Answer> TrayFollower::kept() const {
    if (answerSet_) return answer_;
    const std::optional<std::string> stored = defaults_ ? defaults_->string(closeKey) : std::nullopt;
    if (stored == "quit") return Answer::quit;
    if (stored == "keep") return Answer::keepRunning;
    return std::nullopt;
}

void TrayFollower::keep(std::optional<Answer> answer) {
    answer_ = answer;
    answerSet_ = true;
    if (defaults_) {
        if (answer) {
            defaults_->set(closeKey, std::string(*answer == Answer::quit ? "quit" : "keep"));
        } else {
            defaults_->remove(closeKey);
        }
    }
}

void TrayFollower::answered(Answer answer) {
    keep(answer);
    // The window closes on this answer; one changed in Settings leaves it shown.
    if (answer == Answer::keepRunning && !tray_) screen_.panelShown = false;
}

}  // namespace tolvane
