/*
 * Decides whether the app's carried audio driver is newer than the installed one and builds the
 * shell text that swaps it in. The bundle paths feed version(), the two versions feed
 * needsInstall(), and ownTeamRequirement() yields the requirement that installCommand() checks the
 * staged copy against. The command is returned as text and not run here.
 */
#include "HostCore/Mic/MicDriver.h"

#include <regex>

#include "HostCore/Mic/MicListeners.h"
#include "common/PropertyList.h"

namespace tolvane::MicDriver {

namespace fs = std::filesystem;

fs::path installedURL(const fs::path& systemRoot) {
    return systemRoot / "Library/Audio/Plug-Ins/HAL" / bundleName;
}

fs::path bundledURL(const fs::path& appBundle) { return appBundle / "Contents/Library" / bundleName; }

std::optional<std::string> version(const fs::path& bundle) {
    const auto plist = common::PropertyList::read(bundle / "Contents/Info.plist");
    if (!plist) return std::nullopt;
    return plist->text("CFBundleVersion");
}

// Walks both texts together, digit runs by value and other characters by byte. For 1.10 against
// 1.9 the first runs and the dots match, then "10" is longer than "9", so the result is 1. Runs
// stay text, so a long one cannot overflow.
int compareVersions(std::string_view a, std::string_view b) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Digit runs compare by value: leading zeros aside, the longer
            // run is the larger number, else the first differing digit.
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
            while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
            while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
            if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
            if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // Whatever remains after an equal common part makes that text the newer one: 1.2.1 beats 1.2.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool needsInstall(const std::optional<std::string>& bundled, const std::optional<std::string>& installed) {
    if (!bundled) return false;
    if (!installed) return true;
    return compareVersions(*bundled, *installed) > 0;
}

std::optional<std::string> ownTeamRequirement(const std::optional<std::string>& ownRequirement) {
    if (!ownRequirement || ownRequirement->find("certificate leaf[subject.OU]") == std::string::npos)
        return std::nullopt;
    // Anchored at the start, so a requirement that opens with anything else gives none rather than
    // being passed on whole.
    static const std::regex clause("^identifier \"[^\"]*\" and ");
    std::smatch match;
    if (!std::regex_search(*ownRequirement, match, clause)) return std::nullopt;
    return ownRequirement->substr(std::size_t(match.length(0)));
}

std::string shellQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string installCommand(const fs::path& source, const std::optional<std::string>& requirement,
                           const fs::path& destination) {
    const std::string src = shellQuoted(source.string());
    const std::string dst = shellQuoted(destination.string());
    const std::string staged = "\"$work\"/Sonoquill.driver";
    std::string cmd = "work=$(/usr/bin/mktemp -d /private/tmp/korvel-driver.XXXXXX) || exit 1; ";
    cmd += "/usr/bin/ditto " + src + " " + staged + " && /usr/sbin/chown -R root:wheel " + staged;
    // The leading "=" makes codesign read the argument as requirement text rather than a file
    // name. The check stands in the && chain before the rm, so a failure leaves the installed copy
    // in place.
    if (requirement) cmd += " && /usr/bin/codesign --verify --strict -R " + shellQuoted("=" + *requirement) + " " + staged;
    cmd += " && /bin/rm -rf " + dst + " && /bin/mv " + staged + " " + dst + " && /bin/chmod -R go-w " + dst + "; ";
    // The status is saved before the cleanup, whose own exit code would replace it. A failure
    // exits here, ahead of the restart.
    cmd += "status=$?; /bin/rm -rf \"$work\"; [ $status -eq 0 ] || exit $status; ";
    cmd += "(/bin/launchctl kickstart -kp system/com.apple.audio.coreaudiod || /usr/bin/killall coreaudiod)";
    return cmd;
}

bool driverPresent(platform::AudioHAL& hal) { return MicListeners::device(hal, MicListeners::bridgeUID).has_value(); }

}  // namespace tolvane::MicDriver
