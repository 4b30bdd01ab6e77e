/*
 * Shares the CLIPBOARD selection of an X display, both as its owner and as a reader of other
 * clients' copies. Events reach dispatch() by two ways: pump(), run when the socket turns
 * readable, and waitFor(), which blocks for one event and handles the others meanwhile, so other
 * clients are still served during a read. As owner, serve() answers requests and large data goes
 * out in chunks, each sent when the requestor deletes the one before. As reader, fetch() asks the
 * owner to write to a window made for that read. Everything tied to a connection is cleared by
 * drop(), and attach() must come before connect().
 */
#include "Platform/linux/x11/X11Pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "Platform/linux/shared/ClipboardFormats.h"
#include "Platform/linux/x11/X11Connection.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kX11PasteboardCategory = "clipboard";
using Clock = std::chrono::steady_clock;

using namespace clipboardformats;
constexpr const char* kUtf8 = utf8String;

using Outcome = SelectionRead::Outcome;

}  // namespace

// The CLIPBOARD selection, on the pasteboard's loop.
class X11Selection final : public SelectionProtocol {
public:
    explicit X11Selection(std::string display) : name(std::move(display)) {}

    void attach(SelectionLink& l) override {
        link = &l;
        options = l.limits();
    }
    std::string describe() const override { return "the X clipboard of " + name; }
    Clipboard naming() const override { return Clipboard::x11; }
    bool connect() override;
    // False before the first connect, after drop() and once the server is lost; code that talks to
    // the server asks this first where the connection may have gone meanwhile.
    bool live() const override { return x && !x->broken(); }
    void close() override;
    void settle() override;
    void own(const std::vector<std::string>& formats) override;
    void offered(std::function<void(std::vector<std::string>)> done) override;
    void read(const std::string& format, SelectionReadDone done) override;
    // A call that waits for a reply can pull events off the socket into Xlib's own queue, where
    // the watch on the descriptor no longer sees them. Draining the queue here keeps them from
    // lying there until the next traffic.
    void afterCall() override { pump(); }

private:
    std::string name;
    bool toldNoFixes = false;
    SelectionLink* link = nullptr;
    SelectionLimits options;

    common::SequenceChecker sequence{common::SequenceChecker::detached};
    std::unique_ptr<X11Connection> x;
    common::IoLoop::Watch watching;
    Display* d = nullptr;
    // An unmapped window that stands for this process: it owns the selection, receives the XFIXES
    // events and carries the timestamp property.
    Window window = 0;
    // The first event number the server gave XFIXES on this connection.
    int fixesEvent = -1;
    // The most bytes written to a property at once; anything larger is sent by INCR.
    std::size_t chunk = 0;
    // Names and atoms seen on this connection, used in both directions. Atoms belong to one
    // server, so the map is emptied with the connection.
    std::map<std::string, Atom> atoms;

    // Whether this process holds the selection, since when, and for which
    // targets.
    bool owned = false;
    // The server time of the takeover. It is the answer to TIMESTAMP, the lower limit for the time
    // of a request, and the time used when giving the selection up.
    Time ownedAt = CurrentTime;
    std::vector<std::string> targets;

    // Large answers under way (INCR), one per requestor property.
    struct Outgoing {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const common::Bytes> data;
        std::size_t offset = 0;
        // Moved on with each chunk, so a slow transfer that keeps going is not cut off.
        Clock::time_point deadline;
    };
    std::vector<Outgoing> outgoing;
    common::Timer outgoingCheck;

    Atom atom(const std::string& n) {
        auto it = atoms.find(n);
        if (it != atoms.end()) return it->second;
        // The first use of a name costs a round trip to the server; False creates the atom if it
        // does not exist yet.
        const Atom a = XInternAtom(d, n.c_str(), False);
        atoms[n] = a;
        return a;
    }

    std::string atomName(Atom a) {
        for (const auto& [n, v] : atoms)
            if (v == a) return n;
        // Xlib allocates the name, so it is copied and freed. The pair is remembered, which also
        // saves atom() a round trip later.
        char* text = XGetAtomName(d, a);
        if (!text) return {};
        std::string n = text;
        XFree(text);
        atoms[n] = a;
        return n;
    }

    // ---- connection

