#pragma once
// Pasteboard over the selection of a wlroots compositor (sway), through its
// data-control protocol (`zwlr_data_control_manager_v1`), which lets a
// program without a window watch and set the clipboard.
//
// One thread ("wayland.clipboard") owns the connection and never waits on
// another program: reads and writes are pipes it polls beside the
// connection, any number at once. Calls queue to it; a read's caller waits
// for that read alone, on its own thread. The formats are those of
// ClipboardFormats.h.
//
// Another program's copy: each selection the compositor announces is a new
// copy (the change count moves) with its MIME types, at most `maxTypes` of
// them (the rest are passed over, logged once). A read is bounded: an owner
// that sends nothing for `timeout`, more than `maxBytes`, or longer than
// `deadline` in all, and it is given up (logged once per copy) and its pipe
// closed. What was read is kept for that copy.
//
// Owning: clearContents() takes the selection with nothing in it,
// writeItem() sets it again with every type of the items; each reader's
// pipe is fed as it drains (large images go in pieces), and a reader that
// takes nothing for `timeout` is given up. A promised type asks the item's
// provider on the global pool. Types without a Linux name stay in this
// process.
//
// A compositor that goes away: logged once, reads under way give nothing,
// the change count moves, and the connection is tried again once a second
// (this process's copy then goes back on the clipboard). Talking to the
// compositor while connecting waits at most `timeout`.

#include <chrono>
#include <memory>
#include <string>

#include "Platform/Pasteboard.h"

namespace tolvane::platform {

class WlrPasteboard final : public Pasteboard {
public:
    struct Options {
        // How long the other end of a transfer may stay silent.
        std::chrono::milliseconds timeout{3000};
        // The most one read may bring: the largest clipboard item (an image).
        std::size_t maxBytes = std::size_t(64) << 20;
        // How long one read may take in all.
        std::chrono::milliseconds deadline{20000};
        // The most MIME types kept of one copy.
        std::size_t maxTypes = 64;
    };

    // `display`: a Wayland socket name or absolute path.
    explicit WlrPasteboard(std::string display) : WlrPasteboard(std::move(display), Options{}) {}
    WlrPasteboard(std::string display, Options options);
    ~WlrPasteboard() override;
    WlrPasteboard(const WlrPasteboard&) = delete;
    WlrPasteboard& operator=(const WlrPasteboard&) = delete;

    std::int64_t changeCount() const override;
    std::vector<std::string> types() const override;
    std::vector<std::filesystem::path> fileURLs() const override;
    std::optional<common::Bytes> data(const std::string& type) override;
    std::optional<std::string> string() override;
    std::int64_t clearContents() override;
    common::Status writeItem(Item item) override;
    std::optional<common::Bytes> pngFromImage(common::ByteView image) override;
    std::optional<common::Bytes> tiffFromImage(common::ByteView image) override;

    // Whether the compositor is connected now and offers data-control.
    bool connected() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
