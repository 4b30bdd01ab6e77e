#pragma once
// The one remote-desktop session of Mutter's (GNOME on Wayland) that input
// and the clipboard share, on one connection to the session bus, and the
// names of Mutter's remote-desktop and screen-cast services.
//
// A session is a remote-desktop session with a screen-cast session bound to
// it and a cast of each active monitor (Mutter places the pointer only in a
// cast's space; the casts are never read), started, with its clipboard
// enabled and its keyboard and pointer made (Mutter makes them with the
// first event of each kind otherwise, which then reaches no program). Mutter ends the sessions of a connection that goes, so a host that
// dies leaves none behind.
//
// The session exists only from a begin() to the end() of its last hold,
// which the engine calls at the start and the end of a streaming session (a
// streaming session that starts before the last one has ended joins its
// session, and its input goes on when the last one ends): GNOME Shell shows
// its remote-control indicator for as long as a session exists, so it is on
// exactly while somebody streams, and between streaming sessions input and
// the clipboard do not go through Mutter. Mutter closes a session when the
// person at the computer turns the indicator off ("The person at the
// computer stopped sharing the screen", a `cancelled` status), or when it
// goes away itself: the session is then gone with every hold, each hold's
// end handler hears why (once) and nothing opens a new one behind the
// person's back; the next streaming session's begin() does.
//
// Threads: every call is safe from any thread (one mutex over the
// connection, held only while the connection is used, never while Mutter is
// waited for: a call waiting for its answer, or begin() for each step of
// the opening, lets others send meanwhile, so a busy Mutter holds up no
// input). begin(), end() and endedByDesktop() come one at a time. The bus is
// read on a thread of its own ("mutter.session"), which records the
// clipboard's signals for the clipboard to take (takeEvents), reads the
// answers waited for and calls the end handlers (one per hold); calls made meanwhile wake it
// for what arrived during them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DesktopSharing.h"
#include "Platform/Geometry.h"
#include "common/Status.h"

struct sd_bus_message;

namespace tolvane::platform {

namespace mutter {
inline constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
// Where Mutter lists the sessions it has (as children of these objects).
inline constexpr const char* kRemoteDesktopSessions = "/org/gnome/Mutter/RemoteDesktop/Session";
inline constexpr const char* kScreenCastSessions = "/org/gnome/Mutter/ScreenCast/Session";
// Why a session ended when the screen locked and nothing kept remote access
// allowed through the lock (the host's GNOME Shell extension is missing or
// off), for the person on the laptop.
inline constexpr const char* kLockedScreenReason =
    "This computer's screen locked, and GNOME stops sharing a locked screen unless Korvel's GNOME Shell extension "
    "is on. Turn it on in Korvel's setup window on this computer (GNOME may ask you to log out and in again), or "
    "keep the screen from locking while you stream.";
// What a refused session adds where the extension does not keep remote
// access: GNOME Shell's lock screen and login screen refuse it.
inline constexpr const char* kInhibitedWithoutExtension =
    "GNOME Shell refuses remote access on its lock screen and its login screen unless Korvel's GNOME Shell "
    "extension is on there";
}  // namespace mutter

class MutterDisplays;
class MutterShellExtension;

class MutterRemoteDesktop final : public DesktopSharing, public std::enable_shared_from_this<MutterRemoteDesktop> {
public:
    // What the clipboard hears of the session, in the order it happened.
    struct Event {
        enum class Kind { opened, closed, ownerChanged, transfer, settled };
        Kind kind = Kind::opened;
        std::uint64_t generation = 0;  // of the session it belongs to
        std::string why;                      // closed: why it went
        bool ended = false;                   // closed: by end(), with its streaming session
        std::vector<std::string> mimeTypes;   // ownerChanged: what the new owner offers
        bool sessionIsOwner = false;          // ownerChanged: the owner is this session
        std::string mime;                     // transfer: the type asked for
        std::uint32_t serial = 0;             // transfer: the serial to answer
        std::uint64_t mark = 0;               // settled: what settle() returned
    };

