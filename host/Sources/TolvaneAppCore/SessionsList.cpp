/*
 * Turns session reports into the window's texts: a summary line, a start time and a laptop's
 * label, plus the test for a warning. Times pass through local and shortTime, so days and hours
 * follow the computer's time zone.
 */
#include "TolvaneAppCore/SessionsList.h"

#include "HostCore/System/SessionAlerts.h"

#include <ctime>

namespace tolvane::sessions {

std::string subtitle(bool loaded, const std::vector<SessionReport>& rows) {
    if (!loaded || rows.empty()) return "How each connection from a laptop went.";
    double total = 0;
    for (const auto& r : rows) total += r.length();
    const std::string count = rows.size() == 1 ? std::string("1 session") : std::to_string(rows.size()) + " sessions";
    return count + ", " + SessionReport::lengthText(total) + " in all.";
}

namespace {

std::tm local(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return tm;
}

std::string shortTime(const std::tm& tm) {
    // A 12-hour clock has no hour 0: hours 0 and 12 both show 12, and 13 shows 1.
    const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d %s", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
    return text;
}

// The year is compared too, as tm_yday starts again each January.
bool sameDay(const std::tm& a, const std::tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; }

}  // namespace

std::string whenText(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now) {
    const std::tm s = local(start);
    // Calendar days count, not elapsed hours: a session from 11:50 PM seen at 12:10 AM is already
    // "Yesterday".
    if (sameDay(s, local(now))) return "Today, " + shortTime(s);
    if (sameDay(s, local(now - std::chrono::hours(24)))) return "Yesterday, " + shortTime(s);
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::string(months[s.tm_mon]) + " " + std::to_string(s.tm_mday) + ", " + shortTime(s);
}

bool hiccupsWarn(const SessionReport& report) { return report.requestsPerMinute() >= 1; }

std::string laptopText(const SessionReport& report) {
    // A name of nothing but white space would show as a blank label, so it gives way to the
    // address.
    if (!report.clientName || report.clientName->find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return report.client;
    return SessionAlerts::displayName(report.clientName);
}

}  // namespace tolvane::sessions
