#pragma once
// Pasteboard on GNOME (Wayland) through the clipboard of the shared Mutter
// remote-desktop session (MutterRemoteDesktop): Mutter tells the session who owns the clipboard and which
// MIME types it offers (SelectionOwnerChanged), hands over another program's
// data through a pipe (SelectionRead), and asks for this process's data when
// a program pastes it (SelectionTransfer, answered through the pipe of
// SelectionWrite and closed with SelectionWriteDone). The type names and
// bodies are those of ClipboardFormats (text, PNG and TIFF images, file lists,
// the concealed marker).
//
// One thread keeps the clipboard's state; every call reaches it through a
// queue and waits for its answer, and the session's signals reach it as
// events it takes from the session. The change count moves whenever another program
// takes the clipboard and when clearContents() takes it for this process.
//
// Reading: every read is bounded: an owner that sends nothing for `timeout`,
// more than `maxBytes`, or longer than `deadline` in all gives nothing,
// logged once, and nothing more of that copy is read (one stalled read per
// copy); the next copy reads as usual. What was read is kept for the copy.
// A Mutter that dies mid-read gives nothing (its pipe ends early, and it no
// longer answers).
//
// Owning: after clearContents() and writeItem(), every type of the items is
// offered under its MIME types; a promised type asks the item's provider on a
// worker thread, and the data is written on a worker too, each write bounded
// by `timeout`.
//
// The clipboard is Mutter's only while a streaming session holds the shared
// session open: between streaming sessions calls answer nothing (and what
// this process copies is offered when the next session opens). A Mutter
// that is gone (or closes the session): calls answer nothing, logged once
// (category "clipboard"); the change count moves when a session comes back.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Pasteboard.h"

namespace tolvane::platform {

class MutterRemoteDesktop;

class MutterPasteboard final : public Pasteboard {
public:
    struct Options {
        // How long an owner may go without sending, and a reader without reading.
        std::chrono::milliseconds timeout{3000};
        // The most one read may bring: the largest clipboard item (an image).
        std::size_t maxBytes = std::size_t(64) << 20;
        // How long one read may take in all.
        std::chrono::milliseconds deadline{20000};
    };

    MutterPasteboard(std::shared_ptr<MutterRemoteDesktop> remote, Options options);
    ~MutterPasteboard() override;
    MutterPasteboard(const MutterPasteboard&) = delete;
    MutterPasteboard& operator=(const MutterPasteboard&) = delete;

    std::int64_t changeCount() const override;
    std::vector<std::string> types() const override;
    std::vector<std::filesystem::path> fileURLs() const override;
    std::optional<common::Bytes> data(const std::string& type) override;
    std::optional<std::string> string() override;
    std::int64_t clearContents() override;
    common::Status writeItem(Item item) override;
    std::optional<common::Bytes> pngFromImage(common::ByteView image) override;
    std::optional<common::Bytes> tiffFromImage(common::ByteView image) override;

    // Whether a remote-desktop session with the clipboard is open now.
    bool connected() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
