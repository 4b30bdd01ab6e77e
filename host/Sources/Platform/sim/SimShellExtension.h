#pragma once
// A scripted shell extension: the status it reports, what enabling does, and
// how often each was asked (any thread).

#include <atomic>
#include <mutex>
#include <optional>

#include "Platform/ShellExtension.h"

namespace tolvane::platform {

class SimShellExtension final : public ShellExtension {
public:
    explicit SimShellExtension(Status status = {}) : status_(std::move(status)) {}

    Status status() override {
        ++statusCalls;
        std::lock_guard lock(mutex_);
        return status_;
    }
    common::Status enable() override {
        ++enableCalls;
        std::lock_guard lock(mutex_);
        if (!refusal_.ok()) return refusal_;
        if (status_.state == State::off) status_.state = enabledState_;
        return {};
    }

    void setStatus(Status status) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    // What an extension that is off becomes when enabled (on: the shell knew it).
    void setEnabledState(State state) {
        std::lock_guard lock(mutex_);
        enabledState_ = state;
    }
    // enable() fails with `refusal` (ok: succeeds).
    void setRefusal(common::Status refusal) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(refusal);
    }

    std::atomic<int> statusCalls{0};
    std::atomic<int> enableCalls{0};

private:
    std::mutex mutex_;
    Status status_;
    State enabledState_ = State::on;
    common::Status refusal_;
};

}  // namespace tolvane::platform
