#pragma once
// Pasteboard over the selection of a compositor that offers the data-control
// protocol (`zwlr_data_control_manager_v1`: sway and other wlroots
// compositors, KWin), which lets a program without a window watch and set
// the clipboard.
//
// The connection lives on the pasteboard's loop ("wayland.clipboard",
// SelectionPasteboard.h), which never waits on another program: reads and
// writes are pipes it watches beside the connection, any number at once; a
// read's caller waits for that read alone, on its own thread. The formats
// are those of ClipboardFormats.h.
//
// Another program's copy: each selection the compositor announces is a new
// copy (the change count moves) with its MIME types, at most `maxTypes` of
// them (the rest are passed over, logged once). A read is bounded: an owner
// that sends nothing for `timeout`, more than `maxBytes`, or longer than
// `deadline` in all, and it is given up (logged once per copy) and its pipe
// closed; nothing more of that copy is read. What was read is kept for that
// copy.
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

#include <string>

#include "Platform/linux/shared/SelectionPasteboard.h"

namespace tolvane::platform {

class DataControlPasteboard final : public SelectionPasteboard {
public:
    struct Options : SelectionPasteboard::Options {
        // The most MIME types kept of one copy.
        std::size_t maxTypes = 64;
    };

    // `display`: a Wayland socket name or absolute path.
    explicit DataControlPasteboard(std::string display) : DataControlPasteboard(std::move(display), Options{}) {}
    DataControlPasteboard(std::string display, Options options);
};

}  // namespace tolvane::platform
