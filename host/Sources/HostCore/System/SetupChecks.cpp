/*
 * Finds out whether this Linux host can be woken over the network, whether its root disk is
 * encrypted and whether its firewall lets the streaming ports in. An unprivileged probe runs tools
 * and reads system files, hands their text to the parsers, and records in its facts which answers
 * need an administrator. A second probe starts from that report and asks just for those answers.
 * The facts then also decide which administrator task can turn on waking or open the ports. Tasks
 * run one after another on a queue of their own, with replies posted to another runner.
 * Throughout, an empty optional means "could not tell" and must not be read as "no".
 */
#include "HostCore/System/SetupChecks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>
#include <mutex>

#include "HostCore/Core/PortLayout.h"
#include "HostCore/System/DiskUnlock.h"
#include "Platform/AdministratorShell.h"
#include "Platform/SystemSettings.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/SerialQueue.h"
#include "common/TaskRunner.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

// Limits one tool run, not the whole probe, which may start several tools in turn.
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr std::size_t kFileLimit = 4u << 20;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Splits at white space. The results are views into the line, so they must not outlive the text
// behind it.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        // Trailing white space leaves j equal to i, and this test keeps it from adding an empty
        // word.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

namespace SetupChecks {

// Confirmation counts only once the entitlement is there; without it the second argument is
// ignored.
RemoteDesktop remoteDesktopState(bool entitled, bool confirmed) {
    if (!entitled) return RemoteDesktop::notNeeded;
    return confirmed ? RemoteDesktop::confirmed : RemoteDesktop::unconfirmed;
}

// The tool runner used when a caller supplies none. A tool that fails still gives an answer, so
// callers that care must look at the status. No answer means that it did not run, ran out of time
// or wrote something other than UTF-8 to its standard output.
std::optional<ToolOutput> output(const std::string& program, const std::vector<std::string>& arguments) {
    const auto answer = DiskUnlock::run(program, arguments, kProbeLimit);
    if (!answer || answer->timedOut) return std::nullopt;
    if (!common::isValidUtf8(answer->out)) return std::nullopt;
    return ToolOutput{answer->out, answer->err, answer->status};
}

std::optional<std::string> readFile(const std::string& path) {
    return common::readTextFile(path, kFileLimit);
}

// The ports the firewall checks ask about, four for TCP and four for UDP, all derived from the one
// offset.
std::vector<HostPort> hostPorts(std::uint16_t offset) {
    const PortLayout p{offset};
    using P = HostPort::Protocol;
    return {{P::tcp, p.https()}, {P::tcp, p.http()},    {P::tcp, p.rtsp()},  {P::tcp, p.files()},
            {P::udp, p.video()}, {P::udp, p.control()}, {P::udp, p.audio()}, {P::udp, p.mic()}};
}

// Both ends of a range belong to it. A protocol without ranges allows nothing.
bool AllowedPorts::allows(const HostPort& port) const {
    const auto& ranges = port.protocol == HostPort::Protocol::tcp ? tcp : udp;
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return port.port >= r.first && port.port <= r.second; });
}

// Different ranges may cover different ports. An empty list of ports counts as allowed.
bool AllowedPorts::allowsAll(const std::vector<HostPort>& ports) const {
    return std::all_of(ports.begin(), ports.end(), [&](const HostPort& p) { return allows(p); });
}

// Picks the interface of the IPv4 default route from the kernel's routing table. With several, the
// lowest metric wins: eth0 at 100 beats wlan0 at 600. On equal metrics the first line stays.
std::optional<std::string> parseDefaultRoute(std::string_view procNetRoute) {
    std::optional<std::string> best;
    long long bestMetric = 0;
    bool header = true;
    for (const auto line : common::splitLines(procNetRoute)) {
        if (header) {
            header = false;
            continue;
        }
        // A default route has both destination and mask zero. Eight words are needed because the
        // mask is the eighth column.
        const auto w = words(line);
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (w.size() < 8 || w[1] != "00000000" || w[7] != "00000000") continue;
        // Flags are hexadecimal without a prefix: 0003 has the lowest bit set, so that route is
        // up.
        unsigned flags = 0;
        if (std::from_chars(w[3].data(), w[3].data() + w[3].size(), flags, 16).ec != std::errc() || !(flags & 1u))
            continue;  // not RTF_UP
        const auto metric = common::parseDigits(w[6]);
        if (!metric) continue;
        // Testing for an empty result first matters, because bestMetric starts at 0 and no metric
        // could be lower.
        if (!best || *metric < bestMetric) {
            best = std::string(w[0]);
            bestMetric = *metric;
        }
    }
    return best;
}

