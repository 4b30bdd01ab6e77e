#pragma once
// KeyboardLayout for tests: whatever keys the test sets; none by default.

#include <mutex>

#include "Platform/KeyboardLayout.h"

namespace tolvane::platform {

class SimKeyboardLayout final : public KeyboardLayout {
public:
    std::optional<std::vector<Key>> currentKeys() override {
        std::lock_guard guard(mutex_);
        return keys_;
    }
    void setKeys(std::optional<std::vector<Key>> keys) {
        std::lock_guard guard(mutex_);
        keys_ = std::move(keys);
    }

private:
    std::mutex mutex_;
    std::optional<std::vector<Key>> keys_;
};

}  // namespace tolvane::platform
