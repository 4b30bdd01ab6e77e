#pragma once
// NetworkInterfaces answering from lists the test sets; counts the reads.

#include <mutex>

#include "Platform/NetworkInterfaces.h"

namespace tolvane::platform {

class SimNetworkInterfaces final : public NetworkInterfaces {
public:
    std::vector<Address> addresses() const override;
    std::map<std::string, Hardware> hardwareInterfaces() const override;
    std::optional<std::string> primaryInterfaceName() const override;

    void setAddresses(std::vector<Address> addresses);
    void setHardware(std::map<std::string, Hardware> hardware);
    void setPrimary(std::optional<std::string> name);

    // A convenient way to describe one interface: its link-layer entry, its
    // IPv4 entry when `ipv4` is given, and its hardware entry.
    void addInterface(const std::string& name, common::Bytes mac, std::optional<std::string> ipv4, bool wifi,
                      bool upAndRunning = true);

    // Number of times addresses() was read.
    int addressReads() const;

private:
    mutable std::mutex mutex_;
    std::vector<Address> addresses_;
    std::map<std::string, Hardware> hardware_;
    std::optional<std::string> primary_;
    mutable int addressReads_ = 0;
};

}  // namespace tolvane::platform