// Reads ethtool's report: "Wake-on: g" is true and "Wake-on: d" is false. The error text has to be
// looked at before settling for false, or a setting hidden from an ordinary user would pass for
// one that is switched off.
std::optional<bool> parseEthtoolWake(std::string_view out, std::string_view err) {
    bool supportsLine = false;
    for (const auto line : common::splitLines(out)) {
        const auto t = common::trim(line);
        // The line "Supports Wake-on: pumbg" begins with another word and so cannot be taken for
        // the current setting. The 8 below is the length of this prefix.
        if (t.starts_with("Wake-on:")) {
            return common::trim(t.substr(8)).find('g') != std::string_view::npos;
        }
        if (t.starts_with("Supports Wake-on:")) supportsLine = true;
    }
    // Without the right to read it, ethtool leaves the setting out.
    if (contains(err, "Operation not permitted") || contains(err, "wake-on-lan settings")) return std::nullopt;
    // Without the report's heading the text says nothing about the card, so the answer stays open.
    if (!contains(out, "Settings for ")) return std::nullopt;
    // A card that reports no wake support cannot be woken.
    (void)supportsLine;
    return false;
}

// Reads the connection's own wake setting. "default" and "ignore" do not say what the card will
// do, so they give no answer, while a definite choice without the magic packet, such as
// "broadcast", is false.
std::optional<bool> parseNetworkManagerWake(std::string_view text) {
    const auto value = common::trim(text);
    if (value.empty()) return std::nullopt;
    if (contains(value, "magic")) return true;
    if (value == "default" || value == "ignore" || value == "0x8000 (ignore)" || value == "0x1 (default)")
        return std::nullopt;
    return false;
}

// No answer from the volume search stays unknown. An answer with no encrypted volume beneath the
// mount point means that it is not encrypted.
std::optional<bool> parseRootEncrypted(std::string_view lsblkJson, std::string_view mountPoint) {
    const auto volumes = DiskUnlock::encryptedUnder(lsblkJson, mountPoint);
    if (!volumes) return std::nullopt;
    return !volumes->empty();
}

namespace {

// "47984", "47998-48000" or "47998:48000" as a range.
std::optional<std::pair<std::uint16_t, std::uint16_t>> portRange(std::string_view text) {
    // Without a separator the position is npos, and the substring below is then the whole text.
    auto dash = text.find_first_of("-:");
    const auto first = common::parseDigits(text.substr(0, dash), 65535);
    if (!first) return std::nullopt;
    // A single port becomes a range of one: "47984" gives 47984 to 47984.
    if (dash == std::string_view::npos) return std::pair{static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*first)};
    const auto last = common::parseDigits(text.substr(dash + 1), 65535);
    // A range that runs backwards, such as "48000-47998", is refused instead of being swapped.
    if (!last || *last < *first) return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last)};
}

// Adds a comma-separated list to the protocols asked for. A piece that is not a number or range,
// such as the service name "ssh", is passed over and the rest still count. With both flags false
// nothing is added.
void addPorts(AllowedPorts& allowed, std::string_view list, bool tcp, bool udp) {
    for (const auto& piece : common::split(list, ',', false)) {
        const auto range = portRange(common::trim(piece));
        if (!range) continue;
        if (tcp) allowed.tcp.push_back(*range);
        if (udp) allowed.udp.push_back(*range);
    }
}

}  // namespace

// Takes words such as "47984/tcp" or "47998-48000/udp". A word without a slash is skipped, and a
// protocol other than these two adds nothing.
AllowedPorts parseFirewalldPorts(std::string_view text) {
    AllowedPorts allowed;
    for (const auto word : words(text)) {
        const auto slash = word.find('/');
        if (slash == std::string_view::npos) continue;
        const auto protocol = word.substr(slash + 1);
        addPorts(allowed, word.substr(0, slash), protocol == "tcp", protocol == "udp");
    }
    return allowed;
}

