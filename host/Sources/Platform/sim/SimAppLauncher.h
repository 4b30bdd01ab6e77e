#pragma once
// AppLauncher in memory: the test says which app identifiers run, and
// every open is recorded and answered at once (with an error the test
// scripted, else success). An open does not make anything run by itself.

#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/AppLauncher.h"

namespace tolvane::platform {

class SimAppLauncher final : public AppLauncher {
public:
    struct Open {
        std::filesystem::path folder;
        OpenConfiguration configuration;
    };

    bool isRunning(const std::string& appIdentifier) override;
    void open(const std::filesystem::path& folder, const OpenConfiguration& configuration, Completion done) override;

    void setRunning(const std::string& appIdentifier, bool running);
    // The next open answers with this error (one per call, in order).
    void scriptOpenError(std::string error);
    std::vector<Open> opens() const;
    int runningQueries() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> running_;
    std::deque<std::string> errors_;
    std::vector<Open> opens_;
    int queries_ = 0;
};

}  // namespace tolvane::platform
