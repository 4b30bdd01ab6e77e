#pragma once
// How often this process's threads of one name went to sleep (and so woke
// again): the sum of their voluntary context switches, from
// /proc/self/task/*/status. A test takes it before and after a stretch of
// time to tell how often a thread that should be idle woke.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace common::testing {

inline long threadWakes(std::string_view name) {
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        bool ours = false;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) {
                const auto at = line.find_first_not_of(" \t", 5);
                ours = at != std::string::npos && std::string_view(line).substr(at) == name;
                if (!ours) break;
            } else if (ours && line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

}  // namespace common::testing