// Reads the output of "ufw status verbose". Without a "Status: " line there is no result at all,
// which the probe takes as the sign to look at ufw's configuration file instead.
std::optional<UfwStatus> parseUfwStatus(std::string_view text) {
    std::optional<UfwStatus> status;
    bool table = false;
    for (const auto line : common::splitLines(text)) {
        const auto t = common::trim(line);
        if (t.starts_with("Status: ")) {
            status = UfwStatus{};
            status->active = t.substr(8) == "active";
            continue;
        }
        if (!status) continue;
        if (t.starts_with("Default: ") && contains(t, "allow (incoming)")) {
            // Everything comes in; nothing to allow.
            status->allowed.tcp.push_back({0, 65535});
            status->allowed.udp.push_back({0, 65535});
        }
        // The dashes underline the column titles, so the rules begin after this line. Earlier
        // lines must not be read as rules.
        if (t.starts_with("--")) {
            table = true;
            continue;
        }
        if (!table) continue;
        const auto w = words(t);
        if (w.size() < 2) continue;
        // The action follows the target ("22/tcp (v6)" has two words).
        const std::size_t action = w.size() > 2 && w[1] == "(v6)" ? 2 : 1;
        // Rows with another action add no ports. In "47998:48000/udp ALLOW IN Anywhere" the action
        // is the second word.
        if (w[action] != "ALLOW") continue;
        const auto target = w[0];
        const auto slash = target.find('/');
        // A target without a slash, such as "47984", holds for both protocols, so an empty
        // protocol switches on both below.
        const auto protocol = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
        addPorts(status->allowed, target.substr(0, slash), protocol.empty() || protocol == "tcp",
                 protocol.empty() || protocol == "udp");
    }
    return status;
}

// The first line that sets the value decides. A line that is commented out starts with "#" and
// does not match, and a file without the setting counts as off.
bool parseUfwConfEnabled(std::string_view text) {
    for (const auto line : common::splitLines(text)) {
        const auto t = common::trim(line);
        if (t.starts_with("ENABLED=")) {
            auto value = common::trim(t.substr(8));
            // The length test comes first because a lone quote character would make size() - 2
            // wrap around.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
            return common::toLowerAscii(value) == "yes";
        }
    }
    return false;
}

