/*
 * Serves an address list, a hardware map and a primary interface name, each of which can be
 * replaced on its own, so nothing keeps them consistent with each other. addInterface extends the
 * first two together but leaves the primary name alone; a test that needs one also calls
 * setPrimary.
 */
#include "Platform/sim/SimNetworkInterfaces.h"

namespace tolvane::platform {

std::vector<NetworkInterfaces::Address> SimNetworkInterfaces::addresses() const {
    std::lock_guard lock(mutex_);
    ++addressReads_;
    return addresses_;
}

std::map<std::string, NetworkInterfaces::Hardware> SimNetworkInterfaces::hardwareInterfaces() const {
    std::lock_guard lock(mutex_);
    return hardware_;
}

std::optional<std::string> SimNetworkInterfaces::primaryInterfaceName() const {
    std::lock_guard lock(mutex_);
    return primary_;
}

void SimNetworkInterfaces::setAddresses(std::vector<Address> addresses) {
    std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
}

void SimNetworkInterfaces::setHardware(std::map<std::string, Hardware> hardware) {
    std::lock_guard lock(mutex_);
    hardware_ = std::move(hardware);
}

void SimNetworkInterfaces::setPrimary(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(name);
}

void SimNetworkInterfaces::addInterface(const std::string& name, common::Bytes mac, std::optional<std::string> ipv4,
                                        bool wifi, bool upAndRunning) {
    std::lock_guard lock(mutex_);
    Address link;
    link.name = name;
    link.up = link.running = upAndRunning;
    link.family = Address::Family::link;
    link.linkAddress = mac;
    addresses_.push_back(link);
    // The IPv4 address gets an entry of its own after the link entry, with the same name and
    // flags, so one interface can take two places in the list.
    if (ipv4) {
        Address inet;
        inet.name = name;
        inet.up = inet.running = upAndRunning;
        inet.family = Address::Family::ipv4;
        inet.ipv4 = *ipv4;
        addresses_.push_back(inet);
    }
    // The link entry keeps the bytes as given, but the hardware entry accepts only 6 bytes and is
    // left empty for any other length. Adding a name again replaces its hardware entry, while its
    // address entries pile up.
    hardware_[name] = Hardware{mac.size() == 6 ? mac : common::Bytes{}, wifi};
}

int SimNetworkInterfaces::addressReads() const {
    std::lock_guard lock(mutex_);
    return addressReads_;
}

}  // namespace tolvane::platform