    // Lets a connection go (a lost one, or at the end).
    void drop() {
        // The watch goes before the connection, as it polls the descriptor that the connection
        // owns.
        watching.reset();
        outgoingCheck.cancel();
        x.reset();
        d = nullptr;
        window = 0;
        atoms.clear();
        outgoing.clear();
        owned = false;
    }

    // Handles the events the server sent (and Xlib queued meanwhile).
    void pump() {
        // live() is asked in each round because handling an event can itself find the connection
        // broken.
        while (live() && XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            dispatch(e);
        }
        // x is reset before the link is told, so a loss is reported once and live() is already
        // false when lost() runs.
        if (x && x->broken()) {
            drop();
            link->lost();
        }
    }

public:
    bool open() {
        // Starts from nothing, so that no atom, transfer or ownership of an earlier connection is
        // carried over to this one.
        drop();
        auto opened = X11Connection::open(name).valueOr(nullptr);
        if (!opened) return false;
        Display* display = opened->display();
        int event = 0, err = 0;
        // Without XFIXES there would be no word when another client copies. The members are still
        // untouched here, and the local pointer closes the connection on return.
        if (!XFixesQueryExtension(display, &event, &err)) {
            // Said once: the connection is tried again every second.
            if (!toldNoFixes)
                Log::warn(kX11PasteboardCategory, "X display " + opened->name() + " has no XFIXES; the clipboard is not shared");
            toldNoFixes = true;
            return false;
        }
        x = std::move(opened);
        d = display;
        fixesEvent = event;
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        // The window is never mapped, so nothing shows on the screen. PropertyChangeMask is what
        // lets serverTime() see its own write.
        window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                               CWEventMask, &attributes);
        // The last two masks also report an owner whose window is destroyed or whose client exits,
        // not just a new copy.
        XFixesSelectSelectionInput(d, window, atom("CLIPBOARD"),
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        // The limit counts 4-byte units, and 1024 bytes are left for the request itself. A limit
        // of 65535 units gives 65535 * 4 - 1024 = 261116 bytes; larger limits are capped at
        // 262144, and the chunk is never below 4096.
        long maxRequest = XMaxRequestSize(d);
        chunk = static_cast<std::size_t>(std::max(4096L, std::min(maxRequest * 4 - 1024, 256L * 1024)));
        // Watching from here on: no owner change after this call goes unseen.
        XSync(d, False);
        if (x->broken()) return false;
        watching = link->loop().watch(x->fd(), POLLIN, [this](short) { pump(); });
        return true;
    }

private:
    void dispatch(XEvent& e) {
        // Extension event numbers are known only at run time, so this can't be a case of the
        // switch.
        if (e.type == fixesEvent + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
            // Taking the selection raises this event for our own window too; it is skipped so that
            // our copy isn't reported as someone else's. An owner that vanished shows as None and
            // does count as a change.
            if (n.selection == atom("CLIPBOARD") && n.owner != window) {
                owned = false;
                link->otherCopied();
            }
            return;
        }
        switch (e.type) {
            case SelectionClear:
                // Only the flag is cleared: the link hears of the new owner through the XFIXES
                // event, so one copy is not reported twice.
                if (e.xselectionclear.selection == atom("CLIPBOARD")) owned = false;
                break;
            case SelectionRequest:
                serve(e.xselectionrequest);
                break;
            case PropertyNotify:
                // A requestor that deletes the property asks for the next chunk. Deletions that
                // belong to no transfer, such as those on our own windows, find no entry and are
                // ignored.
                if (e.xproperty.state == PropertyDelete) continueOutgoing(e.xproperty.window, e.xproperty.atom);
                break;
            default:
                break;
        }
    }

    // The next event `match` takes, handling every other one meanwhile;
    // nothing once `deadline` passes or the server is gone.
    template <class Match>
    std::optional<XEvent> waitFor(Match match, Clock::time_point deadline) {
        // Xlib's queue is emptied before each poll, since events already in it don't make the
        // socket readable. XPending also flushes the output buffer, so a request made before the
        // wait is on its way. The handlers run in the middle of the caller, which must expect
        // `owned` or the connection to have changed afterwards.
        for (;;) {
            while (live() && XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (match(e)) return e;
                dispatch(e);
            }
            if (!live()) return std::nullopt;
            // Worked out anew in each round, so a wait cut short by unrelated events or a signal
            // doesn't get the full time again. Less than a whole millisecond counts as over.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd fd{x->fd(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
            // A hang-up shows as readable; the next XPending finds the loss.
        }
    }