namespace {

// The words of a rule with "{ a, b }" sets kept as one word.
std::vector<std::string> ruleWords(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        // A comment runs to the end of the line, so words such as "accept" inside it must not be
        // taken for a verdict.
        if (line[i] == '#') break;
        if (line[i] == '{') {
            const auto close = line.find('}', i);
            const auto end = close == std::string_view::npos ? line.size() : close;
            // "dport { 47984, 47989 } accept" becomes three words, the middle one "{47984,
            // 47989}". Keeping the set whole means that the port list is always the one word after
            // "dport". A set without its closing brace takes the rest of the line.
            out.push_back("{" + std::string(common::trim(line.substr(i + 1, end - i - 1))) + "}");
            i = close == std::string_view::npos ? line.size() : close + 1;
            continue;
        }
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The words that end the search for a rule's outcome; what stands before the first of them is its
// condition.
bool isVerdict(const std::string& w) {
    return w == "accept" || w == "drop" || w == "reject" || w == "jump" || w == "goto" || w == "return";
}

// Words that make a rule apply to some packets only.
bool isMatch(const std::string& w) {
    // One of these ahead of the verdict keeps a drop from counting as unconditional. "tcp dport 22
    // drop" concerns some packets, while "counter drop" closes the chain to everything that
    // follows.
    static const char* const matches[] = {"tcp", "udp", "th", "ip", "ip6", "iif", "iifname", "oif", "oifname", "ct",
                                          "meta", "icmp", "icmpv6", "fib", "mark", "limit", "ether", "pkttype", "@nh",
                                          "sctp", "dccp", "udplite", "socket", "rt"};
    return std::any_of(std::begin(matches), std::end(matches), [&](const char* m) { return w == m; });
}

}  // namespace

// Works in two passes. The first goes through the text line by line, keeps a stack of open blocks
// and collects for each chain its accepted ports, jumps and whether it drops. The second takes the
// input chains, adds what their jumps reach, and merges the filtering ones into one answer.
NftInput parseNftRuleset(std::string_view text) {
    struct Block {
        enum Kind { table, chain, other } kind;
        std::string name;
        std::string family;
    };
    // Family and table are kept with the name because chains in different tables may share a name,
    // and a jump stays within its own table.
    struct Chain {
        std::string family, table, name;
        bool input = false;
        bool filters = false;
        bool dropped = false;  // an unconditional drop or reject rule came
        AllowedPorts accepted;
        std::vector<std::string> jumps;
    };
    std::vector<Block> stack;
    std::vector<Chain> chains;
    for (const auto rawLine : common::splitLines(text)) {
        const auto line = common::trim(rawLine);
        if (line.empty() || line.front() == '#') continue;
        int opens = 0, closes = 0;
        // A rule with a set such as "{ 47984, 47989 }" has equal counts, so it is neither an
        // opening nor a closing line and goes on to be read as a rule.
        for (const char c : line) {
            if (c == '{') ++opens;
            if (c == '}') ++closes;
        }
        if (opens > closes) {
            const auto bw = words(line);
            if (bw.size() >= 3 && bw[0] == "table") {
                // "table <family> <name> {", or "table <name> {" for ip.
                const bool named = bw.size() >= 4;
                // "table inet filter {" has four words and gives family inet. "table filter {" has
                // three, and nftables takes that as family ip.
                stack.push_back(Block{Block::table, std::string(named ? bw[2] : bw[1]), named ? std::string(bw[1]) : "ip"});
            } else if (bw.size() >= 3 && bw[0] == "chain") {
                std::string family, table;
                if (!stack.empty() && stack.back().kind == Block::table) family = stack.back().family, table = stack.back().name;
                stack.push_back(Block{Block::chain, std::string(bw[1]), family});
                Chain chain;
                chain.family = family;
                chain.table = table;
                chain.name = std::string(bw[1]);
                chains.push_back(std::move(chain));
            } else {
                // Sets, maps and the like go on the stack too. Their closing brace then removes
                // the right entry, and their contents are not read as rules of a chain.
                stack.push_back(Block{Block::other, "", ""});
            }
            // One entry was pushed above. Further braces opened on the same line need entries of
            // their own so that the later closing braces match.
            for (int extra = opens - closes - 1; extra > 0; --extra) stack.push_back(Block{Block::other, "", ""});
            continue;
        }
        if (closes > opens) {
            // The test for an empty stack covers text with more closing braces than opening ones.
            for (int n = closes - opens; n > 0 && !stack.empty(); --n) stack.pop_back();
            continue;
        }
        // Lines outside a chain are no rules. With a chain on top of the stack, the chain added
        // last is the one being read.
        if (stack.empty() || stack.back().kind != Block::chain || chains.empty()) continue;
        Chain& chain = chains.back();
        const auto w = ruleWords(line);
        // "type filter hook input priority 0; policy drop;" marks the chain as one that incoming
        // packets meet, and its policy says that unmatched ones are dropped.
        if (contains(line, "type filter") && contains(line, "hook input")) {
            chain.input = true;
            if (contains(line, "policy drop")) chain.filters = true;
            continue;
        }
        if (contains(line, "policy drop")) chain.filters = true;
        // The verdict, counters and comments aside.
        std::size_t verdict = w.size();
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (isVerdict(w[i])) {
                verdict = i;
                break;
            }
        }
        // Lines without a verdict, such as a policy on a line of its own, have nothing more to
        // give.
        if (verdict == w.size()) continue;
        const std::string& v = w[verdict];
        bool conditional = false;
        for (std::size_t i = 0; i < verdict; ++i) conditional = conditional || isMatch(w[i]);
        // A chain whose policy is accept still filters when it holds a rule that drops everything.
        // Accept rules after it cannot be reached, which is why the flag is kept apart from the
        // policy.
        if ((v == "drop" || v == "reject") && !conditional) {
            chain.filters = chain.dropped = true;
            continue;
        }
        if ((v == "jump" || v == "goto") && verdict + 1 < w.size()) {
            chain.jumps.push_back(w[verdict + 1]);
            continue;
        }
        if (v != "accept" || chain.dropped) continue;  // nothing after an unconditional drop is reached
        // Stopping short of the verdict ensures that w[i + 1] is still part of the condition. In
        // "tcp dport 47984 accept" i is 1, the protocol is the word before it and the port the
        // word after.
        for (std::size_t i = 0; i + 1 < verdict; ++i) {
            if (w[i] != "dport" || i == 0) continue;
            const std::string& proto = w[i - 1];
            bool tcp = proto == "tcp", udp = proto == "udp";
            if (proto == "th") {
                // "meta l4proto tcp" or "{ tcp, udp }" earlier names the protocols; alone, both.
                bool named = false;
                // In "meta l4proto { tcp, udp } th dport 47998 accept" the word "dport" is at 4
                // and "l4proto" at 1, so the set at 2 switches on both protocols.
                for (std::size_t k = 0; k + 1 < i; ++k) {
                    if (w[k] == "l4proto") {
                        named = true;
                        tcp = contains(w[k + 1], "tcp");
                        udp = contains(w[k + 1], "udp");
                    }
                }
                if (!named) tcp = udp = true;
            }
            std::string list = w[i + 1];
            // Just the braces come off here; addPorts trims the spaces around each port.
            if (list.size() >= 2 && list.front() == '{') list = list.substr(1, list.size() - 2);
            addPorts(chain.accepted, list, tcp, udp);
        }
    }
    NftInput result;
    for (const Chain& input : chains) {
        // IPv6-only tables do not see the laptops' IPv4 connections.
        if (!input.input || input.family == "ip6" || input.family == "bridge" || input.family == "arp" ||
            input.family == "netdev")
            continue;
        bool filters = input.filters;
        AllowedPorts allowed = input.accepted;
        // Chains reached by a jump from the input chain (one table).
        std::vector<std::string> pending = input.jumps, seen;
        // Follows jumps to any depth. The list of names already seen ends the loop when chains
        // lead back to one another or are reached twice.
        while (!pending.empty()) {
            const std::string name = pending.back();
            pending.pop_back();
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            seen.push_back(name);
            for (const Chain& c : chains) {
                if (c.family != input.family || c.table != input.table || c.name != name) continue;
                allowed.tcp.insert(allowed.tcp.end(), c.accepted.tcp.begin(), c.accepted.tcp.end());
                allowed.udp.insert(allowed.udp.end(), c.accepted.udp.begin(), c.accepted.udp.end());
                pending.insert(pending.end(), c.jumps.begin(), c.jumps.end());
            }
        }
        // An input chain that lets everything through sets no limit, so it takes no part in the
        // merge.
        if (!filters) continue;
        if (!result.filters) {
            // The first filtering chain also supplies the names under which the facts later
            // describe the place for new rules. Further chains narrow the ports but leave these
            // names alone.
            result.filters = true;
            result.family = input.family;
            result.table = input.table;
            result.chain = input.name;
            result.allowed = allowed;
        } else {
            // Every filtering chain must let a port in.
            AllowedPorts both;
            // Goes port by port: 47984-47990 in one chain and 47989 in another leave just 47989.
            // The counter has 32 bits because a 16-bit one would wrap after 65535 and the loop
            // would not end.
            for (const auto& r : result.allowed.tcp)
                for (std::uint32_t p = r.first; p <= r.second; ++p)
                    if (allowed.allows({HostPort::Protocol::tcp, static_cast<std::uint16_t>(p)})) both.tcp.push_back({static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(p)});
            for (const auto& r : result.allowed.udp)
                for (std::uint32_t p = r.first; p <= r.second; ++p)
                    if (allowed.allows({HostPort::Protocol::udp, static_cast<std::uint16_t>(p)})) both.udp.push_back({static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(p)});
            result.allowed = both;
        }
    }
    return result;
}

