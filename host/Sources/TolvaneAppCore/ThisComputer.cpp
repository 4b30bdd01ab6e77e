/*
 * Gathers how this computer can be reached and turns it into text for the log and the terminal.
 * The facts functions collect name, addresses and ports from the model or a running engine;
 * startLines words them once, and logStartLines and terminalLines both build on it, so a change of
 * wording there reaches both. A missing network is not an error: the address list stays empty and
 * the text says so.
 */
#include "TolvaneAppCore/ThisComputer.h"

#include <algorithm>

#include "HostCore/Engine/HostController.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/NetInfo.h"
#include "TolvaneAppCore/HostModel.h"
#include "HostCore/Core/Brand.h"
#include "common/Log.h"

namespace tolvane::thiscomputer {

namespace {

// Wi-Fi is asked first, so a name both tests accept counts as Wi-Fi. A name neither accepts, such
// as "tailscale0", is shown bare.
std::string kindOf(const std::string& name) {
    if (NetInfo::isWifiName(name)) return "Wi-Fi (" + name + ")";
    if (NetInfo::isNetworkName(name)) return "Ethernet (" + name + ")";
    return name;
}

}  // namespace

std::vector<Address> addresses(const std::vector<platform::NetworkInterfaces::Address>& list,
                               const std::optional<std::string>& primaryInterface, const PortLayout& ports) {
    using Family = platform::NetworkInterfaces::Address::Family;
    // Empty at offset 0, where clients need no port; with offset 1000 it is ":48989" and is
    // appended to each address.
    const std::string port = ports.offset == 0 ? std::string() : ":" + std::to_string(ports.http());
    std::vector<std::pair<bool, Address>> found;
    for (const auto& a : list) {
        // Link and IPv6 entries, interfaces that are down or not running, and the 127.x loopback
        // range can't serve a client and are dropped.
        if (a.family != Family::ipv4 || !a.up || !a.running || a.ipv4.empty() || a.ipv4.starts_with("127.")) continue;
        const Address entry{a.ipv4 + port, kindOf(a.name)};
        const bool primary = primaryInterface && a.name == *primaryInterface;
        // Two entries are equal when both text and via match, so an address listed twice for one
        // interface appears once.
        if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.second == entry; }))
            found.emplace_back(primary, entry);
    }
    // The partition has to be stable: it moves the primary interface's addresses to the front and
    // keeps the given order within both groups. Without a primary interface nothing moves.
    std::stable_partition(found.begin(), found.end(), [](const auto& f) { return f.first; });
    std::vector<Address> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// The video and audio ports are written as the two ends of a range, "47998–48000" at offset 0; the
// others are listed singly.
std::string portsLine(const PortLayout& p) {
    const std::string dot = " \xC2\xB7 ", dash = "\xE2\x80\x93";
    auto n = [](std::uint16_t port) { return std::to_string(port); };
    return "TCP " + n(p.https()) + ", " + n(p.http()) + ", " + n(p.rtsp()) + ", " + n(p.files()) + dot + "UDP " +
           n(p.video()) + dash + n(p.audio()) + ", " + n(p.mic());
}

Facts facts(const HostModel& model) {
    const PortLayout ports = model.host() ? model.host()->server().portLayout() : PortLayout::process();
    Facts f;
    f.name = model.hostname();
    // Preview addresses replace the platform's completely, even when the list is empty, so the
    // real interfaces are not asked.
    if (model.previewAddresses) {
        f.addresses = *model.previewAddresses;
    } else if (const auto& network = model.context().platform.networkInterfaces) {
        f.addresses = addresses(network->addresses(), network->primaryInterfaceName(), ports);
    }
    f.ports = portsLine(ports);
    return f;
}

Facts facts(const HostController& engine) {
    const PortLayout ports = engine.server().portLayout();
    Facts f;
    f.name = engine.hostname();
    if (const auto& network = engine.platform().networkInterfaces)
        f.addresses = addresses(network->addresses(), network->primaryInterfaceName(), ports);
    f.ports = portsLine(ports);
    return f;
}

std::vector<std::string> startLines(const Facts& facts, bool codePairing) {
    std::string where;
    // `where` stays empty only when there are no addresses, which both the separator and the
    // choice of sentence below rely on.
    for (const Address& a : facts.addresses) where += (where.empty() ? "" : ", ") + a.text + " (" + a.via + ")";
    return {"a GameStream client adds this computer (\"" + facts.name + "\") by " +
                (where.empty() ? std::string("its address, once a network is up (no IPv4 address now)")
                               : "one of its addresses: " + where) +
                (codePairing ? "; it pairs by the PIN it shows or by the code of Pair a Laptop"
                             : "; it pairs by the PIN it shows, typed on this terminal"),
            "ports to let through a firewall: " + facts.ports};
}

void logStartLines(const Facts& facts, bool codePairing) {
    for (const std::string& line : startLines(facts, codePairing)) Log::info("main", line);
}

std::vector<std::string> terminalLines(const Facts& facts, bool codePairing, const std::optional<std::string>& version) {
    std::vector<std::string> lines = {std::string(Brand::name) + (version ? " " + *version : std::string()) +
                                      " is running on \"" + facts.name + "\"."};
    for (std::string line : startLines(facts, codePairing)) {
        // startLines begins in lower case to suit the log; here each line, taken as a copy, gets a
        // capital and a full stop. Only a to z is changed.
        if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
        lines.push_back(line + ".");
    }
    return lines;
}

}  // namespace tolvane::thiscomputer
