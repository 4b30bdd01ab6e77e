/*
 * Keeps the fixed table of administrator tasks and decides whether a task's words form a valid
 * call. A task arrives as a list of texts with the verb's name first; checkArguments looks that
 * name up in the table, then applies the verb's own rules on count and form. The small name and
 * port checks serve it and can also be called alone. Failure comes back as a text to show, success
 * as an empty optional, and nothing here runs a task.
 */
#include "HostCore/System/AdministratorTasks.h"

#include <algorithm>
#include <stdexcept>

#include "HostCore/System/OneTimeUnlock.h"
#include "common/Strings.h"

namespace tolvane::AdministratorTasks {

const std::vector<VerbInfo>& verbs() {
    // Each row follows the field order of VerbInfo. The table is built on the first call and lives
    // until the program ends, so references handed out by info() stay valid.
    static const std::vector<VerbInfo> all{
        {Verb::allowPorts, "allow-ports", "com.brisalt.tolvane.allow-ports",
         "Korvel wants to let your laptop through the firewall.", false},
        {Verb::wakeOnLan, "wake-on-lan", "com.brisalt.tolvane.wake-on-lan",
         "Korvel wants to turn on Wake-on-LAN, so your laptop can wake this computer.", false},
        {Verb::inputAccess, "input-access", "com.brisalt.tolvane.input-access",
         "Korvel wants to let the person at this computer use a virtual keyboard and mouse, so your laptop's "
         "typing and clicks reach it.",
         false},
        {Verb::soundTools, "sound-tools", "com.brisalt.tolvane.sound-tools",
         "Korvel wants to install pulseaudio-utils, so apps on this computer can hear your laptop's mic.", false},
        {Verb::gdmUseX, "gdm-use-x", "com.brisalt.tolvane.gdm-use-x",
         "Korvel wants to run the login screen on X instead of Wayland, so your laptop can show it. Every user's "
         "GNOME session will run on Xorg too.",
         false},
        {Verb::loginScreenOn, "login-screen-on", "com.brisalt.tolvane.login-screen-on",
         "Korvel wants to show this computer's login screen on your laptop.", false},
        {Verb::loginScreenOff, "login-screen-off", "com.brisalt.tolvane.login-screen-off",
         "Korvel wants to stop showing this computer's login screen on your laptop.", false},
        {Verb::syncPaired, "sync-paired", "com.brisalt.tolvane.sync-paired",
         "Korvel wants to let the laptops you paired reach this computer's login screen.", true},
        {Verb::readSettings, "read-settings", "com.brisalt.tolvane.read-settings",
         "Korvel wants to read the firewall's rules and whether Wake-on-LAN is on.", false},
        {Verb::armRestart, "arm-restart", "com.brisalt.tolvane.arm-restart",
         "Korvel wants to let this computer's encrypted disk unlock itself once, at the restart your laptop asked "
         "for.",
         false},
        {Verb::disarmRestart, "disarm-restart", "com.brisalt.tolvane.disarm-restart",
         "Korvel wants to remove the one-time unlock it set up on this computer's encrypted disk.", true},
    };
    return all;
}

const VerbInfo& info(Verb verb) {
    for (const auto& v : verbs())
        if (v.verb == verb) return v;
    // Reached only when an enumerator has no row in the table, so a new Verb needs a row as well
    // as a case in checkArguments.
    throw std::logic_error("unknown administrator verb");
}

std::optional<Verb> verbNamed(std::string_view name) {
    // The view on the left makes this compare the text, not the pointers; the match is exact and
    // case-sensitive.
    for (const auto& v : verbs())
        if (name == v.name) return v.verb;
    return std::nullopt;
}

namespace {

// Plain ASCII ranges, so the answer doesn't depend on the locale, and a byte above 127 is simply
// refused.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The count includes the verb's own name at index 0. Callers run this before they index further
// into the task.
std::optional<std::string> expectCount(const Task& task, std::size_t count, const char* usage) {
    if (task.size() == count) return std::nullopt;
    return std::string("usage: ") + usage;
}

}  // namespace

bool isInterfaceName(std::string_view name) { return common::isInterfaceName(name); }

bool isNftName(std::string_view name) {
    // The empty test must come first, because front() on an empty view is undefined.
    if (name.empty() || name.size() > 64 || !isAlnum(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; });
}

// Takes one part per round: "22,443" gives "22" up to the comma at 2, then start is 3 and the
// rest, "443", ends the list. A single bad part discards the whole list.
std::optional<std::vector<unsigned>> parsePortList(std::string_view text) {
    std::vector<unsigned> ports;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        // An empty part covers empty text, a doubled comma and a trailing one. Refusing a leading
        // zero also rules out port 0.
        if (part.empty() || part.size() > 5 || part.front() == '0') return std::nullopt;
        if (!std::all_of(part.begin(), part.end(), isDigit)) return std::nullopt;
        // At most five digits get here, so the value is 99999 or less and stoul can't throw.
        const unsigned port = static_cast<unsigned>(std::stoul(std::string(part)));
        // Tested before the push, so a 33rd number fails the list.
        if (port > 65535 || ports.size() == 32) return std::nullopt;
        ports.push_back(port);
        if (comma == std::string_view::npos) return ports;
        start = comma + 1;
    }
}

