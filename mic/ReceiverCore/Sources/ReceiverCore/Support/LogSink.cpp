/*
 * Maps the core's log levels to syslog priorities and implements two sinks: one passes lines to
 * syslog if the process's log mask lets them through, the other stores formatted lines in a vector
 * guarded by a mutex.
 */
#include "ReceiverCore/Support/LogSink.h"

#include <syslog.h>

namespace vxl {

namespace {

int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::defaultLevel: return LOG_NOTICE;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

}  // namespace

bool OSLogSink::isEnabled(LogLevel level) {
    // setlogmask(0) reads the mask without changing it.
    return (::setlogmask(0) & LOG_MASK(priorityOf(level))) != 0;
}

void OSLogSink::write(std::string_view category, LogLevel level, std::string_view message) {
    if (!isEnabled(level)) return;
    // A string_view need not end in a null byte, which %s relies on, so both views are copied into
    // strings first.
    const std::string cat(category);
    const std::string msg(message);
    ::syslog(LOG_USER | priorityOf(level), "%.*s [%s] %s", static_cast<int>(subsystem.size()), subsystem.data(),
             cat.c_str(), msg.c_str());
}

void CapturingLogSink::write(std::string_view category, LogLevel, std::string_view message) {
    std::string line;
    line.reserve(category.size() + message.size() + 3);
    line.append("[").append(category).append("] ").append(message);
    // The line is built before locking, so the mutex covers just the append.
    std::lock_guard<std::mutex> guard(lock_);
    storage_.push_back(std::move(line));
}

std::vector<std::string> CapturingLogSink::lines() const {
    // Returns a copy made under the lock, so later writes do not disturb the caller's list.
    std::lock_guard<std::mutex> guard(lock_);
    return storage_;
}

}  // namespace vxl