// A missing lsblk or a failed run gives no answer, so it is not mistaken for an unencrypted disk.
std::optional<bool> rootEncrypted(const ToolRunner& runner) {
    const ToolRunner run = runner ? runner : ToolRunner(output);
    const auto blk = run("lsblk", {"-J", "-o", "NAME,TYPE,FSTYPE,MOUNTPOINTS"});
    if (!blk || blk->status != 0) return std::nullopt;
    return parseRootEncrypted(blk->out);
}

namespace {

// The firewall as nftables `ruleset` has it: the live rules (`live`), or the
// ones the nftables service loaded from its configuration file, which an
// administrator can read live.
void judgeNftRuleset(const std::string& ruleset, bool live, const std::vector<HostPort>& ports,
                     const FileReader& read, Report& report) {
    Facts& f = report.facts;
    const NftInput input = parseNftRuleset(ruleset);
    // Set before the early return on purpose: a configuration file without a filter does not prove
    // that the running rules have none, so an administrator may still be asked.
    f.rulesNeedAdministrator = !live;
    if (!input.filters) {
        report.snapshot.firewall = Firewall{false, false, std::nullopt};
        return;
    }
    f.firewall = FirewallKind::nftables;
    f.nftFamily = input.family;
    f.nftTable = input.table;
    f.nftChain = input.chain;
    // Rules taken from the file are in the file by definition. For live rules the file is compared
    // below.
    f.nftInConfig = true;
    if (live) {
        // A chain counts as configured when the file's filtering chain has the same family, table
        // and name. An unreadable file leaves this false, and a rule added later is then described
        // as live rather than lasting.
        f.nftInConfig = false;
        if (const auto conf = read("/etc/nftables.conf")) {
            const NftInput saved = parseNftRuleset(*conf);
            f.nftInConfig = saved.filters && saved.family == input.family && saved.table == input.table &&
                            saved.chain == input.chain;
        }
    }
    // The last value says whether the ports are blocked, so one port that is not let in is enough
    // to make it true.
    report.snapshot.firewall = Firewall{true, false, !input.allowed.allowsAll(ports)};
}

}  // namespace

