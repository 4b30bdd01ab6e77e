/*
 * Answers two questions about the machine: which ports firewalld opens in the zone of a network
 * interface, and whether an interface is set to wake on a magic packet. The first goes over the
 * system D-Bus: find firewalld, pick a zone, then join the zone's own ports with those of its
 * services. The second uses one generic netlink socket for two round trips in a fixed order,
 * because the ethtool family number learned from the first is needed to build and check the
 * second. Calls block until answered or timed out, and what can't be read comes back as no value
 * rather than a guess.
 */
#include "Platform/linux/LinuxSystemSettings.h"

#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/linux/shared/SdBus.h"

namespace tolvane::platform {

namespace {

// --- firewalld

constexpr const char* kFirewalld = "org.fedoraproject.FirewallD1";
constexpr const char* kFirewalldPath = "/org/fedoraproject/FirewallD1";
// Zone questions go to this interface. The default zone and the service settings are asked of the
// main interface, whose name is the same as the bus name, so kFirewalld serves as both.
constexpr const char* kFirewalldZone = "org.fedoraproject.FirewallD1.zone";

// One string answer of a method that takes at most one string.
std::optional<std::string> callString(sd_bus* bus, const char* interface, const char* member, const char* argument) {
    // Every step below runs only while r is not negative, so a failed call falls through to the
    // two releases and gives no value. An empty string is a valid answer here; the caller decides
    // what it means.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = argument ? sd_bus_call_method(bus, kFirewalld, kFirewalldPath, interface, member, &error, &reply, "s", argument)
                     : sd_bus_call_method(bus, kFirewalld, kFirewalldPath, interface, member, &error, &reply, "");
    const char* text = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "s", &text);
    std::optional<std::string> out;
    // The text points into the reply, so it has to be copied before the reply is released.
    if (r >= 0 && text) out = text;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
}

// Reads the pairs (port, protocol) of an a(ss) or aas value into `ports`.
int readPortPairs(sd_bus_message* m, bool arrays, std::vector<std::string>& ports) {
    // The same pairs come in two shapes: getPorts answers with arrays of strings, service settings
    // with structs. Both end up as one text, so port 8080 and protocol tcp become "8080/tcp". On a
    // negative result the pairs read so far stay in `ports`, so a caller must drop the list.
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, arrays ? "as" : "(ss)");
    if (r < 0) return r;
    for (;;) {
        r = arrays ? sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s")
                   : sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "ss");
        // Zero is the end of the outer array and negative is an error. Both leave the loop, and
        // the check after it tells them apart.
        if (r <= 0) break;
        const char *port = nullptr, *protocol = nullptr;
        r = sd_bus_message_read(m, "ss", &port, &protocol);
        if (r < 0) return r;
        // sd-bus refuses to leave a container that still has unread elements, so an inner array is
        // read to its end first. The struct has exactly two fields and needs no such step.
        if (arrays) {
            // Anything after the pair is not ours to read.
            while ((r = sd_bus_message_skip(m, "s")) > 0) {
            }
        }
        ports.push_back(std::string(port) + "/" + protocol);
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The zone's own ports.
bool zonePorts(sd_bus* bus, const std::string& zone, std::vector<std::string>& ports) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kFirewalld, kFirewalldPath, kFirewalldZone, "getPorts", &error, &reply, "s",
                               zone.c_str());
    if (r >= 0) r = readPortPairs(reply, true, ports);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0;
}

