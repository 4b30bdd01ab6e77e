/*
 * Reads the network state of the machine anew on each call, from getifaddrs and from two kernel
 * paths fixed at construction; nothing is cached between calls. The parsing of hardware addresses
 * and of the route table sits in static functions that work on text alone, and the methods that
 * read files feed them. A source that can't be read gives an empty result, not an error.
 */
#include "Platform/linux/LinuxNetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

LinuxNetworkInterfaces::LinuxNetworkInterfaces(fs::path sysClassNet, fs::path procNetRoute)
    : sysClassNet_(std::move(sysClassNet)), procNetRoute_(std::move(procNetRoute)) {}

std::vector<NetworkInterfaces::Address> LinuxNetworkInterfaces::addresses() const {
    std::vector<Address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface may come without an address, and one with several addresses comes several
        // times under the same name.
        if (!ifa->ifa_addr || !ifa->ifa_name) continue;
        Address a;
        a.name = ifa->ifa_name;
        a.up = (ifa->ifa_flags & IFF_UP) != 0;
        a.running = (ifa->ifa_flags & IFF_RUNNING) != 0;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            a.family = Address::Family::ipv4;
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) a.ipv4 = text;
        } else if (ifa->ifa_addr->sa_family == AF_PACKET) {
            a.family = Address::Family::link;
            const auto* sll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            // The reported length can exceed the 8 bytes that sll_addr declares, so it is capped
            // to that array.
            const std::size_t len = std::min<std::size_t>(sll->sll_halen, sizeof sll->sll_addr);
            a.linkAddress.assign(sll->sll_addr, sll->sll_addr + len);
        }
        // Other families, IPv6 for one, are added too, with the family and address fields left at
        // their defaults.
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

common::Bytes LinuxNetworkInterfaces::parseHardwareAddress(std::string_view text) {
    common::Bytes bytes;
    for (const auto& piece : common::split(common::trim(text), ':', false)) {
        unsigned value = 0;
        const auto* end = piece.data() + piece.size();
        const auto [ptr, ec] = std::from_chars(piece.data(), end, value, 16);
        // A bad piece is skipped, not fatal at once: "aa:bb:zz:dd:ee:ff" leaves 5 bytes, and the
        // count check below then empties the result.
        if (ec != std::errc() || ptr != end || value > 0xFF) continue;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    if (bytes.size() != 6) bytes.clear();
    return bytes;
}

std::map<std::string, NetworkInterfaces::Hardware> LinuxNetworkInterfaces::hardwareInterfaces() const {
    std::map<std::string, Hardware> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(sysClassNet_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path dir = it->path();
        Hardware hw;
        // Without a readable address the interface is still listed, with `mac` left as it was.
        if (auto address = common::readTextFile(dir / "address", 4096)) hw.mac = parseHardwareAddress(*address);
        // A separate error code, because the loop stops on `ec` and a failed check here must not
        // end it.
        std::error_code wec;
        hw.wifi = fs::exists(dir / "wireless", wec) || fs::exists(dir / "phy80211", wec);
        out[dir.filename().string()] = std::move(hw);
    }
    return out;
}

std::optional<std::string> LinuxNetworkInterfaces::defaultRouteInterface(std::string_view routeTable) {
    constexpr unsigned long kRouteUp = 0x1;  // RTF_UP
    std::optional<std::string> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    bool header = true;
    for (const auto& line : common::split(routeTable, '\n', false)) {
        if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
            header = false;
            continue;
        }
        std::vector<std::string> fields;
        for (auto& f : common::split(line, '\t', false)) {
            auto t = common::trim(f);
            if (!t.empty()) fields.emplace_back(t);
        }
        // Mask, the last field used, has index 7.
        if (fields.size() < 8) continue;
        const auto hex = [](const std::string& s, unsigned long& v) {
            const auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
            return e == std::errc() && p == s.data() + s.size();
        };
        const auto dec = [](const std::string& s, unsigned long& v) {
            const auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
            return e == std::errc() && p == s.data() + s.size();
        };
        unsigned long destination = 0, flags = 0, metric = 0, mask = 0;
        if (!hex(fields[1], destination) || !hex(fields[3], flags) || !dec(fields[6], metric) ||
            !hex(fields[7], mask)) {
            continue;
        }
        if (destination != 0 || mask != 0 || !(flags & kRouteUp)) continue;
        // The strict comparison keeps the earlier of two routes with equal metrics; `!best` lets
        // the first one in whatever its metric.
        if (!best || metric < bestMetric) {
            best = fields[0];
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<std::string> LinuxNetworkInterfaces::primaryInterfaceName() const {
    const auto table = common::readTextFile(procNetRoute_, 1 << 20);
    // An unreadable table gives the same answer as one without a default route.
    if (!table) return std::nullopt;
    return defaultRouteInterface(*table);
}

}  // namespace tolvane::platform
