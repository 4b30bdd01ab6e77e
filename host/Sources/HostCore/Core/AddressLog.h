#pragma once
// Lines about what an address did -- a stranger's request, a refused step --
// that a flood could repeat without end. Each address group (admissionGroup:
// an IPv4 address, an IPv6 /64) may log `perGroup` lines per `interval`; past
// its first line of an interval a group also draws on an allowance that all
// groups share (`total`), so that a few groups cannot fill the log, while a
// quiet address still gets its first line through. Lines past the limits
// are counted, and the count is told with the group's next line that is
// logged; the counts of groups that logged nothing more once their interval
// ended are told together in one line with the next line of any group (at
// most one such line a second). At most `maxGroups` groups are remembered;
// groups that do not fit share one entry. Its lines spend the log's share of strangers' lines of
// its category ("[http] from strangers", see Log::File::sourceBytes), not
// that of the category's own lines. Thread-safe; logs outside its lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/Clock.h"
#include "common/Log.h"

namespace tolvane {

class AddressLog {
public:
    struct Limits {
        int perGroup = 10;
        int total = 100;
        common::Duration interval = std::chrono::seconds(60);
        std::size_t maxGroups = 256;
    };

    AddressLog(std::string category, const common::Clock& clock, Limits limits);
    AddressLog(std::string category, const common::Clock& clock) : AddressLog(std::move(category), clock, Limits{}) {}

    // Logs `line` about `address` now, or counts it for a later line.
    void info(const std::string& address, const std::string& line);
    void warn(const std::string& address, const std::string& line);
    // Lines of the group of `address` not logged so far.
    std::uint64_t held(const std::string& address) const;

private:
    struct Group {
        common::SteadyTime windowStart{};
        int used = 0;
        std::uint64_t held = 0;
    };
    // Whether a line of `group` goes out now; `more`: lines it held before;
    // `held`: the line that tells what other groups held (tellHeld).
    bool admit(const std::string& group, std::uint64_t& more, std::optional<std::string>& held);
    // Under the lock: one line with the counts of the groups other than
    // `current` whose interval ended with lines held, which are cleared.
    std::optional<std::string> tellHeld(const std::string& current, common::SteadyTime now);
    std::string decorated(const std::string& group, const std::string& line, std::uint64_t more) const;
    void write(Log::Level level, const std::string& address, const std::string& line);

    const std::string category_;
    const std::string source_;
    const common::Clock& clock_;
    const Limits limits_;
    mutable std::mutex lock_;
    std::map<std::string, Group> groups_;
    common::SteadyTime totalStart_{};
    int totalUsed_ = 0;
    common::SteadyTime nextSweep_{};
};

}  // namespace tolvane
