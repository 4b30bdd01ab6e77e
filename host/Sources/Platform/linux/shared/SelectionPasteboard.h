#pragma once
// The pasteboard over a desktop's clipboard selection, shared by every
// selection protocol (X11's CLIPBOARD, wlroots' data-control, Mutter's
// remote-desktop clipboard). It holds what does not depend on the protocol:
//
// - its loop (a common::IoLoop named for the clipboard): the pasteboard's
//   state and the protocol live there, the protocol's descriptors are watched
//   there and its clocks are the loop's timers; every Pasteboard call posts to
//   it and waits for the answer at this outer edge (a read's caller waits for
//   its read alone);
// - the change count: it moves when another program copies, when
//   clearContents() takes the clipboard, when the connection is lost and
//   when it is back;
// - this process's copy (the items after clearContents()), offered under the
//   names of ClipboardFormats and served on request, promised types asked of
//   their provider on the global pool;
// - another program's copy, read once per change count: the names it offers
//   and each body read are kept until the count moves; two callers asking
//   for the same body share one read;
// - the bounds of a read (an owner silent for `timeout`, sending more than
//   `maxBytes` or for longer than `deadline`, or a clipboard server that
//   did not answer the read in time): such a read gives nothing, is logged
//   once for its copy, and nothing more of that copy is read (one stalled
//   read per copy); pipes are read and written here with those bounds;
// - the connection: tried again at most once a second while there is none
//   (lost, or a first one that failed), by itself, the loss logged once until
//   it is back; this process's copy goes back on the clipboard when it is.
//
// A protocol implements SelectionProtocol and tells the pasteboard its news
// through SelectionLink; both are used on the loop only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Pasteboard.h"
#include "Platform/linux/shared/ClipboardFormats.h"
#include "common/IoLoop.h"

namespace tolvane::platform {

// What one read of another program's copy brought.
struct SelectionRead {
    enum class Outcome {
        ok,        // `bytes` is the body
        failed,    // refused, or the connection went
        silent,    // the owner sent nothing for `timeout`
        tooLarge,  // more than `maxBytes`
        tooSlow,   // longer than `deadline` in all
        unanswered,  // the clipboard's server did not answer in time (it is busy)
    };
    Outcome outcome = Outcome::failed;
    common::Bytes bytes;
};
using SelectionReadDone = std::function<void(SelectionRead)>;

struct SelectionLimits {
    // How long the other end of a transfer may stay silent.
    std::chrono::milliseconds timeout{3000};
    // The most one read may bring: the largest clipboard item (an image).
    std::size_t maxBytes = std::size_t(64) << 20;
    // How long one read may take in all.
    std::chrono::milliseconds deadline{20000};
};

// The pasteboard as its protocol sees it; on the loop only.
class SelectionLink {
public:
    virtual common::IoLoop& loop() = 0;
    virtual const SelectionLimits& limits() const = 0;
    // True once the pasteboard is going: a task posted to the loop straight
    // (not through the pasteboard) must not touch the protocol then.
    virtual bool closing() const = 0;

    // Another program copied: the change count moves and this process's copy
    // is over.
    virtual void otherCopied() = 0;
    // The connection is up (again): for a protocol whose connection comes by
    // itself (the pasteboard's connect() calls make theirs).
    virtual void up() = 0;
    // The connection went: `why` for the log line, and whether it is no loss
    // (a session that ended as planned).
    virtual void lost(const std::string& why = {}, bool expected = false) = 0;

    // The body of `format` of this process's copy, for another program that
    // asks; nothing when it holds none. Called back on the loop, at once or
    // once the item's provider answered.
    virtual void provide(const std::string& format, std::function<void(std::optional<common::Bytes>)> answer) = 0;

    // Reads `fd` (a pipe another program writes into) to its end within the
    // limits and closes it.
    virtual void readPipe(int fd, SelectionReadDone done) = 0;
    // Writes `body` into `fd` as the reader takes it, giving up on a reader
    // silent for `timeout`, and closes it; `done` says whether all went.
    virtual void writePipe(int fd, common::Bytes body, std::function<void(bool)> done = {}) = 0;

protected:
    ~SelectionLink() = default;
};

// One clipboard protocol under the pasteboard; every call on the loop.
class SelectionProtocol {
public:
    virtual ~SelectionProtocol() = default;

    // Given once, before anything else.
    virtual void attach(SelectionLink& link) = 0;
    // How the pasteboard names this clipboard in its log ("the X clipboard of :1").
    virtual std::string describe() const = 0;
    // Which names the formats go under.
    virtual clipboardformats::Clipboard naming() const = 0;

    // One attempt to connect (the pasteboard makes at most one a second);
    // true once connected. A protocol whose connection comes by itself
    // answers whether it is there.
    virtual bool connect() = 0;
    virtual bool live() const = 0;
    // The end: this process's copy leaves the clipboard, the connection closes.
    virtual void close() = 0;

    // Takes in what the server said before now, so that a copy made before
    // clearContents() is not news after it.
    virtual void settle() {}
    // Puts this process's copy, offered under `formats` (best first), on the
    // clipboard; none right after clearContents().
    virtual void own(const std::vector<std::string>& formats) = 0;
    // The names another program's copy offers.
    virtual void offered(std::function<void(std::vector<std::string>)> done) = 0;
    // The body of `format` of another program's copy, within the limits.
    virtual void read(const std::string& format, SelectionReadDone done) = 0;
    // After each of the pasteboard's tasks on the loop.
    virtual void afterCall() {}
};

class SelectionPasteboard : public Pasteboard {
public:
    using Options = SelectionLimits;

    // Runs `protocol` on a loop named `loopName`; connected (if it can be)
    // when this returns.
    SelectionPasteboard(std::string loopName, std::unique_ptr<SelectionProtocol> protocol, Options options);
    ~SelectionPasteboard() override;
    SelectionPasteboard(const SelectionPasteboard&) = delete;
    SelectionPasteboard& operator=(const SelectionPasteboard&) = delete;

    std::int64_t changeCount() const override;
    std::vector<std::string> types() const override;
    std::vector<std::filesystem::path> fileURLs() const override;
    std::optional<common::Bytes> data(const std::string& type) override;
    std::optional<std::string> string() override;
    std::int64_t clearContents() override;
    common::Status writeItem(Item item) override;
    std::optional<common::Bytes> pngFromImage(common::ByteView image) override;
    std::optional<common::Bytes> tiffFromImage(common::ByteView image) override;

    // Whether the clipboard is connected now.
    bool connected() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace tolvane::platform