// Collects what can be learned without a password. Runners left empty are replaced by the real
// ones, so a caller can supply its own answers. The firewall part returns at the first firewall it
// identifies, which makes the order of the checks their priority.
Report probe(const std::vector<HostPort>& ports, const Probes& probes) {
    const ToolRunner run = probes.run ? probes.run : ToolRunner(output);
    const FileReader read = probes.read ? probes.read : FileReader(readFile);
    Report report;
    Snapshot& s = report.snapshot;
    Facts& f = report.facts;

    // Wake-on-LAN of the interface that carries the default route.
    if (const auto routes = read("/proc/net/route")) f.interface = parseDefaultRoute(*routes);
    if (f.interface) {
        // Three sources are tried from the most direct on: the settings service, then ethtool,
        // then the NetworkManager connection. A later one is asked only while the answer is still
        // open.
        if (probes.settings) s.wakeForNetwork = probes.settings->magicPacketWake(*f.interface);
        if (!s.wakeForNetwork) {
            if (const auto eth = run("ethtool", {*f.interface})) s.wakeForNetwork = parseEthtoolWake(eth->out, eth->err);
        }
        if (const auto dev = run("nmcli", {"-g", "GENERAL.CONNECTION", "device", "show", *f.interface});
            dev && dev->status == 0) {
            const auto name = common::trim(dev->out);
            // Output of more than one line is no single connection name and could not be passed on
            // as one.
            if (!name.empty() && name.find('\n') == std::string_view::npos) f.nmConnection = std::string(name);
        }
        if (!s.wakeForNetwork && f.nmConnection) {
            if (const auto nm = run("nmcli", {"-g", "802-3-ethernet.wake-on-lan", "connection", "show", *f.nmConnection});
                nm && nm->status == 0)
                s.wakeForNetwork = parseNetworkManagerWake(nm->out);
        }
        // Set only when there is an interface, since without one there is nothing to ask an
        // administrator about.
        f.wakeNeedsAdministrator = !s.wakeForNetwork.has_value();
    }

    // The disk under the root file system.
    s.fileVaultOn = rootEncrypted(run);

    // The active firewall: firewalld, else ufw, else nftables.
    bool anyTool = false;
    if (const auto rules = probes.settings ? probes.settings->firewalld(f.interface) : std::nullopt) {
        f.firewall = FirewallKind::firewalld;
        Firewall fw{true, false, std::nullopt};
        // An active firewall whose ports are not given leaves the blocked value empty, and that in
        // turn asks for an administrator below.
        if (rules->ports) {
            std::string listed;
            // Joined with spaces so that the parser for the command's own output can read this
            // list as well.
            for (const auto& port : *rules->ports) listed += port + " ";
            fw.appBlocked = !parseFirewalldPorts(listed).allowsAll(ports);
        }
        f.rulesNeedAdministrator = !fw.appBlocked.has_value();
        s.firewall = fw;
        return report;
    }
    if (const auto state = run("firewall-cmd", {"--state"})) {
        // Remembers that some firewall tool answered. The end of the function may then report "no
        // firewall" instead of leaving the question open.
        anyTool = true;
        // In any other state firewalld is not the one in charge, and the search goes on with ufw.
        if (common::trim(state->out) == "running") {
            f.firewall = FirewallKind::firewalld;
            Firewall fw{true, false, std::nullopt};
            if (const auto listed = run("firewall-cmd", {"--list-ports"}); listed && listed->status == 0)
                fw.appBlocked = !parseFirewalldPorts(listed->out).allowsAll(ports);
            f.rulesNeedAdministrator = !fw.appBlocked.has_value();
            s.firewall = fw;
            return report;
        }
    }
    if (const auto ufw = run("ufw", {"status", "verbose"})) {
        anyTool = true;
        if (const auto status = parseUfwStatus(ufw->out)) {
            // An inactive ufw falls through to nftables, whose rules may come from elsewhere.
            if (status->active) {
                f.firewall = FirewallKind::ufw;
                s.firewall = Firewall{true, false, !status->allowed.allowsAll(ports)};
                return report;
            }
        } else if (const auto conf = read("/etc/ufw/ufw.conf"); conf && parseUfwConfEnabled(*conf)) {
            // On, but its rules are readable by root only.
            f.firewall = FirewallKind::ufw;
            f.rulesNeedAdministrator = true;
            s.firewall = Firewall{true, false, std::nullopt};
            return report;
        }
    }
    if (const auto nft = run("nft", {"list", "ruleset"})) {
        anyTool = true;
        std::optional<std::string> ruleset;
        if (nft->status == 0) {
            ruleset = nft->out;
        } else if (const auto active = run("systemctl", {"is-active", "nftables"});
                   active && common::trim(active->out) == "active") {
            // Unprivileged: the rules the nftables service loaded.
            ruleset = read("/etc/nftables.conf");
        } else if (active) {
            // The service answered but is not active, so it loaded nothing. An empty rule set
            // reads as no filter, yet it is judged as not live, so an administrator can still
            // check it.
            ruleset = std::string();
        }
        // Stays empty when the service could not be asked or its file not read. The search then
        // ends without a verdict on nftables.
        if (ruleset) {
            judgeNftRuleset(*ruleset, nft->status == 0, ports, read, report);
            return report;
        }
    }
    if (anyTool && !s.firewall) s.firewall = Firewall{false, false, std::nullopt};
    return report;
}

