#include "Platform/sim/SimFinder.h"

namespace tolvane::platform {

std::vector<Finder::Window> SimFinder::onScreenWindows() {
    std::lock_guard guard(mutex_);
    return windows_;
}

std::optional<Rect> SimFinder::displayBounds(Point point) {
    std::lock_guard guard(mutex_);
    for (const auto& d : displays_)
        if (point.x >= d.minX() && point.x < d.maxX() && point.y >= d.minY() && point.y < d.maxY()) return d;
    return std::nullopt;
}

std::filesystem::path SimFinder::desktopFolder() {
    std::lock_guard guard(mutex_);
    return desktop_;
}

std::filesystem::path SimFinder::downloadsFolder() {
    std::lock_guard guard(mutex_);
    return downloads_;
}

Finder::Answer SimFinder::windowFolders(std::chrono::duration<double> timeout) {
    std::lock_guard guard(mutex_);
    ++questions_;
    lastTimeout_ = timeout.count();
    return windowFolders_;
}

void SimFinder::setWindows(std::vector<Window> windows) {
    std::lock_guard guard(mutex_);
    windows_ = std::move(windows);
}

void SimFinder::setDisplays(std::vector<Rect> displays) {
    std::lock_guard guard(mutex_);
    displays_ = std::move(displays);
}

void SimFinder::setHome(const std::filesystem::path& home) { setUserFolders(home / "Desktop", home / "Downloads"); }

void SimFinder::setUserFolders(std::filesystem::path desktop, std::filesystem::path downloads) {
    std::lock_guard guard(mutex_);
    desktop_ = std::move(desktop);
    downloads_ = std::move(downloads);
}

void SimFinder::setWindowFolders(Answer answer) {
    std::lock_guard guard(mutex_);
    windowFolders_ = std::move(answer);
}

Finder::Answer SimFinder::answered(std::string output) {
    Answer answer;
    answer.outcome = Answer::Outcome::answered;
    answer.output = std::move(output);
    return answer;
}

int SimFinder::questions() const {
    std::lock_guard guard(mutex_);
    return questions_;
}

double SimFinder::lastTimeout() const {
    std::lock_guard guard(mutex_);
    return lastTimeout_;
}

}  // namespace tolvane::platform
