#pragma once
// What the file server may use of a client's running session, and one item
// of the host's clipboard offered to the laptop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Geometry.h"
#include "common/Bytes.h"

namespace tolvane {

struct FileSession {
    // The screen is locked.
    bool isLocked = false;
    // Moves the pointer to (x, y) of a reference frame of the given size and
    // answers the point in global display coordinates, when there is one.
    std::function<std::optional<platform::Point>(int x, int y, int refWidth, int refHeight)> movePointer;
};

struct ClipFile {
    std::int64_t size = 0;
    // Up to `count` bytes at `offset`; nothing on failure.
    std::function<std::optional<common::Bytes>(std::int64_t offset, int count)> read;
    std::string contentType;
};

}  // namespace tolvane
