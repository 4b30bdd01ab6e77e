#include "common/Log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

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

bool needsEscaping(std::string_view message) {
    for (unsigned char c : message) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

void write(const char* level, std::string_view category, std::string_view message) {
    std::lock_guard lock(logLock());
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));

    std::string body;
    body.reserve(category.size() + message.size() + 16);
    body += level;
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
    for (auto* c : captures()) {
        std::lock_guard cl(c->mutex);
        c->lines.push_back(body);
    }
}

}  // namespace

void Log::info(std::string_view category, std::string_view message) { write("info", category, message); }
void Log::warn(std::string_view category, std::string_view message) { write("WARN", category, message); }
void Log::error(std::string_view category, std::string_view message) { write("ERROR", category, message); }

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

void Log::rotate(const std::filesystem::path& file, std::uintmax_t maxBytes) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return;
    if (static_cast<std::uintmax_t>(st.st_size) <= maxBytes) return;
    const std::string rotated = file.string() + ".1";
    std::remove(rotated.c_str());
    std::rename(file.c_str(), rotated.c_str());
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
