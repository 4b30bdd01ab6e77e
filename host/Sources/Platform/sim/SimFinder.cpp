/*
 * Answers window and folder queries from what the test stored, with one mutex around it all. Only
 * windowAt does more than copy: it finds the window at a point, then decides whether to report it
 * with a folder or as a plain program window.
 */
#include "Platform/sim/SimFinder.h"

#include <unistd.h>

namespace tolvane::platform {

std::vector<Finder::Window> SimFinder::onScreenWindows() {
    std::lock_guard guard(mutex_);
    return windows_;
}

Finder::WindowAt SimFinder::windowAt(Point point, std::chrono::duration<double> timeout) {
    std::lock_guard guard(mutex_);
    // The result is an index into windows_, so the lock has to stay held until the window has been
    // read.
    const auto at = frontAt(windows_, point, ::getpid());
    if (!at) return {};
    const Window& w = windows_[*at];
    // Only a file manager's window on layer 0 is asked for its folder; others leave the counter
    // and the last timeout alone.
    if (w.fileManager && w.layer == 0) {
        ++questions_;
        lastTimeout_ = timeout.count();
        // The question has been counted by now even if no folder is set for this window id, in
        // which case the window is reported as a program's.
        if (auto it = folders_.find(w.id); it != folders_.end()) return {WindowAt::Kind::folder, w, it->second};
    }
    return {WindowAt::Kind::program, w, {}};
}

std::filesystem::path SimFinder::desktopFolder() {
    std::lock_guard guard(mutex_);
    return desktop_;
}

std::filesystem::path SimFinder::downloadsFolder() {
    std::lock_guard guard(mutex_);
    return downloads_;
}

void SimFinder::setWindows(std::vector<Window> windows) {
    std::lock_guard guard(mutex_);
    windows_ = std::move(windows);
}

void SimFinder::setWindowFolders(std::map<std::uint64_t, std::filesystem::path> folders) {
    std::lock_guard guard(mutex_);
    folders_ = std::move(folders);
}

void SimFinder::setHome(const std::filesystem::path& home) { setUserFolders(home / "Desktop", home / "Downloads"); }

void SimFinder::setUserFolders(std::filesystem::path desktop, std::filesystem::path downloads) {
    std::lock_guard guard(mutex_);
    desktop_ = std::move(desktop);
    downloads_ = std::move(downloads);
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
