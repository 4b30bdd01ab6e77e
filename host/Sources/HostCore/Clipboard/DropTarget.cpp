#include "HostCore/Clipboard/DropTarget.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane {

namespace fs = std::filesystem;
using platform::Finder;
using platform::Point;
using platform::Rect;

namespace {

bool contains(const Rect& r, Point p) {
    return r.width > 0 && r.height > 0 && p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
}

bool contains(const Rect& outer, const Rect& inner) {
    return outer.width > 0 && outer.height > 0 && inner.width > 0 && inner.height > 0 &&
           inner.minX() >= outer.minX() && inner.maxX() <= outer.maxX() && inner.minY() >= outer.minY() &&
           inner.maxY() <= outer.maxY();
}

// Finder's answer, or none after logging why it didn't come.
std::optional<std::string> answer(const Finder::Answer& a) {
    using Outcome = Finder::Answer::Outcome;
    switch (a.outcome) {
        case Outcome::answered:
            return a.output;
        case Outcome::timedOut:
            Log::warn("files", "the file manager didn't answer within " +
                                   std::to_string(static_cast<long long>(DropTarget::scriptTimeout)) + " s");
            return std::nullopt;
        case Outcome::failed:
            Log::warn("files", "asking the file manager failed: " + std::string(common::trim(a.error)));
            return std::nullopt;
        case Outcome::notStarted:
            break;
    }
    return std::nullopt;
}

// Trims spaces and tabs only.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<double> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const std::string text(s);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

DropTarget::Folder DropTarget::folder(Finder& finder, Point point) {
    const auto hit = kind(point, finder.onScreenWindows(), finder.displayBounds(point), ::getpid());
    Place place = Place::downloads();
    switch (hit.kind) {
        case Hit::Kind::desktop:
            place = Place::desktop();
            break;
        case Hit::Kind::otherWindow:
            break;
        case Hit::Kind::finderWindow:
            if (auto folder = finderFolder(finder, hit.frame, point)) place = Place::finder(*folder);
            break;
    }
    return url(finder, place);
}

DropTarget::Folder DropTarget::url(Finder& finder, const Place& place) {
    fs::path folder = place.folder;
    switch (place.kind) {
        case Place::Kind::desktop:
            folder = finder.desktopFolder();
            break;
        case Place::Kind::downloads:
            folder = finder.downloadsFolder();
            break;
        case Place::Kind::finder:
            break;
    }
    std::string name = folder.filename().string();
    if (name.empty()) name = folder.has_parent_path() ? folder.parent_path().filename().string() : "";
    if (name.empty()) name = folder.string();
    return {folder, name};
}

DropTarget::Hit DropTarget::kind(Point point, const std::vector<Finder::Window>& windows,
                                 std::optional<Rect> displayBounds, std::int32_t ownPID) {
    for (const auto& w : windows) {
        if (!contains(w.bounds, point) || w.alpha <= 0.01 || w.pid == ownPID) continue;
        if (w.layer < 0) return {Hit::Kind::desktop, {}};
        if (w.layer == 0) {
            if (w.bundleID == Finder::bundleID) return {Hit::Kind::finderWindow, w.bounds};
            return {Hit::Kind::otherWindow, {}};
        }
        if (w.bundleID == Finder::dockBundleID && displayBounds) {
            const Rect grown{w.bounds.x - 1, w.bounds.y - 1, w.bounds.width + 2, w.bounds.height + 2};
            if (contains(grown, *displayBounds)) continue;
        }
        return {Hit::Kind::otherWindow, {}};
    }
    return {Hit::Kind::desktop, {}};
}

std::optional<fs::path> DropTarget::finderFolder(Finder& finder, Rect frame, Point point) {
    const auto output = answer(finder.windowFolders(std::chrono::duration<double>(scriptTimeout)));
    if (!output || output->empty()) return std::nullopt;
    const auto windows = parseFinderWindows(*output);
    for (const auto& w : windows) {
        if (std::abs(w.frame.x - frame.x) < 2 && std::abs(w.frame.y - frame.y) < 2 &&
            std::abs(w.frame.width - frame.width) < 2 && std::abs(w.frame.height - frame.height) < 2)
            return w.folder;
    }
    for (const auto& w : windows)
        if (contains(w.frame, point)) return w.folder;
    return std::nullopt;
}

std::vector<DropTarget::FinderWindow> DropTarget::parseFinderWindows(const std::string& listing) {
    std::vector<FinderWindow> out;
    for (const auto& line : common::split(listing, '\n', false)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string bounds = line.substr(0, tab);
        const std::string path = line.substr(tab + 1);
        if (bounds.empty() || path.empty()) continue;
        std::vector<double> numbers;
        for (const auto& piece : common::split(bounds, ',', false))
            if (auto n = number(trimBlanks(piece))) numbers.push_back(*n);
        if (numbers.size() != 4) continue;
        out.push_back({Rect{numbers[0], numbers[1], numbers[2] - numbers[0], numbers[3] - numbers[1]}, fs::path(path)});
    }
    return out;
}

}  // namespace tolvane
