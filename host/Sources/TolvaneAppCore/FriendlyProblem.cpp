/*
 * Turns raw failure texts into what a person reads: a kind, a summary, a next step and mostly the
 * original text as details. Start-up errors are lowered to ASCII small letters and tried against
 * groups of phrases in a fixed order. Failed administrator actions are first checked for
 * cancellation, which yields no problem at all, and then for an absent pkexec, which needs other
 * advice than trying again. The functions keep no state between calls.
 */
#include "TolvaneAppCore/FriendlyProblem.h"

#include <array>
#include <cstdint>

#include "HostCore/Core/Brand.h"

namespace tolvane {

namespace {

const std::string product(Brand::name);

// Changes ASCII letters alone. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// through unchanged, so the result is still valid UTF-8 if the input was.
std::string friendlyProblemLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The comparison is exact, so callers pass lowered text together with needles written in small
// letters.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles) {
        if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// One UTF-8 code point at `i` (advancing `i`); a malformed byte reads as itself.
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i) {
    // The caller must keep `i` below the size of the text. At least one byte is consumed on each
    // call, which is what lets `firstPort` finish.
    const auto b0 = static_cast<unsigned char>(s[i]);
    int length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    if (i + length > s.size()) length = 1;
    std::uint32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // A wrong continuation byte turns the whole sequence back into its first byte. Only that
        // byte is consumed, so the offending one, perhaps a digit, is read afresh on the next
        // call.
        if ((b & 0xC0) != 0x80) {
            length = 1;
            cp = b0;
            break;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += length;
    return cp;
}

// Numeric characters other than the ASCII digits: the decimal digits of the
// common scripts and the usual superscripts, subscripts, fractions, Roman
// numerals and circled numbers. They join a run but never read as decimal.
bool isOtherNumeric(std::uint32_t cp) {
    static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 20> ranges{{
        {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x0660, 0x0669}, {0x06F0, 0x06F9},
        {0x07C0, 0x07C9}, {0x0966, 0x096F}, {0x09E6, 0x09EF}, {0x0A66, 0x0A6F}, {0x0AE6, 0x0AEF},
        {0x0BE6, 0x0BF2}, {0x0E50, 0x0E59}, {0x2070, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x2189},
        {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x3007, 0x3007}, {0xFF10, 0xFF19},
    }};
    for (const auto& [lo, hi] : ranges) {
        if (cp >= lo && cp <= hi) return true;
    }
    return false;
}

}  // namespace

// Walks the text once, gathering runs of numeric characters and judging each run at the first
// character that is not numeric. A run that fails is forgotten and the walk goes on: in "65536
// 65535" the first is out of range and the second is returned.
std::optional<int> FriendlyProblem::firstPort(std::string_view text) {
    // The added space closes a run that reaches the end of the text, so the check inside the loop
    // also covers "port 47989".
    const std::string walked = std::string(text) + " ";
    std::size_t runLength = 0;
    bool runDecimal = true;
    int value = 0;
    for (std::size_t i = 0; i < walked.size();) {
        const std::uint32_t cp = nextCodePoint(walked, i);
        if (cp >= '0' && cp <= '9') {
            ++runLength;
            // Digits past the fifth are counted but not added, so `value` stays at 99999 or less
            // and can't overflow. Such a run fails the length check anyway.
            if (runLength <= 5) value = value * 10 + static_cast<int>(cp - '0');
            continue;
        }
        if (isOtherNumeric(cp)) {
            ++runLength;
            // One such character spoils the whole run: an Arabic-Indic four followed by 7989 is
            // five long but not decimal, so 7989 isn't picked out of it.
            runDecimal = false;
            continue;
        }
        if ((runLength == 4 || runLength == 5) && runDecimal && value >= 1024 && value <= 65535) return value;
        runLength = 0;
        runDecimal = true;
        value = 0;
    }
    return std::nullopt;
}

// The first matching group wins, so the order of the branches is part of the behaviour.
// "EADDRINUSE while loading certificate" is a port problem although it also holds a certificate
// word.
FriendlyProblem FriendlyProblem::startup(std::string_view text) {
    const std::string l = friendlyProblemLower(text);
    FriendlyProblem p;
    p.details = std::string(text);
    if (containsAny(l, {"address already in use", "eaddrinuse", "rawvalue: 48"}) ||
        (l.find(" is using ") != std::string::npos && l.find(" port ") != std::string::npos)) {
        // The port is optional detail: with "on 80" the run is too short, so the summary is
        // written without a number.
        const auto port = firstPort(text);
        const std::string portPart = port ? " (port " + std::to_string(*port) + ")" : "";
        p.kind = Kind::portInUse;
        p.summary = "Another app is using a network port " + product + " needs" + portPart + ".";
        p.nextStep = "Quit other screen sharing or game streaming apps, such as another game streaming host or a "
                     "second copy of " +
                     product + ", then quit and reopen " + product + ".";
    } else if (containsAny(l, {"screen recording", "screencapture", "tcc", "not authorized", "-3801", "declined"})) {
        p.kind = Kind::screenRecording;
        p.summary = product + " wasn't allowed to show the screen.";
        p.nextStep = "Open Setup to see what the screen needs, then quit and reopen " + product + ".";
    } else if (containsAny(l, {"no display", "nodisplay", "display not found", "no displays", "-3815"})) {
        p.kind = Kind::noDisplay;
        p.summary = product + " couldn't find a display to share.";
        p.nextStep = "Log in to the desktop on this computer or connect a display, then quit and reopen " + product + ".";
    } else if (containsAny(l, {"certificate", "read pem", "identity", "could not load key", "openssl", "crypto error"})) {
        p.kind = Kind::certificate;
        p.summary = product + " couldn't set up its security certificate.";
        p.nextStep = "Quit and reopen " + product + ". If it happens again, send feedback with the log attached.";
    } else {
        p.kind = Kind::other;
        p.summary = "Something stopped " + product + " from starting.";
        p.nextStep = "Quit and reopen " + product +
                     ". If it happens again, open the log or send feedback with it attached.";
    }
    return p;
}

// The text is sorted by one test, whether it holds "port" in any letter case. The received summary
// serves as both next step and details.
FriendlyProblem FriendlyProblem::running(std::string_view summary) {
    const bool port = friendlyProblemLower(summary).find("port") != std::string::npos;
    return FriendlyProblem{port ? Kind::portInUse : Kind::other,
                           port ? "Laptops may not reach this computer." : "Something didn't save.", std::string(summary),
                           std::string(summary)};
}

bool FriendlyProblem::isCancellation(std::string_view error) {
    if (error == "Cancelled.") return true;
    if (error.ends_with("(-128)") || friendlyProblemLower(error).find("user canceled") != std::string::npos) return true;
    return error.find("-128") != std::string_view::npos;
}

// Both the program's name and a phrase for its absence are needed. "pkexec: authentication failed"
// has the name alone, so the person is still told to try again.
bool FriendlyProblem::isMissingPkexec(std::string_view error) {
    const std::string l = friendlyProblemLower(error);
    return l.find("pkexec") != std::string::npos &&
           containsAny(l, {"isn't installed", "not installed", "not found", "no such file"});
}

namespace {

// Asking for the password can't work at all: the person needs the program
// first, not another try.
FriendlyProblem missingPkexec(std::string_view error, const std::string& summary) {
    return FriendlyProblem{FriendlyProblem::Kind::other, summary,
                           product + " asks for an administrator's password through pkexec, which isn't installed. "
                                     "Install the Debian package " + FriendlyProblem::pkexecPackage +
                               " (sudo apt install " + FriendlyProblem::pkexecPackage + "), then try again.",
                           std::string(error)};
}

}  // namespace

std::optional<FriendlyProblem> FriendlyProblem::admin(std::string_view error, std::string_view change) {
    // No problem means nothing to show, since the person stopped the action themselves. This comes
    // before the other checks so that a cancelled prompt isn't reported as a failure.
    if (isCancellation(error)) return std::nullopt;
    // `change` must read on after "didn't": "turn on Wake-on-LAN" gives "The system didn't turn on
    // Wake-on-LAN."
    if (isMissingPkexec(error)) return missingPkexec(error, "The system didn't " + std::string(change) + ".");
    return FriendlyProblem{Kind::other, "The system didn't " + std::string(change) + ".",
                           "Try again and enter the password of an administrator on this computer. If it keeps "
                           "failing, send feedback with the log attached.",
                           std::string(error)};
}

std::optional<FriendlyProblem> FriendlyProblem::loginWindow(std::string_view error, bool turningOn) {
    if (isCancellation(error)) return std::nullopt;
    const std::string summary =
        turningOn ? "Reach the Login Screen didn't turn on." : "Reach the Login Screen didn't turn off.";
    if (isMissingPkexec(error)) return missingPkexec(error, summary);
    return FriendlyProblem{Kind::other, summary,
                           "Try again from Settings and enter the password of an administrator on this computer.",
                           std::string(error)};
}

// Makes a full sentence of the message: white space is cut from both ends, the first letter is
// raised and a full stop is added where no end mark stands.
FriendlyProblem FriendlyProblem::roamwise(std::string_view message) {
    constexpr std::string_view space = " \t\n\r\v\f";
    std::string t(message);
    const auto first = t.find_first_not_of(space);
    if (first == std::string::npos) {
        t.clear();
    } else {
        t = t.substr(first, t.find_last_not_of(space) - first + 1);
    }
    if (!t.empty()) {
        const auto b0 = static_cast<unsigned char>(t[0]);
        if (b0 >= 'a' && b0 <= 'z') {
            t[0] = static_cast<char>(b0 - 'a' + 'A');
        } else if (b0 == 0xC3 && t.size() > 1) {
            // Latin-1 small letters à..þ (not ÷) become their capitals.
            const auto b1 = static_cast<unsigned char>(t[1]);
            // The capital lies 0x20 lower in the second byte: é is C3 A9 and É is C3 89. ÿ (C3 BF)
            // is left out because its capital isn't in this block.
            if (b1 >= 0xA0 && b1 <= 0xBE && b1 != 0xB7) t[1] = static_cast<char>(b1 - 0x20);
        }
        const char last = t.back();
        if (last != '.' && last != '!' && last != '?') t += '.';
    }
    return FriendlyProblem{Kind::other, "Roamwise isn't connected.",
                           t + " " + product +
                               " keeps trying. If it doesn't come back, turn Roamwise off and on, or send feedback "
                               "with the log attached.",
                           ""};
}

}  // namespace tolvane
