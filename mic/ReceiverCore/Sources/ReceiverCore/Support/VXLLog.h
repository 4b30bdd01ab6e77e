#pragma once
// A logger for one category of the microphone core, writing through a sink.
// Immutable once made; used on its owner's thread.

#include <memory>
#include <string>
#include <string_view>

#include "ReceiverCore/Support/LogSink.h"

namespace vxl {

class VXLLog {
public:
    VXLLog(std::string category, std::shared_ptr<LogSink> sink)
        : sink_(std::move(sink)), category_(std::move(category)) {}

    void info(std::string_view message) const { sink_->write(category_, LogLevel::info, message); }
    void error(std::string_view message) const { sink_->write(category_, LogLevel::error, message); }
    void debug(std::string_view message) const { sink_->write(category_, LogLevel::debug, message); }

    const std::string& category() const { return category_; }
    const std::shared_ptr<LogSink>& sink() const { return sink_; }

private:
    std::shared_ptr<LogSink> sink_;
    std::string category_;
};

}  // namespace vxl
