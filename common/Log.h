#pragma once
// The host's log: one line per message on standard output, under one
// process-wide lock, flushed at once:
//   HH:mm:ss.SSS LEVEL [category] message
// Control characters in the message are escaped so a line stays one line.
// (The host's hex conversions are common::hex and common::fromHex.)

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.h"
#include "common/Status.h"

namespace common {

class Log {
public:
    enum class Level { info, warn, error };

    static void info(std::string_view category, std::string_view message);
    static void warn(std::string_view category, std::string_view message);
    static void error(std::string_view category, std::string_view message);
    // A line whose share of the log (File::sourceBytes) is that of `source`
    // rather than of its category: lines a stranger can cause name a source
    // of their own, so that a flood of them never spends the share of the
    // lines that tell what the host did.
    static void write(Level level, std::string_view category, std::string_view message, std::string_view source);
    // A line another process of this program wrote (the login screen's
    // engine, through a pipe), passed on under "[<from>] " with its control
    // bytes escaped as a message's are (so it can neither end early nor pass
    // for a line of this process's own) and cut as a message is: to standard
    // output, the file kept below its limit as after a line of this
    // process's own.
    static void passOn(std::string_view from, std::string_view line);
    // Logs a failure as a warning where it is understood and hands it on:
    //     return Log::warned("display", common::Status::failed("..."));
    static Status warned(std::string_view category, Status status);

    // Renames `file` to "<file>.1" (replacing an older one) when it is larger
    // than `maxBytes`. Never fails. With `keep` > 1 the older copies move up
    // first ("<file>.1" to "<file>.2" ... up to "<file>.<keep>", the oldest
    // dropped).
    static void rotate(const std::filesystem::path& file, std::uintmax_t maxBytes, int keep = 1);

    // A message longer than this is cut (see clipped()), so that no line
    // can be made as long as someone else's input.
    static constexpr std::size_t maxMessageBytes = 8192;

    // Where standard output and error go, and how big that file may grow.
    struct File {
        std::filesystem::path path;
        std::uintmax_t maxBytes = 4 * 1024 * 1024;
        // Older copies kept beside it ("<path>.1" ... "<path>.<keep>").
        int keep = 3;
        // The file's permissions, set when it is opened (also on a file that
        // was there before, when it is ours).
        unsigned mode = 0600;
        // Each source (a line's category, or the source write() names) may
        // write `sourceBytes` of lines at once and as many again every
        // `sourceRefill`; past that its lines are left out and counted, so a
        // flood of one source cannot rotate the rest of the history away.
        // One line says when a source starts to be left out; one line, once
        // it has half its share back, how many lines and bytes were left
        // out. 0: maxBytes / 8.
        std::uintmax_t sourceBytes = 0;
        Duration sourceRefill = std::chrono::hours(1);
        // Each source's latest lines of the last `floorAge`, up to
        // `floorBytes` of them, are also kept in "<path>.recent" (each line
        // with its date; a line of a source that names itself ends in a tab
        // and the source's name), which rotation never takes: however much
        // other sources write, a source's recent history stays. The file
        // is rewritten with only those lines whenever maxBytes were added
        // to it (twice the lines it keeps, when that is more); at most
        // maxBytes of lines are kept over all sources (the sources with the
        // most lose their oldest first).
        // 0: maxBytes / 64.
        std::uintmax_t floorBytes = 0;
        Duration floorAge = std::chrono::hours(24);
        // The clock of the shares and the floor's age; none: the system's.
        const Clock* clock = nullptr;
    };
    // The floor's file beside a log file.
    static std::filesystem::path floorFile(const std::filesystem::path& file);
    // Points standard output and error at `file.path` (appending; rotated
    // first when it is too big) and keeps it below `file.maxBytes` while the
    // process runs: after a line that finds the file past the limit (whoever
    // wrote to it), the file is rotated and the streams go on in a fresh one.
    // The floor's file is read back (its lines older than floorAge left
    // out) and written on.
    // A symbolic link at the path is not followed. An error text when the
    // file could not be opened; the streams then stay where they were.
    static std::optional<std::string> sendOutputTo(const File& file);
    // Stops keeping the file (the streams stay where they are). For tests.
    static void stopRotating();

    // The message as it is written: tab, CR and LF as \t \r \n, every other
    // byte below 0x20 and 0x7F as \xNN; everything else unchanged.
    static std::string escaped(std::string_view message);

    // Text someone else chose (a request path, a name, a header), as a line
    // shows it: whole up to `max` bytes; longer, its first bytes (cut at a
    // character boundary), an ellipsis and its length ("/AAAA… (15000
    // bytes)").
    static std::string clipped(std::string_view text, std::size_t max);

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