    // ---- owning

    Time serverTime() {
        // A zero-length append makes the server send the time with PropertyNotify.
        const Atom stamp = atom("TOLVANE_TIMESTAMP");
        XChangeProperty(d, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        auto e = waitFor(
            [&](const XEvent& ev) {
                return ev.type == PropertyNotify && ev.xproperty.window == window && ev.xproperty.atom == stamp;
            },
            Clock::now() + std::chrono::seconds(2));
        // CurrentTime is 0, so with this fallback each request passes the age check in serve().
        return e ? e->xproperty.time : CurrentTime;
    }

    void takeOwnership() {
        if (!live()) return;
        // ICCCM asks for a real server time here, which lets owner and requestors tell which of
        // two copies is newer.
        ownedAt = serverTime();
        XSetSelectionOwner(d, atom("CLIPBOARD"), window, ownedAt);
        // The server ignores a takeover whose time is older than the last change and sends no
        // error, so the owner is asked for to see whether it worked.
        owned = XGetSelectionOwner(d, atom("CLIPBOARD")) == window;
        if (!owned) Log::warn(kX11PasteboardCategory, "couldn't take the X clipboard");
    }

    // The answer to `r` that gives nothing; a property makes it an answer.
    XSelectionEvent refusal(const XSelectionRequestEvent& r) const {
        // The requestor matches the answer to its request by these copied fields; the callers fill
        // in the property only once the data is written.
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        return reply;
    }

    void serve(const XSelectionRequestEvent& r) {
        // Begins as a refusal, so a request that is invalid or names an unknown target is answered
        // too and its sender needn't wait for a timeout.
        XSelectionEvent reply = refusal(r);
        const Atom property = r.property == None ? r.target : r.property;  // clients before ICCCM 2
        // A request dated before the takeover was meant for the previous owner and gets nothing.
        // CurrentTime carries no date and is let through.
        const bool valid = owned && r.selection == atom("CLIPBOARD") && r.owner == window &&
                           (r.time == CurrentTime || r.time >= ownedAt);
        const std::string target = valid ? atomName(r.target) : std::string();
        if (!valid) {
        } else if (target == "TARGETS") {
            // Xlib takes format 32 data as an array of long, even where long has 64 bits. With two
            // formats on offer the list has four atoms.
            std::vector<long> list = {static_cast<long>(atom("TARGETS")), static_cast<long>(atom("TIMESTAMP"))};
            for (const auto& t : targets) list.push_back(static_cast<long>(atom(t)));
            XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.property = property;
        } else if (target == "TIMESTAMP") {
            long stamp = static_cast<long>(ownedAt);
            XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&stamp), 1);
            reply.property = property;
        } else if (std::find(targets.begin(), targets.end(), target) != targets.end()) {
            // Answered now, or once a promised item's provider has answered.
            const XSelectionRequestEvent request = r;
            // The callback may run after the event that `r` refers to is gone, so it captures
            // copies.
            link->provide(target, [this, request, property, target](std::optional<common::Bytes> bytes) {
                answer(request, property, target, bytes);
            });
            // answer() sends the notification itself; going on would send a refusal as well.
            return;
        }
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        // The loop polls the socket and knows nothing of Xlib's output buffer, so the answer is
        // pushed out here.
        XFlush(d);
    }

    // Sends `bytes`, the body of `target`.
    void answer(const XSelectionRequestEvent& r, Atom property, const std::string& target,
                const std::optional<common::Bytes>& bytes) {
        // The provider may have taken so long that the connection is gone.
        if (!live()) return;
        XSelectionEvent reply = refusal(r);
        // No value leaves the refusal as it is. An empty value is still an answer: a property of
        // length zero.
        if (bytes) {
            auto out = std::make_shared<common::Bytes>(*bytes);
            Atom type = r.target;
            // TEXT leaves the encoding to the owner, so the type of the property has to name the
            // one that was chosen.
            if (target == "TEXT") type = atom(kUtf8);
            // The requestor can close its window at any time; the error then turns the answer into
            // a refusal.
            X11ErrorTrap trap(d);
            // Data of exactly `chunk` bytes still fits one property and goes out whole.
            if (out->size() > chunk) {
                // INCR: the size first; a chunk each time the requestor deletes the property.
                XSelectInput(d, r.requestor, PropertyChangeMask);
                // Property events are selected before this write, so the requestor's first delete
                // can't slip past unseen.
                long size = static_cast<long>(out->size());
                XChangeProperty(d, r.requestor, property, atom("INCR"), 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                outgoing.push_back(Outgoing{r.requestor, property, type, out, 0, Clock::now() + options.timeout});
                // One timer serves all transfers and stops itself when the last is gone. As it
                // runs every 200 ms, a stalled transfer can outlive its deadline by about that
                // much.
                if (!outgoingCheck.active()) {
                    outgoingCheck = link->loop().postRepeating(std::chrono::milliseconds(200), [this] {
                        expireOutgoing();
                        if (outgoing.empty()) outgoingCheck.cancel();
                    });
                }
            } else {
                XChangeProperty(d, r.requestor, property, type, 8, PropModeReplace, out->data(),
                                static_cast<int>(out->size()));
            }
            if (trap.check() == 0) reply.property = property;
        }
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    void continueOutgoing(Window requestor, Atom property) {
        // Window and property together name a transfer, as one requestor may fetch several targets
        // into different properties.
        auto it = std::find_if(outgoing.begin(), outgoing.end(),
                               [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
        if (it == outgoing.end()) return;
        // With a chunk of 261116, 600000 bytes go out as 261116, 261116, 77768 and then 0 bytes,
        // one piece for each delete.
        const std::size_t n = std::min(chunk, it->data->size() - it->offset);
        X11ErrorTrap trap(d);
        XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace, it->data->data() + it->offset,
                        static_cast<int>(n));
        it->offset += n;
        it->deadline = Clock::now() + options.timeout;
        // The zero-length chunk after the last one ends the transfer.
        const bool failed = trap.check() != 0;
        if (n == 0 || failed) {
            if (failed) Log::warn(kX11PasteboardCategory, "a clipboard transfer ended early: the requestor went away");
            XSelectInput(d, requestor, NoEventMask);
            outgoing.erase(it);
        }
    }

    void expireOutgoing() {
        const auto now = Clock::now();
        for (auto it = outgoing.begin(); it != outgoing.end();) {
            if (now < it->deadline) {
                ++it;
                continue;
            }
            Log::warn(kX11PasteboardCategory, "a clipboard transfer stalled; given up");
            // The window may be long gone; the error is caught and dropped, since the transfer
            // ends either way.
            X11ErrorTrap trap(d);
            XSelectInput(d, it->requestor, NoEventMask);
            trap.check();
            it = outgoing.erase(it);
        }
    }

    // ---- reading another client's clipboard

    struct Property {
        Atom type = None;
        int format = 0;
        common::Bytes bytes;        // format 8 (and 16)
        std::vector<long> numbers;  // format 32
        // A format 32 item counts as the 4 bytes it has on the wire, not as the size of a long, so
        // three atoms are 12 bytes. This keeps the sum comparable with limits given in bytes.
        std::size_t size() const { return bytes.size() + numbers.size() * 4; }
    };

    // Why a read of another client's copy was given up.
    enum class Abandoned { none, tooLarge, tooSlow };

    // A window of its own for each read: whatever the owner goes on writing
    // after the read is over lands on a window that is gone.
    struct ReadWindow {
        X11Connection& x;
        Window w = 0;
        explicit ReadWindow(X11Connection& connection) : x(connection) {
            XSetWindowAttributes attributes{};
            // Selected at creation, so no chunk the owner writes can come before the events are
            // asked for.
            attributes.event_mask = PropertyChangeMask;
            w = XCreateWindow(x.display(), DefaultRootWindow(x.display()), -10, -10, 1, 1, 0, CopyFromParent,
                              InputOnly, CopyFromParent, CWEventMask, &attributes);
        }
        ~ReadWindow() {
            // On a lost connection there is nothing to destroy: the server drops a client's
            // windows with the client.
            if (w && !x.broken()) XDestroyWindow(x.display(), w);
        }
        ReadWindow(const ReadWindow&) = delete;
        ReadWindow& operator=(const ReadWindow&) = delete;
    };

    // Reads and deletes `property` of `from`; `room` bytes at most (a larger
    // value is not read: `abandoned` says so).
    std::optional<Property> readProperty(Window from, Atom property, std::size_t room, Abandoned& abandoned) {
        Property out;
        {
            // Its size first, without its data.
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // A read of length 0 returns no data but sets `after` to the full size in bytes. A
            // value of exactly `room` bytes is still accepted.
            if (XGetWindowProperty(d, from, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                                   &data) != Success) {
                return std::nullopt;
            }
            if (data) XFree(data);
            if (after > room) {
                abandoned = Abandoned::tooLarge;
                return std::nullopt;
            }
        }
        // Counted in 32-bit units whatever the format, as the protocol wants it.
        long offset = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // Up to 1 << 20 units, 4 MiB, come with each round trip. Nothing is deleted yet,
            // because the value may need several reads.
            if (XGetWindowProperty(d, from, property, offset, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                                   &after, &data) != Success) {
                return std::nullopt;
            }
            out.type = type;
            out.format = format;
            if (format == 32) {
                // Xlib delivers format 32 items as longs, so `data` is walked by long and each
                // item moves the offset by one unit.
                auto* longs = reinterpret_cast<long*>(data);
                out.numbers.insert(out.numbers.end(), longs, longs + count);
                offset += static_cast<long>(count);
            } else if (format == 8 || format == 16) {
                const std::size_t bytes = count * (format / 8);
                out.bytes.insert(out.bytes.end(), data, data + bytes);
                // Bytes become units: a full read of 4194304 bytes moves the offset by 1048576.
                offset += static_cast<long>(bytes / 4);
            }
            if (data) XFree(data);
            // Format 0 means that the property doesn't exist; the result is then empty with type
            // None.
            if (after == 0 || format == 0) break;
            if (out.size() + after > room) {
                // It grew while being read.
                abandoned = Abandoned::tooLarge;
                return std::nullopt;
            }
            if (format != 32 && out.bytes.size() % 4 != 0) break;  // cannot resume mid-word
        }
        // In an INCR transfer this delete tells the owner to write the next chunk, so it must come
        // after the whole value is read. A value that is too large is left in place, which asks
        // for no more.
        XDeleteProperty(d, from, property);
        return out;
    }

    // The value of `target` of the selection's owner; `outcome` says why
    // there is none.
    std::optional<Property> fetch(const std::string& target, Outcome& outcome) {
        outcome = Outcome::failed;
        if (!live()) return std::nullopt;
        const auto deadline = Clock::now() + options.deadline;
        // Each step gets `timeout`, but none runs past the overall deadline. With 2 s a step and
        // 10 s in all, a step begun at 9 s has 1 s left.
        const auto stepDeadline = [&] { return std::min(Clock::now() + options.timeout, deadline); };
        ReadWindow reader(*x);
        const Atom property = atom("TOLVANE_SELECTION");
        const Atom selection = atom("CLIPBOARD");
        XConvertSelection(d, selection, atom(target), property, reader.w, CurrentTime);
        XFlush(d);
        auto notify = waitFor(
            [&](const XEvent& e) {
                // A late answer to an earlier read names that read's window, so it can't be taken
                // for this one.
                return e.type == SelectionNotify && e.xselection.requestor == reader.w &&
                       e.xselection.selection == selection;
            },
            stepDeadline());
        if (!notify) {
            // Silence is blamed on the owner only while the server is there; a lost connection
            // stays `failed`.
            if (live()) outcome = Outcome::silent;
            return std::nullopt;
        }
        // None means that the owner can't give this target, or that there is no owner.
        if (notify->xselection.property == None) return std::nullopt;
        Abandoned abandoned = Abandoned::none;
        const auto give = [&](Abandoned why) -> std::optional<Property> {
            outcome = why == Abandoned::tooLarge ? Outcome::tooLarge : Outcome::tooSlow;
            return std::nullopt;
        };
        // If the value turns out to be INCR, the delete inside this call already starts the
        // transfer.
        auto first = readProperty(reader.w, property, options.maxBytes, abandoned);
        if (abandoned != Abandoned::none) return give(abandoned);
        if (!first || first->type != atom("INCR")) {
            if (first) outcome = Outcome::ok;
            return first;
        }
        // INCR: its value is a lower bound of the size; each new value is a
        // chunk; an empty one ends it.
        if (!first->numbers.empty() && static_cast<unsigned long>(first->numbers.front()) > options.maxBytes)
            return give(Abandoned::tooLarge);
        Property whole;
        for (;;) {
            // Kept for the test below: it equals `deadline` just when the overall limit, not the
            // owner's silence, ended the wait.
            const auto until = stepDeadline();
            auto next = waitFor(
                [&](const XEvent& e) {
                    // Our own deletes raise PropertyNotify as well; without the test for a new
                    // value they would be taken for chunks.
                    return e.type == PropertyNotify && e.xproperty.window == reader.w && e.xproperty.atom == property &&
                           e.xproperty.state == PropertyNewValue;
                },
                until);
            if (!next) {
                if (live() && until == deadline) return give(Abandoned::tooSlow);
                if (live()) outcome = Outcome::silent;
                return std::nullopt;
            }
            // The limit holds for the sum of the chunks: of 10 bytes allowed with 7 read, 3 are
            // left for the next.
            auto part = readProperty(reader.w, property, options.maxBytes - whole.size(), abandoned);
            if (abandoned != Abandoned::none) return give(abandoned);
            if (!part) return std::nullopt;
            if (part->bytes.empty() && part->numbers.empty()) break;
            whole.type = part->type;
            whole.format = part->format;
            whole.bytes.insert(whole.bytes.end(), part->bytes.begin(), part->bytes.end());
            whole.numbers.insert(whole.numbers.end(), part->numbers.begin(), part->numbers.end());
        }
        return whole;
    }

};

// ---- The protocol's calls ------------------------------------------------------

bool X11Selection::connect() {
    TOLVANE_CHECK_SEQUENCE(sequence);
    return open();
}

void X11Selection::close() {
    // With the time of our takeover the server ignores this if another client has taken the
    // selection since, so a newer copy is not wiped.
    if (live() && owned) XSetSelectionOwner(d, atom("CLIPBOARD"), None, ownedAt);
    if (live()) XFlush(d);
    drop();
}

void X11Selection::settle() {
    // After the sync the server has handled every request sent so far and the events they caused
    // are in Xlib's queue, ready for pump().
    XSync(d, False);
    pump();
}

void X11Selection::own(const std::vector<std::string>& formats) {
    // Set before any takeover, since a request may be served while takeOwnership() waits for the
    // server's time.
    targets = formats;
    if (!owned || formats.empty()) takeOwnership();
}

void X11Selection::offered(std::function<void(std::vector<std::string>)> done) {
    std::vector<std::string> names;
    if (live() && XGetSelectionOwner(d, atom("CLIPBOARD")) != None) {
        Outcome outcome;
        if (auto p = fetch("TARGETS", outcome); p && p->format == 32) {
            // Each atom not seen before costs a round trip for its name.
            for (long a : p->numbers) names.push_back(atomName(static_cast<Atom>(a)));
        } else if (outcome != Outcome::failed) {
            Log::warn(kX11PasteboardCategory, "the clipboard's owner didn't list its targets within " +
                                                  std::to_string(options.timeout.count()) + " ms");
        }
    }
    // Called on each path, with an empty list when there is no owner or no usable answer.
    done(std::move(names));
}

void X11Selection::read(const std::string& format, SelectionReadDone done) {
    TOLVANE_CHECK_SEQUENCE(sequence);
    Outcome outcome;
    auto p = fetch(format, outcome);
    // Only byte data is passed on; a value of 16-bit or 32-bit items counts as a failure.
    if (p && p->format != 8) outcome = Outcome::failed;
    done(SelectionRead{outcome, outcome == Outcome::ok ? std::move(p->bytes) : common::Bytes{}});
}

// The base class gets the X side as a SelectionProtocol, so this class adds nothing but the choice
// of protocol and a name.
X11Pasteboard::X11Pasteboard(std::string display, Options options)
    : SelectionPasteboard("x11.clipboard", std::make_unique<X11Selection>(std::move(display)), options) {}

}  // namespace tolvane::platform
