/*
 * Keeps a list of current problems with at most one entry per key, guarded by one mutex. report()
 * and clear() edit the list under the lock, then release it and call changed() if something really
 * changed. Readers get copies, so they never hold a reference into the list.
 */
#include "HostCore/Core/HostProblems.h"

#include <algorithm>

#include "common/Strings.h"

namespace tolvane {

HostProblems::HostProblems(const common::Clock& clock) : clock_(clock) {}

void HostProblems::report(const std::string& key, const HostError& error) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(problems_.begin(), problems_.end(), [&](const Problem& p) { return p.key == key; });
        if (it != problems_.end()) {
            const bool same = it->error == error;
            it->error = error;
            if (same) return;
        } else {
            problems_.push_back(Problem{key, error, clock_.wallNow()});
        }
    }
    // Runs after the lock's scope has ended: the mutex isn't recursive, so a callback that reads
    // the registry would otherwise block on its own thread.
    changed();
}

void HostProblems::clear(std::string_view key) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        const auto before = problems_.size();
        std::erase_if(problems_, [&](const Problem& p) { return p.key == key; });
        removed = problems_.size() != before;
    }
    if (removed) changed();
}

std::vector<HostProblems::Problem> HostProblems::current() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

std::optional<HostError> HostProblems::error(std::string_view key) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : problems_) {
        if (p.key == key) return p.error;
    }
    return std::nullopt;
}

std::optional<std::string> HostProblems::summary() const {
    // Works on one copy, so the first entry and the count agree even if other threads report
    // meanwhile. Three entries give the oldest line plus " (2 more problems in the log.)".
    const auto list = current();
    if (list.empty()) return std::nullopt;
    std::string text = list.front().error.description();
    const std::size_t more = list.size() - 1;
    if (more >= 1) {
        text += " (" + std::to_string(more) + " more problem" + (more >= 2 ? "s" : "") + " in the log.)";
    }
    return text;
}

std::string HostProblems::portKey(std::uint16_t port, HostError::Transport transport) {
    return common::toLowerAscii(rawValue(transport)) + ":" + std::to_string(port);
}

std::function<void()> HostProblems::onChange() const {
    std::lock_guard lock(mutex_);
    return onChange_;
}

void HostProblems::setOnChange(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(callback);
}

void HostProblems::changed() {
    if (auto callback = onChange()) callback();
}

}  // namespace tolvane