// The ports of the zone's services ("ports" of each service's settings).
bool servicePorts(sd_bus* bus, const std::string& zone, std::vector<std::string>& ports) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    char** services = nullptr;
    int r = sd_bus_call_method(bus, kFirewalld, kFirewalldPath, kFirewalldZone, "getServices", &error, &reply, "s",
                               zone.c_str());
    // The list and its strings now belong to this function, so the reply can go at once; they are
    // freed one by one at the end, also after a failure.
    if (r >= 0) r = sd_bus_message_read_strv(reply, &services);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    bool ok = r >= 0;
    for (char** s = services; ok && s && *s; ++s) {
        // Unref leaves the old pointer in place. Without this reset, a failed call would release
        // the previous service's reply a second time. The error needs no reset, since
        // sd_bus_error_free empties it.
        reply = nullptr;
        r = sd_bus_call_method(bus, kFirewalld, kFirewalldPath, kFirewalld, "getServiceSettings2", &error, &reply, "s",
                               *s);
        if (r >= 0) r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sv}");
        // Walks the settings dictionary; r is 0 after the last entry, which counts as success. A
        // service without a "ports" key simply adds nothing.
        while (r >= 0 && (r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
            const char* key = nullptr;
            r = sd_bus_message_read(reply, "s", &key);
            if (r < 0) break;
            if (key && std::strcmp(key, "ports") == 0) {
                r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "a(ss)");
                if (r >= 0) r = readPortPairs(reply, false, ports);
                if (r >= 0) r = sd_bus_message_exit_container(reply);
            } else {
                // The value must be consumed even when it is of no interest, or leaving the
                // dictionary entry would fail.
                r = sd_bus_message_skip(reply, "v");
            }
            if (r >= 0) r = sd_bus_message_exit_container(reply);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        // One unreadable service ends the loop and fails the whole call, so a partial list is not
        // reported as complete.
        ok = r >= 0;
    }
    for (char** s = services; s && *s; ++s) std::free(*s);
    std::free(services);
    return ok;
}

// --- ethtool over generic netlink

struct NetlinkSocket {
    int fd = -1;
    // Closes the socket on every return path of the owner. A copy would close the same descriptor
    // twice, so keep it to one owner.
    ~NetlinkSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// Appends one attribute: header, payload, zero padding to 4 bytes. The length field leaves out the
// padding: "eth0" with its NUL is 5 bytes, so nla_len is 9 while 12 bytes are added.
void putAttribute(std::vector<std::uint8_t>& out, std::uint16_t type, const void* data, std::size_t size) {
    nlattr a{};
    a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    a.nla_type = type;
    const auto* header = reinterpret_cast<const std::uint8_t*>(&a);
    out.insert(out.end(), header, header + sizeof a);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    out.resize(out.size() + (NLA_ALIGN(size) - size), 0);
}

std::vector<std::uint8_t> genlMessage(std::uint16_t type, std::uint8_t command, std::uint8_t version,
                                      std::uint32_t sequence, const std::vector<std::uint8_t>& attributes) {
    std::vector<std::uint8_t> out(NLMSG_HDRLEN + GENL_HDRLEN, 0);
    auto* n = reinterpret_cast<nlmsghdr*>(out.data());
    n->nlmsg_type = type;
    // No acknowledgement is requested, so a successful query brings its reply without an extra
    // message to read past.
    n->nlmsg_flags = NLM_F_REQUEST;
    n->nlmsg_seq = sequence;
    auto* g = reinterpret_cast<genlmsghdr*>(out.data() + NLMSG_HDRLEN);
    g->cmd = command;
    g->version = version;
    out.insert(out.end(), attributes.begin(), attributes.end());
    // The insert may have moved the buffer, so `n` can't be used any more and the header is found
    // again to store the final length.
    reinterpret_cast<nlmsghdr*>(out.data())->nlmsg_len = static_cast<std::uint32_t>(out.size());
    return out;
}

// Walks the attributes in [data, data + size); `visit` gets type (flags
// off), payload and its size. False when the attributes are malformed.
template <typename Visit>
bool eachAttribute(const std::uint8_t* data, std::size_t size, Visit visit) {
    while (size >= NLA_HDRLEN) {
        nlattr a{};
        std::memcpy(&a, data, sizeof a);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > size) return false;
        visit(static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK), data + NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
        // The last attribute may come without its padding. With 7 bytes left and nla_len 7, the
        // aligned step of 8 is cut to 7, so size ends at 0 instead of wrapping around.
        const std::size_t step = std::min<std::size_t>(NLA_ALIGN(a.nla_len), size);
        data += step;
        size -= step;
    }
    return true;
}

