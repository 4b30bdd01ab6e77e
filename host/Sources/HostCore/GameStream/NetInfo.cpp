/*
 * Turns the platform's raw address entries into one record per interface, then answers two
 * separate questions from those records. interfaces() merges the entries, and its result feeds
 * both pick() and addressList(). pick() selects the single interface whose MAC is reported,
 * falling back to an inactive one if need be. addressList() keeps only active interfaces with a
 * routable-looking IPv4 address, and primaryAddressLabel() rewords its first entry, so the menu
 * and the list agree. The two paths filter differently: a Wi-Fi interface can be listed with a MAC
 * that pick() would reject.
 */
#include "HostCore/GameStream/NetInfo.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "Platform/NetworkInterfaces.h"
#include "common/Strings.h"

namespace tolvane::NetInfo {

namespace {

// Bit 0x02 of the first byte marks a locally assigned MAC, as bridges and private Wi-Fi addresses
// use. 0x3c has it clear and passes; 0x0a has it set and fails.
bool universallyAdministered(const common::Bytes& mac) { return !mac.empty() && (mac[0] & 0x02) == 0; }

// Lower is better: wired with a universal MAC (0), any Wi-Fi (1), wired with a locally assigned
// MAC (2). Wi-Fi skips the MAC test because private addresses are normal there.
int rank(const Interface& i) {
    if (!i.wired) return 1;
    return universallyAdministered(i.mac) ? 0 : 2;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isReal(common::ByteView mac) {
    if (mac.size() != 6) return false;
    if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) return false;
    static const std::uint8_t placeholder[6] = {0x02, 0, 0, 0, 0, 0};
    return !std::equal(mac.begin(), mac.end(), placeholder);
}

bool isWifiName(std::string_view name) { return name.starts_with("wl"); }

bool isNetworkName(std::string_view name) {
    return name.starts_with("en") || name.starts_with("eth") || isWifiName(name);
}

bool localizedStandardLess(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // Compare the values: skip leading zeros, then length, then digits.
            std::size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            const std::string_view da = a.substr(is, ie - is), db = b.substr(js, je - js);
            // With leading zeros gone, the longer run is the larger number, so values of any
            // length compare without overflow: "2" sorts before "10".
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ie;
            j = je;
            continue;
        }
        const char ca = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
        const char cb = static_cast<char>(std::tolower(static_cast<unsigned char>(b[j])));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    // "en02" and "en2" both reach this point; plain byte order puts "en02" first, which keeps the
    // sort order definite.
    return a < b;  // equal without regard to case and zeros: any fixed order
}

std::vector<Interface> interfaces(const platform::NetworkInterfaces& source) {
    using Family = platform::NetworkInterfaces::Address::Family;
    const auto addresses = source.addresses();
    if (addresses.empty()) return {};
    // An interface's flags, IPv4 and link address arrive as separate entries, so facts are
    // gathered by name first and combined afterwards.
    std::map<std::string, bool> up, hasIPv4;
    std::map<std::string, std::string> ipv4;
    std::map<std::string, common::Bytes> kernelMAC;
    for (const auto& a : addresses) {
        if (a.up && a.running) up[a.name] = true;
        if (a.family == Family::ipv4) {
            hasIPv4[a.name] = true;
            if (!ipv4.count(a.name) && !a.ipv4.empty()) ipv4[a.name] = a.ipv4;
        } else if (a.family == Family::link && a.linkAddress.size() == 6) {
            kernelMAC[a.name] = a.linkAddress;
        }
    }
    const auto hardware = source.hardwareInterfaces();
    const auto primary = source.primaryInterfaceName();

    std::vector<Interface> out;
    // Driven by the link-layer map: a name with an IPv4 address but no 6-byte link address yields
    // no record.
    for (const auto& [name, mac] : kernelMAC) {
        Interface i;
        i.name = name;
        const auto hw = hardware.find(name);
        if (isReal(mac)) {
            i.mac = mac;
        } else if (hw != hardware.end()) {
            // The hardware list is consulted only when the kernel's MAC is a placeholder, and may
            // itself hold an empty one.
            i.mac = hw->second.mac;
        } else {
            i.mac = mac;
        }
        i.active = up.count(name) && hasIPv4.count(name);
        const bool wifi = (hw != hardware.end() && hw->second.wifi) || isWifiName(name);
        i.wired = !wifi;
        i.primary = primary && *primary == name;
        if (auto it = ipv4.find(name); it != ipv4.end()) i.ipv4 = it->second;
        out.push_back(std::move(i));
    }
    return out;
}

std::optional<Interface> pick(const std::vector<Interface>& all) {
    std::vector<Interface> candidates;
    for (const auto& i : all) {
        if (isNetworkName(i.name) && isReal(i.mac)) candidates.push_back(i);
    }
    // Active outranks everything, so an active bridge-like port beats an idle real one; the
    // primary flag only settles ties within a rank.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Interface& a, const Interface& b) {
        if (a.active != b.active) return a.active;
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        if (a.primary != b.primary) return a.primary;
        return localizedStandardLess(a.name, b.name);
    });
    for (const auto& c : candidates) {
        if (c.active) return c;
    }
    // Reached only when nothing is active. Here en0 wins even over a candidate that sorted ahead
    // of it.
    for (const auto& c : candidates) {
        if (c.name == "en0") return c;
    }
    if (!candidates.empty()) return candidates.front();
    return std::nullopt;
}

std::string formatMAC(common::ByteView mac) {
    std::string out;
    for (std::size_t k = 0; k < mac.size(); ++k) {
        if (k) out += ':';
        out += common::hex(mac.subspan(k, 1));
    }
    return out;
}

std::optional<std::string> macAddress(const platform::NetworkInterfaces& source) {
    const auto chosen = pick(interfaces(source));
    if (!chosen) return std::nullopt;
    return formatMAC(chosen->mac);
}

std::string addressList(const std::vector<Interface>& all) {
    std::vector<Interface> kept;
    for (const auto& i : all) {
        // 169.254.x.x is link-local, self-assigned when no address was obtained. Such an interface
        // still counts as active in pick(), but its address is not offered.
        if (!isNetworkName(i.name) || !i.active || !i.ipv4 || i.ipv4->starts_with("169.254.")) continue;
        const bool usableWired = i.mac.size() == 6 &&
                                 !std::all_of(i.mac.begin(), i.mac.end(), [](std::uint8_t b) { return b == 0; }) &&
                                 universallyAdministered(i.mac);
        if (!i.wired || usableWired) kept.push_back(i);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Interface& a, const Interface& b) {
        // Wired entries come first even when Wi-Fi carries the default route, and
        // primaryAddressLabel() relies on that by taking the first entry.
        if (a.wired != b.wired) return a.wired;
        if (a.primary != b.primary) return a.primary;
        return localizedStandardLess(a.name, b.name);
    });
    std::vector<std::string> entries;
    for (const auto& i : kept) entries.push_back(std::string(i.wired ? "ethernet" : "wifi") + ":" + *i.ipv4);
    return common::join(entries, ",");
}

std::optional<std::string> primaryAddressLabel(const platform::NetworkInterfaces& source) {
    const auto first = common::split(addressList(interfaces(source)), ',', false);
    if (first.empty()) return std::nullopt;
    const auto parts = common::split(first.front(), ':', false);
    if (parts.size() != 2) return std::nullopt;
    return std::string(parts[0] == "ethernet" ? "Ethernet" : "Wi-Fi") + " " + parts[1];
}

}  // namespace tolvane::NetInfo
