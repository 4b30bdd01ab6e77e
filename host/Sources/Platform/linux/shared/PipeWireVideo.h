#pragma once
// One PipeWire video consumer: a stream of a compositor's node (Mutter's
// and KWin's screen casts, a portal's) whose PipeWire loop runs on the
// capture stream's loop (formats, buffers, the node's coming and going are
// dispatched there; a consumer that only holds a node runs it on a loop of
// its own, "pipewire.hold"). It asks for BGRx or BGRA in shared
// memory (memfd, or memory PipeWire maps) in five buffers, follows the sizes
// the node renegotiates, keeps the newest buffer and (where the node gave
// five buffers or more) the picture handed over last, handing older ones back
// at once, and lends them to the capture stream without a copy (a
// CompositorPictureSource: the picture, and the one before as `previous`).
// Buffers are mapped once, by PipeWire. A new buffer is taken on PipeWire's
// own data thread as it arrives (no other thread woken to take it), its
// damage gathered there, and an ask that waits is told with a task posted to
// the capture loop, which reads the lent buffer holding no lock (a buffer
// replaced while it is read is left for the reader to hand back). PipeWire
// takes buffers away on the capture loop too, so never while one is read:
// nothing waits for another thread. The
// compositor's damage regions, where it sends them, say which rows changed
// since the picture used last (those of skipped buffers included); a buffer
// without them makes the next picture a whole one. A node that goes away, a PipeWire daemon that
// exits, a refused format or a picture of no or absurd size ends it with a
// clear text. The pointer is drawn by the compositor where asked (Mutter's
// "embedded" cursor mode), so the picture is used as it comes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/linux/shared/CaptureStream.h"
#include "common/IoLoop.h"

namespace tolvane::platform {

struct PipeWireTarget {
    // The PipeWire daemon's socket ("$XDG_RUNTIME_DIR/pipewire-0" when empty),
    // or an already connected remote (a portal's; the stream takes it over).
    std::string socketPath;
    int remoteFd = -1;
    std::uint32_t nodeId = 0;
    // A size to ask for (a virtual monitor takes the size its consumer
    // asks); 0: whatever the node offers.
    int width = 0;
    int height = 0;
    double frameRate = 60;
    // False for a consumer that only keeps the node alive (the cast behind
    // a virtual monitor, whose picture another cast takes; holdPipeWireNode):
    // it keeps every buffer it gets and hands none back, so that the
    // compositor, finding no free buffer, draws no picture for it.
    bool takesPictures = true;
    // Told once, on the loop PipeWire runs on, when the stream first reaches
    // "streaming" (format and buffers agreed): from then on the node's
    // pictures may come.
    std::function<void()> streaming;
};

// Connects to `target`, asked on `loop` (the capture stream's); a failure
// when PipeWire does not answer. Whether the node exists shows only once the
// stream runs: an ask fails then. A node that negotiates no format within
// five seconds ends the source with a `timedOut` failure ("PipeWire node N
// sent no picture"): the seam a caller uses to tell a cast that runs but
// gives no picture from one that failed.
common::StatusOr<std::unique_ptr<CompositorPictureSource>> openPipeWireVideo(common::IoLoop& loop,
                                                                            const PipeWireTarget& target);
// A consumer of `target` that takes no pictures (see takesPictures), held as
// long as what it returns.
common::StatusOr<std::shared_ptr<void>> holdPipeWireNode(PipeWireTarget target);

// Watches a cast's end from the stream's whenEnded on (on the stream's
// loop): `ended(why)` is told there once the cast is closed.
using WatchCast = std::function<void(std::function<void(const common::Status& why)> ended)>;

// The pictures of a screen cast (a compositor's cast, a portal session)
// through `video`, the stream of its node. `cast` is kept until the pictures
// go, and goes after `video`. Before each ask `check` says why there is
// none any more (ok while the cast serves: a look at what is known, no call
// to the compositor); the cast's close comes as an event through `watch`,
// and ends the source as it comes. The video's own failures are told with
// `context` in front.
std::unique_ptr<CompositorPictureSource> castPictures(std::shared_ptr<void> cast,
                                                      std::unique_ptr<CompositorPictureSource> video,
                                                      std::function<common::Status()> check, std::string context = {},
                                                      WatchCast watch = nullptr);

// The socket of the session's PipeWire daemon.
std::string defaultPipeWireSocket();
// From now on the default PipeWire daemon is reached through connections
// `connect` makes (the login screen's engine, an account of its own, is
// handed the greeter's so). Set before any stream opens.
void connectPipeWireThrough(std::function<common::StatusOr<int>()> connect);

}  // namespace tolvane::platform
