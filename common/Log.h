#pragma once
// The host's log: one line per message on standard output, under one
// process-wide lock, flushed at once:
//   HH:mm:ss.SSS LEVEL [category] message
// Control characters in the message are escaped so a line stays one line.
// (The host's hex conversions are common::hex and common::fromHex.)

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Status.h"

namespace common {

class Log {
public:
    static void info(std::string_view category, std::string_view message);
    static void warn(std::string_view category, std::string_view message);
    static void error(std::string_view category, std::string_view message);
    // Logs a failure as a warning where it is understood and hands it on:
    //     return Log::warned("display", common::Status::failed("..."));
    static Status warned(std::string_view category, Status status);

    // Renames `file` to "<file>.1" (replacing an older one) when it is larger
    // than `maxBytes`. Never fails.
    static void rotate(const std::filesystem::path& file, std::uintmax_t maxBytes);

    // The message as it is written: tab, CR and LF as \t \r \n, every other
    // byte below 0x20 and 0x7F as \xNN; everything else unchanged.
    static std::string escaped(std::string_view message);

    // Collects the lines written while it lives (they still go to standard
    // output). For tests that check what was logged.
    class Capture {
    public:
        Capture();
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
        // Every line, without the time of day: "LEVEL [category] message".
        std::vector<std::string> lines() const;
        // True when some line equals `line` (without the time of day).
        bool contains(std::string_view line) const;
        // Number of lines that contain `fragment`.
        std::size_t count(std::string_view fragment) const;

        struct State;

    private:
        State* state_;
    };
};

}  // namespace common

// The host's code and its platform layer write `Log::info(...)`.
namespace tolvane {
using common::Log;
}  // namespace tolvane
