#pragma once
// ServiceAdvertiser through the Avahi daemon. When no avahi-daemon answers,
// it logs that once and carries on: the services are then not seen on the
// local network (each later advertise() tries to reach the daemon again).

#include <memory>

#include "Platform/ServiceAdvertiser.h"

namespace tolvane::platform {

class LinuxServiceAdvertiser final : public ServiceAdvertiser {
public:
    LinuxServiceAdvertiser();
    ~LinuxServiceAdvertiser() override;

    Id advertise(const Service& service) override;
    void stop(Id id) override;

    // True while connected to a running avahi-daemon.
    bool connected() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
