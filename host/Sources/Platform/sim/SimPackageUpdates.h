#pragma once
// PackageUpdates in memory: available or not as set; each operation is
// recorded and waits until the test answers it, in the order asked.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/PackageUpdates.h"

namespace tolvane::platform {

class SimPackageUpdates final : public PackageUpdates {
public:
    std::optional<std::string> unavailable() override;
    void check(Found found) override;
    void download(const Update& update, Done done) override;
    void install(const Update& update, Done done) override;

    void setUnavailable(std::optional<std::string> why);
    // "check", "download <id>", "install <id>", in the order asked.
    std::vector<std::string> calls() const;
    std::size_t waiting() const;
    // Answers the oldest waiting look, download or install (false: none waits).
    bool answerCheck(std::optional<Update> update, std::optional<std::string> error = std::nullopt);
    bool answer(std::optional<std::string> error = std::nullopt);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> unavailable_;
    std::vector<std::string> calls_;
    std::deque<Found> looks_;
    std::deque<Done> changes_;
};

}  // namespace tolvane::platform
