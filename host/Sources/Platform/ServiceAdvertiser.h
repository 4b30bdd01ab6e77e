#pragma once
// Advertises services on the local network (DNS-SD, in the default domain,
// without a TXT record), for example "_nvstream._tcp".

#include <cstdint>
#include <string>

namespace tolvane::platform {

class ServiceAdvertiser {
public:
    using Id = std::uint64_t;

    struct Service {
        std::string name;  // the instance name people see
        std::string type;  // for example "_nvstream._tcp"
        std::uint16_t port = 0;
        bool operator==(const Service&) const = default;
    };

    virtual ~ServiceAdvertiser() = default;
    // Starts advertising and returns the id for stop(). Never fails: when the
    // system cannot advertise, the service is simply not seen.
    virtual Id advertise(const Service& service) = 0;
    // Ends one advertisement; unknown ids are ignored.
    virtual void stop(Id id) = 0;
};

}  // namespace tolvane::platform
