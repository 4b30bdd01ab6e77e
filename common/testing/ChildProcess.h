#pragma once
// What the test fixtures that run a server program share: reading the first
// line the server writes once it is ready (stopping it: StopProcess.h).

#include <chrono>
#include <optional>
#include <string>

#include "common/Process.h"

namespace common::testing {

// The first line (without its line feed) that `child` writes to its piped
// standard output within `limit`; none when it ends first or stays silent
// (`why` says which).
std::optional<std::string> readFirstLine(Subprocess& child, std::chrono::milliseconds limit, std::string* why);

}  // namespace common::testing
