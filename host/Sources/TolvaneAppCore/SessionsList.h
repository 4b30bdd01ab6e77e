#pragma once
// The recent-sessions window's texts, apart from drawing.

#include <chrono>
#include <string>
#include <vector>

#include "HostCore/System/SessionReport.h"

namespace tolvane::sessions {

// The last 30 sessions of the log.
constexpr std::size_t shown = 30;

// "How each connection from a laptop went." before loading or without rows;
// else "1 session" or "<n> sessions", ", ", the total length and " in all.".
std::string subtitle(bool loaded, const std::vector<SessionReport>& rows);
// "Today, 4:07 PM", "Yesterday, 9:15 AM", else "Mar 3, 4:07 PM", in local time.
std::string whenText(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now);
// At least one request for a fresh picture per minute: drawn as a warning.
bool hiccupsWarn(const SessionReport& report);
// The laptop: its name as the notices show it (on one line, cut past 60
// characters), else, for a laptop without one or a report from before names
// were kept, its address.
std::string laptopText(const SessionReport& report);

}  // namespace tolvane::sessions