// Sends one request and returns the first answer to it (a reply or an error).
std::optional<std::vector<std::uint8_t>> netlinkRoundTrip(int fd, const std::vector<std::uint8_t>& request) {
    // A zero port id addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    std::vector<std::uint8_t> buffer(16384);
    pollfd p{fd, POLLIN, 0};
    // Waits 2 seconds at most, so a wake query with its two round trips can block for about 4. A
    // timeout and a failed poll both give no answer.
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Callers copy the message header out without checking the size again and rely on this
    // minimum. An answer longer than the buffer is cut by recv, and they refuse it because
    // nlmsg_len then exceeds the bytes held.
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// The ethtool family's number; none without it (an old kernel).
std::optional<std::uint16_t> ethtoolFamily(int fd) {
    std::vector<std::uint8_t> attributes;
    // The kernel assigns the family number at run time, so it is looked up by name. The sizeof
    // includes the terminating NUL.
    putAttribute(attributes, CTRL_ATTR_FAMILY_NAME, ETHTOOL_GENL_NAME, sizeof ETHTOOL_GENL_NAME);
    const auto answer = netlinkRoundTrip(fd, genlMessage(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, 1, attributes));
    if (!answer) return std::nullopt;
    nlmsghdr n{};
    std::memcpy(&n, answer->data(), sizeof n);
    // A refused lookup arrives as NLMSG_ERROR, not as a controller message, and so ends here too.
    if (n.nlmsg_type != GENL_ID_CTRL || n.nlmsg_len > answer->size() || n.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN)
        return std::nullopt;
    std::optional<std::uint16_t> family;
    eachAttribute(answer->data() + NLMSG_HDRLEN + GENL_HDRLEN, n.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN,
                  [&](std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
                      if (type == CTRL_ATTR_FAMILY_ID && size >= 2) {
                          std::uint16_t id = 0;
                          std::memcpy(&id, payload, 2);
                          family = id;
                      }
                  });
    return family;
}

}  // namespace

// No value means that firewalld can't be reached on the bus. If it runs but its zone or ports
// can't be read, the rules come back with `ports` untouched, so callers can tell the two cases
// apart.
std::optional<SystemSettings::FirewalldRules> LinuxSystemSettings::firewalld(
    const std::optional<std::string>& interface) {
    auto bus = sdbus::open(sdbus::Which::system, options_.systemBus).valueOr(nullptr);
    if (!bus || !sdbus::hasOwner(bus.get(), kFirewalld)) return std::nullopt;
    std::optional<std::string> zone;
    if (interface) zone = callString(bus.get(), kFirewalldZone, "getZoneOfInterface", interface->c_str());
    // Also reached when an interface was given but the lookup failed or named no zone: the default
    // zone applies then.
    if (!zone || zone->empty()) zone = callString(bus.get(), kFirewalld, "getDefaultZone", nullptr);
    FirewalldRules rules;
    if (!zone || zone->empty()) return rules;
    std::vector<std::string> ports;
    // Both reads append to the same list, which is handed over only if both succeed.
    if (zonePorts(bus.get(), *zone, ports) && servicePorts(bus.get(), *zone, ports)) rules.ports = std::move(ports);
    return rules;
}

std::optional<bool> LinuxSystemSettings::magicPacketWake(const std::string& interface) {
    // Linux interface names fit in 16 bytes with the NUL, so 15 characters is the longest.
    if (interface.empty() || interface.size() >= 16) return std::nullopt;
    NetlinkSocket s;
    s.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (s.fd < 0) return std::nullopt;
    const auto family = ethtoolFamily(s.fd);
    if (!family) return std::nullopt;
    const auto answer = netlinkRoundTrip(s.fd, wolRequest(*family, 2, interface));
    if (!answer) return std::nullopt;
    return parseWolReply(answer->data(), answer->size(), *family);
}

