/*
 * Finds the process that holds a port by running lsof and reading its field output. The lookup
 * builds the arguments, captures standard output and hands the cleaned text to the parser, which
 * pairs a process number with the command name that follows it. A missing tool, a failed start and
 * output without a usable pair all give an empty result, so a caller cannot tell them apart.
 */
#include "HostCore/Core/PortOwner.h"

#include <limits>

#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

// A decimal signed 32-bit number with an optional sign, nothing else.
std::optional<std::int32_t> parseInt32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // The bound is one past the 32-bit maximum, so that the digits of -2147483648 survive
        // until the sign is applied. Checking after each digit also keeps the 64-bit value from
        // overflowing on long input.
        if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::string_view rawValue(PortTransport transport) {
    return transport == PortTransport::tcp ? "TCP" : "UDP";
}

std::vector<std::string> PortOwner::lsofArguments(std::uint16_t port, PortTransport transport) {
    std::vector<std::string> args{"-nP", "+c", "0",
                                  "-F",  "pc", "-i" + std::string(rawValue(transport)) + ":" + std::to_string(port)};
    // UDP has no listening state to filter on. For TCP, a mere connection that uses the port would
    // otherwise count as its holder.
    if (transport == PortTransport::tcp) args.emplace_back("-sTCP:LISTEN");
    return args;
}

std::optional<PortOwner> PortOwner::lookup(std::uint16_t port, PortTransport transport) {
    // Debian keeps lsof in /usr/bin; findProgram also looks in the sbin folders.
    const auto lsof = common::findProgram("lsof");
    if (!lsof) return std::nullopt;
    common::ProcessOptions options;
    options.argv.push_back(*lsof);
    for (auto& a : lsofArguments(port, transport)) options.argv.push_back(std::move(a));
    options.stdinMode = common::ProcessOptions::Input::inherit;
    options.stdoutMode = common::ProcessOptions::Output::pipe;
    options.stderrMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options);
    if (!result.started()) return std::nullopt;
    return parse(common::sanitizeUtf8(result.out));
}

std::optional<PortOwner> PortOwner::parse(std::string_view text) {
    bool pending = false;
    std::optional<std::int32_t> pid;
    for (const auto& line : common::split(text, '\n', false)) {
        // The split drops empty lines, which makes front() valid here.
        if (line.front() == 'p') {
            // A second "p" line while one still waits for its command ends the search: "p812",
            // "p900", "cother" names nobody. A number that does not parse leaves pending false, so
            // its "c" line is skipped and the search goes on.
            if (pending) return std::nullopt;
            pid = parseInt32(std::string_view(line).substr(1));
            pending = pid.has_value();
        } else if (line.front() == 'c') {
            if (pending) return PortOwner{*pid, line.substr(1)};
        }
    }
    return std::nullopt;
}

}  // namespace tolvane
