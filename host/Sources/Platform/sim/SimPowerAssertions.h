#pragma once
// PowerAssertions in memory: records every assertion created and released
// and every declaration of user activity; types can be refused and
// declarations made to fail on purpose.

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/PowerAssertions.h"

namespace tolvane::platform {

class SimPowerAssertions final : public PowerAssertions {
public:
    struct Held {
        Type type;
        std::string name;
        bool operator==(const Held&) const = default;
    };

    std::optional<std::uint32_t> create(Type type, const std::string& name) override;
    void release(std::uint32_t id) override;
    common::Status declareUserActivity(const std::string& name, std::uint32_t& id) override;

    // Scripting.
    void refuse(Type type, bool refused = true);
    void setDeclareResult(common::Status status);

    // What was asked.
    std::map<std::uint32_t, Held> held() const;
    int createCalls() const;
    std::vector<std::uint32_t> released() const;
    int declarations() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Held> held_;
    std::set<Type> refused_;
    std::vector<std::uint32_t> released_;
    std::uint32_t next_ = 1;
    int creates_ = 0;
    int declarations_ = 0;
    common::Status declareResult_;
};

}  // namespace tolvane::platform