// Builds the wake settings query without touching a socket. For "eth0" the inner header is 12
// bytes of name and 8 of flags; nested it takes 24, and with 20 bytes of message headers the
// request is 44 long.
std::vector<std::uint8_t> LinuxSystemSettings::wolRequest(std::uint16_t family, std::uint32_t sequence,
                                                          std::string_view interface) {
    std::vector<std::uint8_t> header;
    const std::string name(interface);
    putAttribute(header, ETHTOOL_A_HEADER_DEV_NAME, name.c_str(), name.size() + 1);
    // Asks for mode sets as plain words instead of a list of bits. The parser understands both
    // forms.
    const std::uint32_t flags = ETHTOOL_FLAG_COMPACT_BITSETS;
    putAttribute(header, ETHTOOL_A_HEADER_FLAGS, &flags, sizeof flags);
    std::vector<std::uint8_t> attributes;
    putAttribute(attributes, ETHTOOL_A_WOL_HEADER | NLA_F_NESTED, header.data(), header.size());
    return genlMessage(family, ETHTOOL_MSG_WOL_GET, ETHTOOL_GENL_VERSION, sequence, attributes);
}

// True or false is a definite answer; no value means the message is malformed, of another kind, an
// error other than "not supported", or lacks the modes. Headers are copied out because `data` need
// not be aligned for them.
std::optional<bool> LinuxSystemSettings::parseWolReply(const std::uint8_t* data, std::size_t size,
                                                       std::uint16_t family) {
    if (size < NLMSG_HDRLEN) return std::nullopt;
    nlmsghdr n{};
    std::memcpy(&n, data, sizeof n);
    if (n.nlmsg_len < NLMSG_HDRLEN || n.nlmsg_len > size) return std::nullopt;
    if (n.nlmsg_type == NLMSG_ERROR) {
        if (n.nlmsg_len < NLMSG_HDRLEN + sizeof(int)) return std::nullopt;
        int error = 0;
        std::memcpy(&error, data + NLMSG_HDRLEN, sizeof error);
        // A device without wake support has no settings to read.
        if (error == -EOPNOTSUPP) return false;
        return std::nullopt;
    }
    if (n.nlmsg_type != family || n.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return std::nullopt;
    genlmsghdr g{};
    std::memcpy(&g, data + NLMSG_HDRLEN, sizeof g);
    if (g.cmd != ETHTOOL_MSG_WOL_GET_REPLY) return std::nullopt;
    constexpr unsigned kMagicBit = 5;  // WAKE_MAGIC
    static_assert(WAKE_MAGIC == 1u << kMagicBit);
    std::optional<bool> magic;
    const bool wellFormed = eachAttribute(
        data + NLMSG_HDRLEN + GENL_HDRLEN, n.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN,
        [&](std::uint16_t type, const std::uint8_t* modes, std::size_t modesSize) {
            if (type != ETHTOOL_A_WOL_MODES) return;
            eachAttribute(modes, modesSize, [&](std::uint16_t field, const std::uint8_t* p, std::size_t len) {
                if (field == ETHTOOL_A_BITSET_VALUE && len >= 4) {
                    // Compact: the active modes as 32-bit words.
                    std::uint32_t word = 0;
                    std::memcpy(&word, p, 4);
                    // Only the first word matters, as bit 5 lies within it. A word of 0x22 gives
                    // true, 0x02 gives false.
                    magic = (word >> kMagicBit) & 1u;
                } else if (field == ETHTOOL_A_BITSET_BITS) {
                    // Verbose: one nest per bit, with its index and a flag when set.
                    bool sawMagic = false, set = false;
                    eachAttribute(p, len, [&](std::uint16_t, const std::uint8_t* bit, std::size_t bitSize) {
                        std::optional<std::uint32_t> index;
                        bool value = false;
                        eachAttribute(bit, bitSize, [&](std::uint16_t t, const std::uint8_t* v, std::size_t vs) {
                            if (t == ETHTOOL_A_BITSET_BIT_INDEX && vs >= 4) {
                                std::uint32_t i = 0;
                                std::memcpy(&i, v, 4);
                                index = i;
                            }
                            if (t == ETHTOOL_A_BITSET_BIT_VALUE) value = true;
                        });
                        // A bit without an index never compares equal and is passed over. Magic
                        // wake counts as on only if its bit is listed and carries the value flag.
                        if (index == kMagicBit) sawMagic = true, set = value;
                    });
                    magic = sawMagic && set;
                }
            });
            // A bitset without a value of its own names no active mode.
            if (!magic) magic = false;
        });
    if (!wellFormed) return std::nullopt;
    return magic;
}

}  // namespace tolvane::platform