// Starts from a copy of the last report and replaces what an administrator can read. At most two
// reads are made, one for waking and one for the firewall. An error ends it at once, but a wake
// answer already obtained stays in the returned report.
AdministratorProbe probeAsAdministrator(const Report& last, const std::vector<HostPort>& ports,
                                        platform::AdministratorShell& shell, const Probes& probes) {
    using Read = platform::AdministratorShell::Read;
    const FileReader read = probes.read ? probes.read : FileReader(readFile);
    AdministratorProbe result{last, std::nullopt};
    Snapshot& s = result.report.snapshot;
    Facts& f = result.report.facts;
    if (f.wakeNeedsAdministrator && f.interface) {
        const auto answer = shell.read(Read::ethtool, *f.interface, AdminPrompt::readWakeForNetwork);
        if (answer.error) {
            result.error = answer.error;
            return result;
        }
        // Output that gives no clear answer leaves both the old value and the flag as they were.
        if (const auto wake = answer.out ? parseEthtoolWake(*answer.out, answer.err) : std::nullopt) {
            s.wakeForNetwork = wake;
            f.wakeNeedsAdministrator = false;
        }
    }
    if (!f.rulesNeedAdministrator) return result;
    // Anything other than firewalld and ufw means nftables. That includes the case of no known
    // firewall, where the first probe saw just the configuration file.
    const Read what = f.firewall == FirewallKind::firewalld ? Read::firewalldPorts
                      : f.firewall == FirewallKind::ufw     ? Read::ufwStatus
                                                            : Read::nftRuleset;
    const auto answer = shell.read(what, {}, AdminPrompt::readFirewall);
    if (answer.error) {
        result.error = answer.error;
        return result;
    }
    // A command that failed without an error to report leaves the earlier firewall state, and the
    // need for an administrator, unchanged.
    if (!answer.out || answer.status != 0) return result;
    switch (what) {
        case Read::firewalldPorts:
            s.firewall = Firewall{true, false, !parseFirewalldPorts(*answer.out).allowsAll(ports)};
            f.rulesNeedAdministrator = false;
            break;
        case Read::ufwStatus:
            if (const auto status = parseUfwStatus(*answer.out)) {
                s.firewall = status->active ? Firewall{true, false, !status->allowed.allowsAll(ports)}
                                            : Firewall{false, false, std::nullopt};
                f.rulesNeedAdministrator = false;
            }
            break;
        case Read::nftRuleset:
            // Passing true marks the rules as live, which clears the need for an administrator.
            judgeNftRuleset(*answer.out, true, ports, read, result.report);
            break;
        // Not reachable, since the choice above does not yield it; it stands here so that the
        // switch names the value.
        case Read::ethtool: break;
    }
    return result;
}

namespace {

// Keeps the order of the ports: two TCP ports 47984 and 47989 with a comma give "47984,47989". No
// port of the protocol gives an empty string.
std::string portList(const std::vector<HostPort>& ports, HostPort::Protocol protocol, const char* separator) {
    std::string out;
    for (const auto& p : ports) {
        if (p.protocol != protocol) continue;
        if (!out.empty()) out += separator;
        out += std::to_string(p.port);
    }
    return out;
}

}  // namespace

// The name becomes an argument of a command run with administrator rights, so one that does not
// pass the name check gives no task.
std::optional<AdministratorTasks::Task> wakeOnLanTask(const Facts& facts) {
    if (!facts.interface || !AdministratorTasks::isInterfaceName(*facts.interface)) return std::nullopt;
    return AdministratorTasks::Task{"wake-on-lan", *facts.interface};
}