bool isPortList(std::string_view text) { return parsePortList(text).has_value(); }

std::optional<std::string> checkArguments(const Task& task) {
    if (task.empty()) return std::string("no task was named");
    const auto verb = verbNamed(task[0]);
    if (!verb) return "no such task: " + task[0];
    // There is no default case, so a compiler can warn when a new verb is left out.
    switch (*verb) {
        case Verb::allowPorts: {
            constexpr const char* usage =
                "allow-ports firewalld|ufw TCP UDP, or allow-ports nftables TCP UDP FAMILY TABLE CHAIN live|lasting";
            if (task.size() < 2) return std::string("usage: ") + usage;
            if (task[1] == "firewalld" || task[1] == "ufw") {
                if (auto wrong = expectCount(task, 4, usage)) return wrong;
            } else if (task[1] == "nftables") {
                // Eight words: verb, backend, TCP, UDP, then family, table and chain at 4 to 6,
                // and the mode at 7.
                if (auto wrong = expectCount(task, 8, usage)) return wrong;
                for (std::size_t i = 4; i < 7; ++i)
                    if (!isNftName(task[i])) return "not an nftables name: " + task[i];
                if (task[7] != "live" && task[7] != "lasting") return std::string("usage: ") + usage;
            } else {
                return std::string("usage: ") + usage;
            }
            // Shared by all three backends, whose counts are settled by now. Neither list may be
            // empty.
            for (std::size_t i = 2; i < 4; ++i)
                if (!isPortList(task[i])) return "not a list of ports: " + task[i];
            return std::nullopt;
        }
        case Verb::wakeOnLan:
            if (auto wrong = expectCount(task, 2, "wake-on-lan INTERFACE")) return wrong;
            if (!isInterfaceName(task[1])) return "not a network interface's name: " + task[1];
            return std::nullopt;
        case Verb::readSettings:
            // Without its interface, "ethtool" matches neither form and falls through to the usage
            // text.
            if (task.size() == 2 && (task[1] == "nftables" || task[1] == "ufw" || task[1] == "firewalld"))
                return std::nullopt;
            if (task.size() == 3 && task[1] == "ethtool") {
                if (!isInterfaceName(task[2])) return "not a network interface's name: " + task[2];
                return std::nullopt;
            }
            return std::string("usage: read-settings nftables|ufw|firewalld, or read-settings ethtool INTERFACE");
        case Verb::armRestart:
            if (auto wrong = expectCount(task, 2, "arm-restart PCRS (the passphrase on standard input)")) return wrong;
            if (!OneTimeUnlock::isPcrList(task[1])) return "not a list of PCRs: " + task[1];
            return std::nullopt;
        case Verb::inputAccess:
        case Verb::soundTools:
        case Verb::gdmUseX:
        case Verb::loginScreenOn:
        case Verb::loginScreenOff:
        case Verb::syncPaired:
        case Verb::disarmRestart:
            if (task.size() != 1) return std::string(task[0]) + " takes no arguments";
            return std::nullopt;
    }
    return std::string("no such task");
}

}  // namespace tolvane::AdministratorTasks
