#pragma once
// Carries the microphone core's log lines into the host log, under the
// category "mic" as "<core category>: <message>". Debug lines are dropped;
// errors and faults are written as errors, everything else as info.

#include "ReceiverCore/Support/LogSink.h"

namespace tolvane {

class HostLogSink final : public vxl::LogSink {
public:
    void write(std::string_view category, vxl::LogLevel level, std::string_view message) override;
};

}  // namespace tolvane
