#pragma once
// A program that copies, for tests of the Wayland clipboard: it takes the
// selection through data-control offering `types`, and answers each read
// as it was told: with `body` and the end, never (the reader's pipe stays
// open and silent), or with one byte every 50 ms and no end. Runs on a
// thread of its own until it goes.

#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"

namespace tolvane::platform::testing {

class WaylandClipboardOwner {
public:
    enum class Answer { body, never, drip };

    static std::unique_ptr<WaylandClipboardOwner> open(const std::string& display, std::vector<std::string> types,
                                                       common::Bytes body, Answer answer, std::string& why);
    ~WaylandClipboardOwner();

    // How many reads were asked of it.
    int asked() const;

    struct Impl;

private:
    WaylandClipboardOwner() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform::testing
