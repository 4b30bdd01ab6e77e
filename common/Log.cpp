#include "common/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "common/Bytes.h"
#include "common/Files.h"
#include "common/Strings.h"

namespace common {

struct Log::Capture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

std::mutex& logLock() {
    static auto* m = new std::mutex;
    return *m;
}

std::vector<Log::Capture::State*>& captures() {
    static auto* v = new std::vector<Log::Capture::State*>;
    return *v;
}

// The file standard output goes to, kept below its size (under the log lock).
struct Kept {
    Log::File file;
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<Kept>& kept() {
    static auto* k = new std::optional<Kept>;
    return *k;
}

// Opens `file` for appending without following a link at its path, with its
// mode; -1 and errno when it cannot.
int openForAppend(const Log::File& file) {
    const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(file.mode));
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != file.mode) ::fchmod(fd, static_cast<mode_t>(file.mode));
    return fd;
}

// Points standard output and error at `fd` and remembers the file. Under the
// log lock.
void adopt(int fd, const Log::File& file) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    kept() = Kept{file, st.st_dev, st.st_ino};
}

// After a line: a file past its limit is rotated and a fresh one taken.
// Under the log lock.
void keepBelowLimit() {
    auto& k = kept();
    if (!k) return;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return;
    // Standard output was pointed elsewhere meanwhile: not ours to rotate.
    if (st.st_dev != k->device || st.st_ino != k->inode) {
        k.reset();
        return;
    }
    if (static_cast<std::uintmax_t>(st.st_size) <= k->file.maxBytes) return;
    Log::rotate(k->file.path, k->file.maxBytes, k->file.keep);
    const int fd = openForAppend(k->file);
    // Nothing to move to: go on in the rotated file rather than lose lines.
    if (fd < 0) return;
    adopt(fd, k->file);
}

bool needsEscaping(std::string_view message) {
    for (unsigned char c : message) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

const char* logLevelWord(Log::Level level) {
    switch (level) {
        case Log::Level::info: return "info";
        case Log::Level::warn: return "WARN";
        case Log::Level::error: return "ERROR";
    }
    return "info";
}

// The log's own lines (about the shares); they spend no share.
constexpr std::string_view kLogCategory = "log";

// Writes one line and keeps the file below its limit; the line as written,
// with the date before it ("2024-05-01 12:00:00.000 info [main] ..."), goes
// to `dated` when given. Under the log lock.
void emitLine(Log::Level level, std::string_view category, std::string_view message, std::string* dated = nullptr) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    if (dated) {
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        *dated = date;
        *dated += stamp;
        *dated += ' ';
    }

    std::string body;
    body.reserve(category.size() + message.size() + 16);
    body += logLevelWord(level);
    body += " [";
    body += category;
    body += "] ";
    if (needsEscaping(message)) {
        body += Log::escaped(message);
    } else {
        body += message;
    }
    std::fprintf(stdout, "%s %s\n", stamp, body.c_str());
    std::fflush(stdout);
    keepBelowLimit();
    if (dated) *dated += body;
    for (auto* c : captures()) {
        std::lock_guard cl(c->mutex);
        c->lines.push_back(body);
    }
}

