#include "Platform/linux/LinuxFinder.h"

#include <system_error>

#include "common/Files.h"

namespace tolvane::platform {

std::filesystem::path LinuxFinder::homeFolder() {
    return common::homeFolder();
}

Finder::Answer LinuxFinder::insertionLocation(std::chrono::duration<double>) {
    const auto home = homeFolder();
    Answer answer;
    answer.outcome = Answer::Outcome::answered;
    answer.output = home.string();
    for (const char* name : {"Downloads", "Desktop"}) {
        std::error_code ec;
        if (std::filesystem::is_directory(home / name, ec)) {
            answer.output = (home / name).string();
            break;
        }
    }
    return answer;
}

Finder::Answer LinuxFinder::windowFolders(std::chrono::duration<double>) {
    Answer answer;
    answer.outcome = Answer::Outcome::answered;
    return answer;
}

}  // namespace tolvane::platform
