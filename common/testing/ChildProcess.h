#pragma once
// What the test fixtures that run a server program share: reading the first
// line the server writes once it is ready (stopping it: StopProcess.h); and
// a piece of a test run in a forked child.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/Process.h"

namespace common::testing {

// The first line (without its line feed) that `child` writes to its piped
// standard output within `limit`; none when it ends first or stays silent
// (`why` says which).
std::optional<std::string> readFirstLine(Subprocess& child, std::chrono::milliseconds limit, std::string* why);

// Runs `body` in a forked child (of one thread: for what only such a process
// may do, or what must not touch the test's own) and gives its exit status:
// `body`'s answer, or 128 and the signal that ended it.
int inChild(const std::function<int()>& body);

}  // namespace common::testing
