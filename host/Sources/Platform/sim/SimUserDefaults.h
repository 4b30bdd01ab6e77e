#pragma once
// UserDefaults kept in memory; records every change.

#include <map>
#include <mutex>
#include <vector>

#include "Platform/UserDefaults.h"

namespace tolvane::platform {

class SimUserDefaults final : public UserDefaults {
public:
    std::optional<Value> value(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

    // One recorded change: a set (with its value) or a removal (none).
    struct Change {
        std::string key;
        std::optional<Value> value;
        bool operator==(const Change&) const = default;
    };
    std::vector<Change> changes() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    std::vector<Change> changes_;
};

}  // namespace tolvane::platform
