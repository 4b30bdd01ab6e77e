#pragma once
// Pasteboard over the CLIPBOARD selection of an X display.
//
// The X connection lives on the pasteboard's loop ("x11.clipboard",
// SelectionPasteboard.h). The change count moves whenever another client
// takes CLIPBOARD (XFIXES reports every new owner) and when clearContents()
// takes it for this process.
//
// Reading another client's clipboard: its TARGETS name the types:
// UTF8_STRING, "text/plain;charset=utf-8" or STRING are plain text;
// image/png and image/tiff the images; text/uri-list or
// x-special/gnome-copied-files (GNOME, and the file managers that follow it)
// the files (file: URIs only; other lines are passed over);
// x-kde-passwordManagerHint (set by password managers) the concealed marker. Large answers
// arrive by INCR. An owner that does not answer within the timeout gives
// nothing. Every read is bounded: more than `maxBytes` (announced, set in
// one property or sent by INCR) or longer than `deadline` in all, and it is
// given up, logged once for that copy, and its bytes freed; the owner's
// later writes land on a window that no longer exists. A read waits on the
// loop (the owner's requests are served meanwhile).
//
// Owning: after clearContents() and writeItem(), this process answers
// TARGETS, TIMESTAMP and each format of its items (plain text as UTF8_STRING,
// "text/plain;charset=utf-8", STRING and TEXT; images as image/png and
// image/tiff; file URLs as text/uri-list, x-special/gnome-copied-files and
// x-special/mate-copied-files, which every file manager reads;
// the concealed marker as x-kde-passwordManagerHint "secret"),
// by INCR when the data is larger than a request may carry. A promised type
// asks the item's provider on a worker thread; the requestor waits for it.
// Types without an X name (private markers) stay in this process.
//
// A lost server: calls answer nothing, and the connection is tried again at
// most once a second; the change count moves when it comes back.

#include <string>

#include "Platform/linux/shared/SelectionPasteboard.h"

namespace tolvane::platform {

// Options: `timeout` is how long another client may take to answer one
// request; `maxBytes` and `deadline` bound one whole read, INCR included.
class X11Pasteboard final : public SelectionPasteboard {
public:
    explicit X11Pasteboard(std::string display) : X11Pasteboard(std::move(display), Options{}) {}
    X11Pasteboard(std::string display, Options options);
};

}  // namespace tolvane::platform
