/*
 * Limits how many log lines each address group may cause and keeps count of the rest. A line
 * passes through write(), which has admit() decide under the lock and then logs after the lock is
 * released. Counts of withheld lines come out in two ways: attached to the group's own next
 * admitted line, or in a summary of other groups whose interval has ended.
 */
#include "HostCore/Core/AddressLog.h"

#include <utility>

#include "HostCore/Core/ListenSocket.h"
#include "common/Log.h"

namespace tolvane {

namespace {

// The shared entry of the groups that do not fit.
const std::string kOtherGroups = "other addresses";

}  // namespace

// source_ is built from category_, not from the parameter, which has been moved from by then;
// category_ must therefore stay declared first.
AddressLog::AddressLog(std::string category, const common::Clock& clock, Limits limits)
    : category_(std::move(category)), source_("[" + category_ + "] from strangers"), clock_(clock), limits_(limits) {}

std::optional<std::string> AddressLog::tellHeld(const std::string& current, common::SteadyTime now) {
    if (now < nextSweep_) return std::nullopt;
    // Moved on even when nothing is found, so the map is walked at most once a second.
    nextSweep_ = now + std::chrono::seconds(1);
    std::uint64_t lines = 0;
    std::size_t groups = 0;
    const std::string* most = nullptr;
    std::uint64_t mostLines = 0;
    for (auto& [name, group] : groups_) {
        // The current group is left out because admit() hands over its count itself.
        if (group.held == 0 || name == current || now - group.windowStart < limits_.interval) continue;
        lines += group.held;
        ++groups;
        if (group.held > mostLines) {
            most = &name;
            mostLines = group.held;
        }
        // Cleared so that the count is told once. If one group held 3 lines and another 7, the
        // summary says 10 lines from 2 groups, the most from the second (7).
        group.held = 0;
    }
    if (groups == 0) return std::nullopt;
    if (groups == 1) return "not logged: " + std::to_string(lines) + " more lines from " + *most;
    return "not logged: " + std::to_string(lines) + " more lines from " + std::to_string(groups) +
           " address groups, the most from " + *most + " (" + std::to_string(mostLines) + ")";
}

bool AddressLog::admit(const std::string& name, std::uint64_t& more, std::optional<std::string>& held) {
    std::lock_guard lock(lock_);
    const auto now = clock_.now();
    held = tellHeld(name, now);
    const auto ended = [&](common::SteadyTime start) { return now - start >= limits_.interval; };
    auto it = groups_.find(name);
    if (it == groups_.end()) {
        // A full map first drops the groups whose interval has ended. If that frees no place, the
        // new group uses the shared entry, so the map never exceeds maxGroups + 1.
        if (groups_.size() >= limits_.maxGroups) {
            std::erase_if(groups_, [&](const auto& entry) { return ended(entry.second.windowStart); });
        }
        const std::string& key = groups_.size() < limits_.maxGroups ? name : kOtherGroups;
        it = groups_.try_emplace(key, Group{now, 0, 0}).first;
    }
    Group& group = it->second;
    // An interval starts with the first line after the last one ended. held is kept across it, for
    // the next admitted line to tell.
    if (ended(group.windowStart)) {
        group.windowStart = now;
        group.used = 0;
    }
    if (ended(totalStart_)) {
        totalStart_ = now;
        totalUsed_ = 0;
    }
    // A group's first line of an interval does not wait for the others'.
    const bool first = group.used == 0;
    if (group.used >= limits_.perGroup || (!first && totalUsed_ >= limits_.total)) {
        ++group.held;
        return false;
    }
    ++group.used;
    // With the default limits a group's ten lines cost the shared allowance nine, so eleven busy
    // groups use 99 of 100.
    if (!first) ++totalUsed_;
    more = std::exchange(group.held, 0);
    return true;
}

std::string AddressLog::decorated(const std::string& group, const std::string& line, std::uint64_t more) const {
    if (more == 0) return line;
    return line + " (and " + std::to_string(more) + " more from " + group + " not logged)";
}

void AddressLog::info(const std::string& address, const std::string& line) {
    write(Log::Level::info, address, line);
}

void AddressLog::warn(const std::string& address, const std::string& line) {
    write(Log::Level::warn, address, line);
}

void AddressLog::write(Log::Level level, const std::string& address, const std::string& line) {
    const std::string group = admissionGroup(address);
    std::uint64_t more = 0;
    std::optional<std::string> held;
    const bool admitted = admit(group, more, held);
    // The summary is logged even when the line itself is held back.
    if (held) Log::write(Log::Level::info, category_, *held, source_);
    if (admitted) Log::write(level, category_, decorated(group, line, more), source_);
}

// Drops back to 0 once the count has been told.
std::uint64_t AddressLog::held(const std::string& address) const {
    std::lock_guard lock(lock_);
    const auto it = groups_.find(admissionGroup(address));
    return it == groups_.end() ? 0 : it->second.held;
}

}  // namespace tolvane
