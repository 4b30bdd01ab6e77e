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
// The clipboard's state lives on the pasteboard's loop ("mutter.clipboard",
// SelectionPasteboard.h); the session's signals reach it as events it takes
// from the session. The change count moves whenever another program
// takes the clipboard and when clearContents() takes it for this process.
//
// Reading: every read is bounded: an owner that sends nothing for `timeout`,
// more than `maxBytes`, or longer than `deadline` in all gives nothing,
// logged once, and nothing more of that copy is read (one stalled read per
// copy); the next copy reads as usual. What was read is kept for the copy.
// A Mutter that dies mid-read gives nothing (its pipe ends early, and the
// bus says it is gone). A Mutter that does not answer a read within two
// seconds (busy, or stopped) is not gone: that copy gives nothing, logged
// once, and the clipboard stays. Mutter reads one body at a time for a
// session and refuses another meanwhile ("Tried to read in parallel"): reads
// go one after another, and a read refused while Mutter still ends an
// earlier one (one given up here, or whose pipe was closed early) is asked
// again within the same two seconds.
//
// Owning: after clearContents() and writeItem(), every type of the items is
// offered under its MIME types; a promised type asks the item's provider on a
// worker thread, and the data is written into Mutter's pipe as it drains, a
// reader silent for `timeout` given up. SetSelection and SelectionWriteDone
// go without waiting for Mutter's answer (a busy Mutter takes them later, in
// order, and holds up nothing; a refusal that comes back is logged once per
// kind in a session, with Mutter's reason). clearContents() waits for Mutter
// neither: another program's copy that Mutter told of before it (until the
// answer to a ping sent then) is history, not news.
//
// The clipboard is Mutter's only while a streaming session holds the shared
// session open: between streaming sessions calls answer nothing (and what
// this process copies is offered when the next session opens). A Mutter
// that is gone (or closes the session): calls answer nothing, logged once
// (category "clipboard"); the change count moves when a session comes back.

#include <memory>

#include "Platform/linux/shared/SelectionPasteboard.h"

namespace tolvane::platform {

class MutterRemoteDesktop;

class MutterPasteboard final : public SelectionPasteboard {
public:
    MutterPasteboard(std::shared_ptr<MutterRemoteDesktop> remote, Options options);
};

}  // namespace tolvane::platform