    // The monitors (for the pointer's casts) and the bus of `displays`.
    // With `extension`, a session is opened with the host's GNOME Shell
    // extension asked to keep remote access allowed until the session
    // closes, so that a lock of the screen does not end it. Without it (or
    // when the extension does not answer) GNOME Shell closes the session as
    // its screen locks: the end handler then hears kLockedScreenReason
    // (`permissionDenied`), not that the person stopped the sharing.
    static std::shared_ptr<MutterRemoteDesktop> make(std::shared_ptr<MutterDisplays> displays,
                                                     std::shared_ptr<MutterShellExtension> extension = nullptr);
    // Whether the extension keeps remote access allowed for the open session.
    bool keptThroughLock() const;
    ~MutterRemoteDesktop() override;
    MutterRemoteDesktop(const MutterRemoteDesktop&) = delete;
    MutterRemoteDesktop& operator=(const MutterRemoteDesktop&) = delete;

    // DesktopSharing: opens the session (connecting to the bus first;
    // the session's signals heard while it opens reach the clipboard after
    // its opened event), or joins the open one, and closes it with its last
    // hold (Mutter's answer to Stop is not waited for).
    common::StatusOr<Hold> begin(EndHandler onEnded) override;
    void end(Hold hold) override;

    // Whether a session is open now.
    bool isOpen() const;
    // Which session is open or was last (counts up from 1 with each).
    std::uint64_t generation() const;
    // Whether Mutter's remote-desktop service is on the bus now.
    bool reachable() const;

    using Append = std::function<int(sd_bus_message*)>;
    using Read = std::function<void(sd_bus_message*)>;
    // Calls `method` of the open session, waiting at most `limit` for its
    // answer (without holding the session's lock: input and the clipboard's
    // other calls go meanwhile, those sent after it reaching Mutter after
    // it); `append` adds the arguments, `read` reads the answer while it is
    // alive (under the lock: it only reads). For calls whose answer carries
    // something; the others go with send(). A failure's message names the
    // method: `unavailable` when no session is open, `timedOut` when Mutter
    // did not answer within `limit` (it may only be busy), `failed` else
    // (with the errno sd-bus gives Mutter's error, ENOBUFS for a D-Bus
    // LimitsExceeded).
    common::Status call(const char* method, std::chrono::microseconds limit, const Append& append = {},
                        const Read& read = {});
    // Sends `method` of the open session without waiting for Mutter's answer:
    // what is sent reaches Mutter in the order sent (calls made with call()
    // included) and Mutter takes it in that order however long it is busy.
    // An error Mutter answers later, or no answer within the bus's limit, is
    // logged under `category` with its reason, once per method and error in
    // a session (an answer after its session ended is not news). A failure
    // found at once (no session open, or Mutter seen gone; a message that
    // cannot be made or sent) is returned, naming the method.
    common::Status send(const char* method, const Append& append, const char* category);
    // Whether Mutter answers a ping of its remote-desktop object within
    // `limit`: `slow` when no answer came in time (Mutter is busy, or
    // stopped, and still on the bus), `gone` when the bus says it left (or
    // the connection to the bus went).
    enum class Presence { answers, slow, gone };
    Presence ping(std::chrono::microseconds limit);
    // Pings Mutter without waiting for it: the clipboard's `settled` event
    // with the number returned comes once the answer (or an error) is read,
    // after every signal Mutter sent before it. 0 when no session is open.
    std::uint64_t settle();
    // The cast of the monitor that holds `p` and `p` in that monitor's
    // coordinates; none outside every monitor of the open session.
    std::optional<std::pair<std::string, Point>> castAt(Point p) const;

    // The clipboard: `wake` is called (on the bus thread, without locks)
    // when events wait; takeEvents() reads what the bus has and hands them
    // over. One listener; events are kept only while it is set (a session
    // open before it was set is told by isOpen()).
    void setEventWake(std::function<void()> wake);
    std::vector<Event> takeEvents();

    // Reads the options of Mutter's SelectionOwnerChanged signal (an a{sv})
    // into `out`'s MIME types and owner flag; a negative errno when they do
    // not read.
    static int readOwnerChange(sd_bus_message* m, Event& out);

    // The person at the computer ended the sharing in a way the session does
    // not hear by itself (a screen cast of the capture closed by Mutter): the
    // session is closed at once and the end handler hears `reason` as when
    // Mutter closes the session. Unless the extension keeps remote access,
    // the handler hears it on the session's thread once GNOME Shell's screen
    // shield has said, within about two and a half seconds, that the screen
    // did not lock (the lock's reason when it did); nothing waits for the
    // shell meanwhile, and the next begin() opens a new session. Nothing
    // when none is open.
    void endedByDesktop(const std::string& reason);

    struct Impl;

private:
    MutterRemoteDesktop() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
