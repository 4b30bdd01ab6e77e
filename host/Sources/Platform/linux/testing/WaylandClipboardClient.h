#pragma once
// A Wayland program that copies and pastes, for tests of clipboards on a
// compositor without a data-control protocol (Mutter): a full-screen
// WaylandPainter window with a wl_data_device. A program may take the
// selection and is shown it only while it has the keyboard's focus, so the
// test gives it the focus first (a click on the window). Events are read on a
// thread of its own, so it serves its copy while the test waits on a paste.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"

namespace tolvane::platform::testing {

class WaylandClipboardClient {
public:
    // How the program answers a paste of its copy.
    enum class Serving {
        answer,     // writes the data and closes the pipe
        never,      // keeps the pipe open and writes nothing
        halfThenStall,  // writes half the data and keeps the pipe open
    };

    static std::unique_ptr<WaylandClipboardClient> open(const std::string& display, std::string& why);
    ~WaylandClipboardClient();
    WaylandClipboardClient(const WaylandClipboardClient&) = delete;
    WaylandClipboardClient& operator=(const WaylandClipboardClient&) = delete;

    bool keyboardFocus() const;
    // The serial of the latest keyboard event: a copy takes the selection
    // with it, and the compositor takes a new selection only with a newer
    // serial than the last one's (the test presses a key between copies).
    std::uint32_t inputSerial() const;
    // Takes the selection, offering `data` by MIME type; false without the
    // keyboard's focus.
    bool copy(std::map<std::string, common::Bytes> data, Serving serving = Serving::answer);
    // The MIME types of the selection the compositor shows this program now.
    std::vector<std::string> offered() const;
    // The selection's body as `mimeType`; nothing when there is no selection
    // or it does not end within `limit`.
    std::optional<common::Bytes> paste(const std::string& mimeType,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Impl;

private:
    WaylandClipboardClient() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform::testing
