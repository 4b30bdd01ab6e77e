#pragma once
// Where the microphone core's log lines go. The core writes through a
// LogSink and never knows the destination: the host plugs in a sink onto its
// own log; the core brings one onto the system log and one that keeps lines
// in memory.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vxl {

enum class LogLevel { debug, info, defaultLevel, error, fault };

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view category, LogLevel level, std::string_view message) = 0;
};

// The system log (syslog), under the subsystem "com.ostrevane.sonoquill" and
// the line's category. Levels the system log has masked out cost one check
// and write nothing.
class OSLogSink final : public LogSink {
public:
    static constexpr std::string_view subsystem = "com.ostrevane.sonoquill";

    void write(std::string_view category, LogLevel level, std::string_view message) override;
    // Whether the system log currently takes lines of this level.
    static bool isEnabled(LogLevel level);
};

// Keeps every line, as "[category] message", in the order written. Grows
// without limit (for tests and diagnostics).
class CapturingLogSink final : public LogSink {
public:
    void write(std::string_view category, LogLevel level, std::string_view message) override;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> storage_;
};

}  // namespace vxl