// Tells whether opened ports survive a restart. For nftables that takes a chain found in the
// configuration file and names that pass the check; allowPortsTask uses the answer to choose
// between "lasting" and "live".
bool allowPortsLasts(const Facts& facts) {
    switch (facts.firewall) {
        case FirewallKind::none: return false;
        case FirewallKind::firewalld:
        case FirewallKind::ufw: return true;
        case FirewallKind::nftables:
            return facts.nftInConfig && AdministratorTasks::isNftName(facts.nftFamily.empty() ? "ip" : facts.nftFamily) &&
                   AdministratorTasks::isNftName(facts.nftTable) && AdministratorTasks::isNftName(facts.nftChain);
    }
    return false;
}

// Builds the argument list for the firewall that the probe found, with the TCP ports ahead of the
// UDP ones. No known firewall, or an nftables name that fails the check, gives no task. An empty
// family stands for ip, as in allowPortsLasts; the two must agree.
std::optional<AdministratorTasks::Task> allowPortsTask(const Facts& facts, const std::vector<HostPort>& ports) {
    using P = HostPort::Protocol;
    const std::string tcp = portList(ports, P::tcp, ","), udp = portList(ports, P::udp, ",");
    switch (facts.firewall) {
        case FirewallKind::none: return std::nullopt;
        case FirewallKind::firewalld: return AdministratorTasks::Task{"allow-ports", "firewalld", tcp, udp};
        case FirewallKind::ufw: return AdministratorTasks::Task{"allow-ports", "ufw", tcp, udp};
        case FirewallKind::nftables: {
            const std::string family = facts.nftFamily.empty() ? "ip" : facts.nftFamily;
            if (!AdministratorTasks::isNftName(family) || !AdministratorTasks::isNftName(facts.nftTable) ||
                !AdministratorTasks::isNftName(facts.nftChain))
                return std::nullopt;
            return AdministratorTasks::Task{"allow-ports", "nftables", tcp, udp, family, facts.nftTable,
                                            facts.nftChain, allowPortsLasts(facts) ? "lasting" : "live"};
        }
    }
    return std::nullopt;
}

bool hasPersistentContentCapture() {
    return false;
}

}  // namespace SetupChecks

// The shell may be null. Running a task then fails with a message instead of using it.
AdminScript::AdminScript(std::shared_ptr<platform::AdministratorShell> shell, common::TaskRunner& replies)
    : shell_(std::move(shell)), replies_(replies) {}

AdminScript::~AdminScript() = default;

common::SerialQueue& AdminScript::queue() {
    // Callers may arrive on different threads, and without the lock two of them could each create
    // a queue and lose the one-at-a-time order.
    std::lock_guard guard(queueLock_);
    if (!queue_) queue_ = std::make_unique<common::SerialQueue>("com.brisalt.korvel.admin-script");
    return *queue_;
}

// The step shared by run and runAndWait, and it must be on the queue. An empty result is success;
// otherwise it is the message for the user.
std::optional<std::string> AdminScript::runHere(const Task& task, const std::string& prompt) {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    if (!shell_) {
        Log::error("setup", "couldn't build the administrator script");
        return "Korvel couldn't ask for an administrator password.";
    }
    auto message = shell_->run(task, prompt);
    // A user who dismisses the password prompt made a choice, so that is returned like a failure
    // but not logged as one.
    if (message && !isCancel(*message)) Log::warn("setup", "administrator command failed: " + *message);
    return message;
}

void AdminScript::run(const Task& task, const std::string& prompt,
                      std::function<void(std::optional<std::string>)> done) {
    // The queue is this object's: it ends (running what was posted) before
    // the object goes.
    queue().post([this, task, prompt, done = std::move(done)] {
        auto result = runHere(task, prompt);
        // The reply captures copies and not this object, so it can still run after the object has
        // gone. The callback may be empty, hence the test inside.
        replies_.post([done, result] {
            if (done) done(result);
        });
    });
}

// Shares the queue with the administrator commands, so the work runs in order with them and not
// beside them.
void AdminScript::post(std::function<void()> work) { queue().post(std::move(work)); }

std::optional<std::string> AdminScript::runAndWait(const Task& task, const std::string& prompt) {
    std::optional<std::string> result;
    // Blocks the caller until the task has run, which is also why capturing the local result by
    // reference works.
    queue().sync([&] { result = runHere(task, prompt); });
    return result;
}

// Recognizes a dismissed prompt in two ways: by the cancel number in parentheses at the very end
// of the message, or by the words "user canceled" anywhere in it, in upper or lower case.
bool AdminScript::isCancel(std::string_view message) {
    const std::string suffix = "(" + std::to_string(cancelNumber) + ")";
    if (message.size() >= suffix.size() && message.substr(message.size() - suffix.size()) == suffix) return true;
    std::string lowered(message);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find("user canceled") != std::string::npos;
}

}  // namespace tolvane
