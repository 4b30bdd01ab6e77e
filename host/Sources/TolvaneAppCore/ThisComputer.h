#pragma once
// What a person types into a laptop's client to add this computer by hand,
// where the client doesn't find it by itself: the computer's name, each
// address it can be reached on, and the ports to let through a firewall.
//
// Only IPv4 addresses are listed: streaming answers a launch over IPv6 with
// "Korvel streams over IPv4 only", so an IPv6 address would pair and then
// never stream. With a port offset the address carries the HTTP port
// ("192.168.1.20:48989"), the form the clients take.

#include <optional>
#include <string>
#include <vector>

#include "HostCore/Core/PortLayout.h"
#include "Platform/NetworkInterfaces.h"

namespace tolvane {

class HostController;
class HostModel;

namespace thiscomputer {

struct Address {
    // What to type: the address, with the HTTP port when it isn't the usual one.
    std::string text;
    // Where it is: "Ethernet (enp3s0)", "Wi-Fi (wlp2s0)", or the interface's name.
    std::string via;
    bool operator==(const Address&) const = default;
};

// Each running interface's IPv4 addresses (loopback aside), the interface of
// the default route first, then in the kernel's order; one entry per address.
std::vector<Address> addresses(const std::vector<platform::NetworkInterfaces::Address>& list,
                               const std::optional<std::string>& primaryInterface, const PortLayout& ports);
// "TCP 47984, 47989, 48010, 48112 · UDP 47998–48000, 48111" for the ports.
std::string portsLine(const PortLayout& ports);

struct Facts {
    std::string name;
    std::vector<Address> addresses;
    std::string ports;
};
// For the model: the computer's name as laptops see it, the platform's
// addresses and the engine's ports (the process's without an engine).
Facts facts(const HostModel& model);
// For a running engine: its name, the platform's addresses and its ports.
Facts facts(const HostController& engine);

// What the host says at start so that a person can add this computer to a
// client: the name and each address, how it pairs (by the PIN the client
// shows, and with the app by the code of its Pair a Laptop window), then the
// ports.
std::vector<std::string> startLines(const Facts& facts, bool codePairing);
// Logs startLines as info lines of category "main".
void logStartLines(const Facts& facts, bool codePairing);
// What the terminal the host was started from shows: "Korvel <version> is
// running on <name>.", then startLines as sentences.
std::vector<std::string> terminalLines(const Facts& facts, bool codePairing, const std::optional<std::string>& version);

}  // namespace thiscomputer
}  // namespace tolvane
