#pragma once
// Finder scripted by the test: the windows, displays, user folders and the
// answer is what the test set; every question is counted.

#include <mutex>

#include "Platform/Finder.h"

namespace tolvane::platform {

class SimFinder final : public Finder {
public:
    std::vector<Window> onScreenWindows() override;
    std::optional<Rect> displayBounds(Point point) override;
    std::filesystem::path desktopFolder() override;
    std::filesystem::path downloadsFolder() override;
    Answer windowFolders(std::chrono::duration<double> timeout) override;

    void setWindows(std::vector<Window> windows);
    void setDisplays(std::vector<Rect> displays);
    // The user folders: `home`'s Desktop and Downloads.
    void setHome(const std::filesystem::path& home);
    void setUserFolders(std::filesystem::path desktop, std::filesystem::path downloads);
    void setWindowFolders(Answer answer);
    static Answer answered(std::string output);

    int questions() const;
    // The timeout of the last question, in seconds.
    double lastTimeout() const;

private:
    mutable std::mutex mutex_;
    std::vector<Window> windows_;
    std::vector<Rect> displays_;
    std::filesystem::path desktop_ = "/home/sim/Desktop";
    std::filesystem::path downloads_ = "/home/sim/Downloads";
    Answer windowFolders_;
    int questions_ = 0;
    double lastTimeout_ = 0;
};

}  // namespace tolvane::platform
