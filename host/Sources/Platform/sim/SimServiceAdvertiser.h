#pragma once
// ServiceAdvertiser that records what is advertised.

#include <map>
#include <mutex>
#include <vector>

#include "Platform/ServiceAdvertiser.h"

namespace tolvane::platform {

class SimServiceAdvertiser final : public ServiceAdvertiser {
public:
    Id advertise(const Service& service) override;
    void stop(Id id) override;

    // The services advertised now, in the order they started.
    std::vector<Service> active() const;
    // Every call, in order: "advertise <name> <type> <port>" or "stop <name> <type> <port>".
    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    Id next_ = 1;
    std::map<Id, Service> active_;
    std::vector<std::string> calls_;
};

}  // namespace tolvane::platform
