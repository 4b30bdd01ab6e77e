#pragma once
// Finder scripted by the test: the windows, the folders file managers'
// windows show, and the user folders are what the test set; every question
// a file manager would be asked is counted.

#include <map>
#include <mutex>

#include "Platform/Finder.h"

namespace tolvane::platform {

class SimFinder final : public Finder {
public:
    std::vector<Window> onScreenWindows() override;
    WindowAt windowAt(Point point, std::chrono::duration<double> timeout) override;
    std::filesystem::path desktopFolder() override;
    std::filesystem::path downloadsFolder() override;

    void setWindows(std::vector<Window> windows);
    // The folder each file manager's window shows, by window id; a window
    // not named shows none the file manager would say.
    void setWindowFolders(std::map<std::uint64_t, std::filesystem::path> folders);
    // The user folders: `home`'s Desktop and Downloads.
    void setHome(const std::filesystem::path& home);
    void setUserFolders(std::filesystem::path desktop, std::filesystem::path downloads);

    // How often a file manager was asked which folder its window shows.
    int questions() const;
    // The timeout of the last question, in seconds.
    double lastTimeout() const;

private:
    mutable std::mutex mutex_;
    std::vector<Window> windows_;
    std::map<std::uint64_t, std::filesystem::path> folders_;
    std::filesystem::path desktop_ = "/home/sim/Desktop";
    std::filesystem::path downloads_ = "/home/sim/Downloads";
    int questions_ = 0;
    double lastTimeout_ = 0;
};

}  // namespace tolvane::platform