std::string logAmountText(std::uintmax_t bytes) {
    char text[32];
    if (bytes < 10 * 1024) {
        std::snprintf(text, sizeof text, "%ju bytes", bytes);
    } else if (bytes < 10 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%ju KB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

std::string logPeriodText(Duration period) {
    using namespace std::chrono;
    if (period % hours(1) == Duration::zero()) {
        const auto n = duration_cast<hours>(period).count();
        return n == 1 ? "an hour" : "every " + std::to_string(n) + " hours";
    }
    if (period % minutes(1) == Duration::zero()) return "every " + std::to_string(duration_cast<minutes>(period).count()) + " min";
    return "every " + std::to_string(std::max<long long>(duration_cast<seconds>(period).count(), 1)) + " s";
}

// The sources' shares of the log file that standard output goes to (under
// the log lock). A share is a bucket of bytes that fills at its rate up to
// its size; a line takes its length from it, and a source whose bucket
// cannot pay for a line is left out until the bucket is half full again.
struct LogShares {
    struct Share {
        double bytes = 0;  // what the source may still write
        SteadyTime filled{};
        bool leftOut = false;
        std::uint64_t linesLeftOut = 0;
        std::uintmax_t bytesLeftOut = 0;
    };
    // Sources remembered; a flood of made-up categories shares one more.
    static constexpr std::size_t maxSources = 256;

    std::uintmax_t size = 0;  // 0: no shares kept
    Duration refill{};
    const Clock* clock = nullptr;
    std::map<std::string, Share, std::less<>> sources;
    std::size_t leftOut = 0;  // sources being left out now

    void fill(Share& share, SteadyTime now) const {
        const double rate = static_cast<double>(size) / std::chrono::duration<double>(refill).count();
        const double elapsed = std::chrono::duration<double>(now - share.filled).count();
        share.bytes = std::min(static_cast<double>(size), share.bytes + std::max(elapsed, 0.0) * rate);
        share.filled = now;
    }

    Share& of(std::string_view name, SteadyTime now) {
        auto it = sources.find(name);
        if (it == sources.end()) {
            const std::string key = sources.size() < maxSources ? std::string(name) : std::string("other sources");
            it = sources.find(key);
            if (it == sources.end()) {
                it = sources.emplace(key, Share{static_cast<double>(size), now}).first;
            }
        }
        return it->second;
    }

    // Says how much of each source that has half its share back was left out.
    void tellWhatWasLeftOut(SteadyTime now) {
        if (leftOut == 0) return;
        for (auto& [name, share] : sources) {
            if (!share.leftOut) continue;
            fill(share, now);
            if (share.bytes * 2 < static_cast<double>(size)) continue;
            share.leftOut = false;
            --leftOut;
            emitLine(Log::Level::warn, kLogCategory,
                     name + ": left out " + std::to_string(share.linesLeftOut) + " lines (" +
                         logAmountText(share.bytesLeftOut) + "), more than its share of the log");
            share.linesLeftOut = 0;
            share.bytesLeftOut = 0;
        }
    }

    // Whether a line of `bytes` from `name` is written; counts it when not.
    bool admit(std::string_view name, std::size_t bytes) {
        const SteadyTime now = clock->now();
        tellWhatWasLeftOut(now);
        Share& share = of(name, now);
        fill(share, now);
        if (!share.leftOut && share.bytes >= static_cast<double>(bytes)) {
            share.bytes -= static_cast<double>(bytes);
            return true;
        }
        if (!share.leftOut) {
            share.leftOut = true;
            ++leftOut;
            emitLine(Log::Level::warn, kLogCategory,
                     std::string(name) + ": more than its share of the log (" + logAmountText(size) + " " +
                         logPeriodText(refill) + "); its lines are left out and counted");
        }
        ++share.linesLeftOut;
        share.bytesLeftOut += bytes;
        return false;
    }
};

LogShares& logShares() {
    static auto* s = new LogShares;
    return *s;
}

// Each source's latest lines (Log::File::floorBytes of the last floorAge),
// kept in memory and in the floor's file beside the log (under the log
// lock). Every admitted line is appended to the file; once the file has
// grown by the log's limit (or by twice the floors, when they hold more),
// it is written anew with only them.
struct LogFloor {
    struct Line {
        SteadyTime at;
        std::string text;  // dated, and the source's name after a tab when it named one
    };
    struct Lines {
        std::deque<Line> lines;
        std::size_t bytes = 0;
    };

    std::filesystem::path path;
    unsigned mode = 0600;
    std::uintmax_t perSource = 0;  // 0: no floor kept
    std::uintmax_t total = 0;      // over all sources
    Duration age{};
    const Clock* clock = nullptr;
    std::map<std::string, Lines, std::less<>> sources;
    std::uintmax_t held = 0;      // bytes of every source's lines
    std::uintmax_t appended = 0;  // to the file since it was last written anew
    int fd = -1;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void drop(Lines& lines) {
        held -= lines.lines.front().text.size() + 1;
        lines.bytes -= lines.lines.front().text.size() + 1;
        lines.lines.pop_front();
    }

    void prune(Lines& lines, SteadyTime now) {
        while (!lines.lines.empty() && (lines.bytes > perSource || now - lines.lines.front().at > age)) drop(lines);
    }

    // Keeps the line of `source`; the caller writes it to the file.
    void keep(std::string_view source, SteadyTime at, std::string text) {
        auto it = sources.find(source);
        if (it == sources.end()) {
            if (sources.size() >= LogShares::maxSources) return;
            it = sources.emplace(std::string(source), Lines{}).first;
        }
        it->second.bytes += text.size() + 1;
        held += text.size() + 1;
        it->second.lines.push_back({at, std::move(text)});
        prune(it->second, at);
        // Over all sources, the one holding the most gives up its oldest.
        while (held > total) {
            auto most = std::max_element(sources.begin(), sources.end(),
                                         [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
            if (most->second.lines.empty()) break;
            drop(most->second);
        }
    }

    // The floor's lines in the order they were written.
    std::string text(SteadyTime now) {
        std::vector<const Line*> all;
        for (auto& [name, lines] : sources) {
            prune(lines, now);
            for (const auto& line : lines.lines) all.push_back(&line);
        }
        std::stable_sort(all.begin(), all.end(), [](const Line* a, const Line* b) { return a->at < b->at; });
        std::string out;
        out.reserve(held);
        for (const Line* line : all) {
            out += line->text;
            out += '\n';
        }
        return out;
    }

    // Appends a written line of `source` (its name after a tab unless it
    // is a category's); writes the file anew once it holds twice the floor.
    void add(std::string_view source, std::string_view category, std::string dated) {
        if (perSource == 0) return;
        if (source != "[" + std::string(category) + "]") {
            dated += '\t';
            for (const char c : source) dated += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
        const SteadyTime now = clock->now();
        keep(source, now, dated);
        if (fd < 0) return;
        dated += '\n';
        if (::write(fd, dated.data(), dated.size()) == static_cast<ssize_t>(dated.size())) appended += dated.size();
        if (appended > std::max(total, 2 * held)) rewrite(now);
    }

    void rewrite(SteadyTime now) {
        const std::string all = text(now);
        if (!writeFileAtomically(path, view(all), mode)) return;
        close();
        open();
        appended = all.size();
    }

    void open() {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) close();
    }

    // What the file kept from before, its lines older than `age` left out.
    void readBack() {
        const auto text = readTextFile(path, 4 * total + 4096);
        if (!text) return;
        const SteadyTime now = clock->now();
        const auto wallNow = std::chrono::system_clock::now();
        for (const auto line : splitLines(*text)) {
            // "2024-05-01 12:00:00.000 info [category] message[\tsource]"
            std::tm tm{};
            int ms = 0;
            if (line.size() < 24 ||
                std::sscanf(std::string(line.substr(0, 23)).c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &tm.tm_year,
                            &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
                continue;
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            tm.tm_isdst = -1;
            const std::time_t secs = std::mktime(&tm);
            if (secs == static_cast<std::time_t>(-1)) continue;
            const auto written = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
            const auto ago = std::max(Duration(wallNow - written), Duration::zero());
            if (ago > age) continue;
            std::string source;
            if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
                source = std::string(line.substr(tab + 1));
            } else {
                const auto open = line.find(" [", 23);
                const auto close = open == std::string_view::npos ? open : line.find("] ", open);
                if (close == std::string_view::npos) continue;
                source = std::string(line.substr(open + 1, close - open));
            }
            keep(source, now - ago, std::string(line));
        }
    }
};

LogFloor& logFloor() {
    static auto* f = new LogFloor;
    return *f;
}

void writeLine(Log::Level level, std::string_view category, std::string_view message, std::string_view source) {
    std::string cut;
    if (message.size() > Log::maxMessageBytes) {
        cut = Log::clipped(message, Log::maxMessageBytes);
        message = cut;
    }
    std::lock_guard lock(logLock());
    auto& s = logShares();
    if (s.size == 0 || category == kLogCategory) {
        emitLine(level, category, message);
        return;
    }
    const std::string name = source.empty() ? "[" + std::string(category) + "]" : std::string(source);
    // The time of day, the level and the brackets besides.
    if (!s.admit(name, message.size() + category.size() + 22)) return;
    std::string dated;
    emitLine(level, category, message, &dated);
    logFloor().add(name, category, std::move(dated));
}

}  // namespace

void Log::info(std::string_view category, std::string_view message) { writeLine(Level::info, category, message, {}); }
void Log::warn(std::string_view category, std::string_view message) { writeLine(Level::warn, category, message, {}); }
void Log::error(std::string_view category, std::string_view message) { writeLine(Level::error, category, message, {}); }

void Log::passOn(std::string_view from, std::string_view line) {
    std::string out = "[" + std::string(from) + "] " + escaped(line.size() > maxMessageBytes ? clipped(line, maxMessageBytes)
                                                                                           : std::string(line));
    out.push_back('\n');
    std::lock_guard lock(logLock());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    keepBelowLimit();
}

void Log::write(Level level, std::string_view category, std::string_view message, std::string_view source) {
    writeLine(level, category, message, source);
}

std::string Log::clipped(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t cut = max;
    // Not inside a UTF-8 sequence: back to the start of its character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
}

Status Log::warned(std::string_view category, Status status) {
    warn(category, status.text());
    return status;
}

std::string Log::escaped(std::string_view message) {
    if (!needsEscaping(message)) return std::string(message);
    std::string out;
    out.reserve(message.size() + 8);
    for (unsigned char c : message) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

void Log::rotate(const std::filesystem::path& file, std::uintmax_t maxBytes, int keep) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return;
    if (static_cast<std::uintmax_t>(st.st_size) <= maxBytes) return;
    const auto copy = [&](int n) { return file.string() + "." + std::to_string(n); };
    keep = std::max(keep, 1);
    std::remove(copy(keep).c_str());
    for (int n = keep - 1; n >= 1; --n) std::rename(copy(n).c_str(), copy(n + 1).c_str());
    std::rename(file.c_str(), copy(1).c_str());
}

std::optional<std::string> Log::sendOutputTo(const File& file) {
    std::lock_guard lock(logLock());
    rotate(file.path, file.maxBytes, file.keep);
    const int fd = openForAppend(file);
    if (fd < 0) return std::string(std::strerror(errno));
    adopt(fd, file);
    auto& s = logShares();
    s.size = file.sourceBytes != 0 ? file.sourceBytes : std::max<std::uintmax_t>(file.maxBytes / 8, 1);
    s.refill = file.sourceRefill > Duration::zero() ? file.sourceRefill : std::chrono::hours(1);
    s.clock = file.clock ? file.clock : &systemClock();
    s.sources.clear();
    s.leftOut = 0;
    auto& floor = logFloor();
    floor.close();
    floor = LogFloor{};
    floor.path = floorFile(file.path);
    floor.mode = file.mode;
    floor.perSource = file.floorBytes != 0 ? file.floorBytes : std::max<std::uintmax_t>(file.maxBytes / 64, 1);
    floor.total = std::max(file.maxBytes, floor.perSource);
    floor.age = file.floorAge;
    floor.clock = s.clock;
    floor.readBack();
    floor.rewrite(floor.clock->now());
    // Whatever else writes to standard output reaches the file line by line,
    // in order with standard error. The stream has been written to before
    // (fully buffered, on a pipe or a file): given no buffer, glibc only marks
    // it line-buffered and keeps the put area it had, so the newline that
    // puts adds (and gcc makes puts of a printf of one line) stays in the
    // buffer and the line reaches the file after later standard-error lines.
    // A buffer of its own makes glibc set the put area up anew. The stream
    // was flushed just before, so nothing is lost (glibc allows this then).
    static char lineBuffer[BUFSIZ];
    std::setvbuf(stdout, lineBuffer, _IOLBF, sizeof lineBuffer);
    return std::nullopt;
}

void Log::stopRotating() {
    std::lock_guard lock(logLock());
    kept().reset();
    logShares() = LogShares{};
    logFloor().close();
    logFloor() = LogFloor{};
}

std::filesystem::path Log::floorFile(const std::filesystem::path& file) {
    return file.string() + ".recent";
}

Log::Capture::Capture() : state_(new State) {
    std::lock_guard lock(logLock());
    captures().push_back(state_);
}

Log::Capture::~Capture() {
    {
        std::lock_guard lock(logLock());
        std::erase(captures(), state_);
    }
    delete state_;
}

std::vector<std::string> Log::Capture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool Log::Capture::contains(std::string_view line) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& l : state_->lines) {
        if (l == line) return true;
    }
    return false;
}

std::size_t Log::Capture::count(std::string_view fragment) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& l : state_->lines) {
        if (l.find(fragment) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace common
