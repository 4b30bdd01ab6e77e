#include "Platform/linux/x11/X11Pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/Log.h"
#include "Platform/linux/shared/ClipboardFormats.h"
#include "Platform/linux/shared/ClipboardThread.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/shared/ClipboardImages.h"
#include "common/Strings.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace tolvane::platform {

namespace {

constexpr const char* kX11PasteboardCategory = "clipboard";
using Clock = std::chrono::steady_clock;

using namespace clipboardformats;
constexpr const char* kUtf8 = utf8String;

// The X targets each pasteboard type is offered under, best first.
std::vector<std::string> targetsOf(const std::string& type) {
    return formatsOf(type, Clipboard::x11);
}

}  // namespace

// ---- The X thread ------------------------------------------------------------

struct X11Pasteboard::Impl : std::enable_shared_from_this<Impl> {
    std::string name;
    Options options;

    ClipboardThread thread;

    std::atomic<std::int64_t> count{0};
    std::atomic<bool> isConnected{false};

    // Everything below is touched on the X thread only.
    std::unique_ptr<X11Connection> x;
    Display* d = nullptr;
    Window window = 0;
    int fixesEvent = -1;
    std::optional<Clock::time_point> lastAttempt;
    bool everConnected = false;
    std::size_t chunk = 0;
    std::map<std::string, Atom> atoms;

    // What this process put on the clipboard (after clearContents()) and
    // whether it still holds the selection.
    bool local = false;
    bool owned = false;
    Time ownedAt = CurrentTime;
    std::vector<Item> items;

    // Another client's clipboard, read once per change count.
    std::int64_t cacheCount = -1;
    std::optional<std::vector<std::string>> targets;
    std::map<std::string, std::optional<common::Bytes>> fetched;
    std::int64_t abandonedLoggedFor = -1;

    // Large answers under way (INCR), one per requestor property.
    struct Outgoing {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const common::Bytes> data;
        std::size_t offset = 0;
        Clock::time_point deadline;
    };
    std::vector<Outgoing> outgoing;

    // Runs `f` on the X thread and answers its result; `fallback` when the
    // thread has stopped.
    template <class F>
    auto call(F f, decltype(f()) fallback = {}) -> decltype(f()) {
        return thread.call(std::move(f), std::move(fallback));
    }

    void post(std::function<void()> job) { thread.post(std::move(job)); }

    Atom atom(const std::string& n) {
        auto it = atoms.find(n);
        if (it != atoms.end()) return it->second;
        const Atom a = XInternAtom(d, n.c_str(), False);
        atoms[n] = a;
        return a;
    }

    std::string atomName(Atom a) {
        for (const auto& [n, v] : atoms)
            if (v == a) return n;
        char* text = XGetAtomName(d, a);
        if (!text) return {};
        std::string n = text;
        XFree(text);
        atoms[n] = a;
        return n;
    }

    bool live() const { return x && !x->broken(); }

    // ---- connection

    void disconnect() {
        if (x) {
            Log::warn(kX11PasteboardCategory, "lost the X clipboard of " + name);
            x.reset();
            d = nullptr;
            window = 0;
            atoms.clear();
            outgoing.clear();
            owned = false;
            isConnected = false;
            ++count;  // what was on it is gone
        }
    }

    bool ensureConnected() {
        if (live()) return true;
        disconnect();
        const auto now = Clock::now();
        if (lastAttempt && now - *lastAttempt < std::chrono::seconds(1)) return false;
        lastAttempt = now;
        std::string error;
        auto opened = X11Connection::open(name, &error);
        if (!opened) return false;
        Display* display = opened->display();
        int event = 0, err = 0;
        if (!XFixesQueryExtension(display, &event, &err)) {
            Log::warn(kX11PasteboardCategory, "X display " + opened->name() + " has no XFIXES; the clipboard is not shared");
            return false;
        }
        x = std::move(opened);
        d = display;
        fixesEvent = event;
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                               CWEventMask, &attributes);
        XFixesSelectSelectionInput(d, window, atom("CLIPBOARD"),
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        long maxRequest = XMaxRequestSize(d);
        chunk = static_cast<std::size_t>(std::max(4096L, std::min(maxRequest * 4 - 1024, 256L * 1024)));
        // Watching from here on: no owner change after this call goes unseen.
        XSync(d, False);
        isConnected = !x->broken();
        if (everConnected) {
            ++count;
            Log::info(kX11PasteboardCategory, "the X clipboard of " + name + " is back");
        }
        everConnected = true;
        // What this process had copied goes back on the clipboard.
        if (local && !items.empty()) takeOwnership();
        return isConnected;
    }

    // ---- the thread

    void run() {
        ensureConnected();
        for (;;) {
            if (!thread.runJobs()) break;
            if (x && x->broken()) disconnect();
            if (live()) {
                while (live() && XPending(d) > 0) {
                    XEvent e;
                    XNextEvent(d, &e);
                    dispatch(e);
                }
                expireOutgoing();
            }
            pollfd fds[2] = {{thread.wakeFd(), POLLIN, 0}, {live() ? x->fd() : -1, POLLIN, 0}};
            const int timeout = !outgoing.empty() ? 200 : (live() ? -1 : 1000);
            if (::poll(fds, 2, timeout) > 0 && (fds[0].revents & POLLIN)) {
                thread.drainWake();
            }
            if (!live() && local) ensureConnected();
        }
        if (live() && owned) XSetSelectionOwner(d, atom("CLIPBOARD"), None, ownedAt);
        x.reset();
    }

    void dispatch(XEvent& e) {
        if (e.type == fixesEvent + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
            if (n.selection == atom("CLIPBOARD") && n.owner != window) {
                ++count;
                local = false;
                owned = false;
                items.clear();
            }
            return;
        }
        switch (e.type) {
            case SelectionClear:
                if (e.xselectionclear.selection == atom("CLIPBOARD")) owned = false;
                break;
            case SelectionRequest:
                serve(e.xselectionrequest);
                break;
            case PropertyNotify:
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
        for (;;) {
            while (live() && XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (match(e)) return e;
                dispatch(e);
            }
            if (!live()) return std::nullopt;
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
        return e ? e->xproperty.time : CurrentTime;
    }

    void takeOwnership() {
        if (!live()) return;
        ownedAt = serverTime();
        XSetSelectionOwner(d, atom("CLIPBOARD"), window, ownedAt);
        owned = XGetSelectionOwner(d, atom("CLIPBOARD")) == window;
        if (!owned) Log::warn(kX11PasteboardCategory, "couldn't take the X clipboard");
    }

    std::vector<std::string> localTypes() const { return clipboardformats::typesOf(items); }

    // The item giving `type`, and whether it only promises it.
    const Item* localItem(const std::string& type, bool& promised) const {
        return clipboardformats::itemFor(items, type, promised);
    }

    std::vector<std::filesystem::path> localFiles() const { return clipboardformats::filesOf(items); }

    // The answer to `r` that gives nothing; a property makes it an answer.
    XSelectionEvent refusal(const XSelectionRequestEvent& r) const {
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
        XSelectionEvent reply = refusal(r);
        const Atom property = r.property == None ? r.target : r.property;  // clients before ICCCM 2
        const bool valid = owned && r.selection == atom("CLIPBOARD") && r.owner == window &&
                           (r.time == CurrentTime || r.time >= ownedAt);
        const std::string target = valid ? atomName(r.target) : std::string();
        if (!valid) {
        } else if (target == "TARGETS") {
            std::vector<long> list = {static_cast<long>(atom("TARGETS")), static_cast<long>(atom("TIMESTAMP"))};
            for (const auto& type : localTypes())
                for (const auto& t : targetsOf(type)) list.push_back(static_cast<long>(atom(t)));
            XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.property = property;
        } else if (target == "TIMESTAMP") {
            long stamp = static_cast<long>(ownedAt);
            XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&stamp), 1);
            reply.property = property;
        } else {
            for (const auto& type : localTypes()) {
                const auto names = targetsOf(type);
                if (std::find(names.begin(), names.end(), target) == names.end()) continue;
                bool promised = false;
                const Item* item = localItem(type, promised);
                if (!item) break;
                if (promised) {
                    // The provider may take long (a download): it runs on a
                    // worker and the answer comes back through the queue.
                    auto provider = item->provider;
                    std::weak_ptr<Impl> weak = weak_from_this();
                    const XSelectionRequestEvent request = r;
                    common::globalPool().async([weak, provider, type, request, property, target] {
                        auto bytes = provider ? provider(type) : std::nullopt;
                        if (auto self = weak.lock()) {
                            self->post([self, request, property, target, bytes = std::move(bytes)] {
                                self->answer(request, property, target, bytes);
                            });
                        }
                    });
                    return;
                }
                answer(r, property, target, item->data.at(type));
                return;
            }
        }
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    // Sends `bytes` of `type` for `target` (converted as the target wants).
    void answer(const XSelectionRequestEvent& r, Atom property, const std::string& target,
                const std::optional<common::Bytes>& bytes) {
        if (!live()) return;
        XSelectionEvent reply = refusal(r);
        if (bytes) {
            auto out = std::make_shared<common::Bytes>();
            Atom type = r.target;
            *out = encode(target, *bytes);
            if (target == "TEXT") type = atom(kUtf8);
            X11ErrorTrap trap(d);
            if (out->size() > chunk) {
                // INCR: the size first; a chunk each time the requestor deletes the property.
                XSelectInput(d, r.requestor, PropertyChangeMask);
                long size = static_cast<long>(out->size());
                XChangeProperty(d, r.requestor, property, atom("INCR"), 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                outgoing.push_back(Outgoing{r.requestor, property, type, out, 0, Clock::now() + options.timeout});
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
        auto it = std::find_if(outgoing.begin(), outgoing.end(),
                               [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
        if (it == outgoing.end()) return;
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
            attributes.event_mask = PropertyChangeMask;
            w = XCreateWindow(x.display(), DefaultRootWindow(x.display()), -10, -10, 1, 1, 0, CopyFromParent,
                              InputOnly, CopyFromParent, CWEventMask, &attributes);
        }
        ~ReadWindow() {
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
        long offset = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, from, property, offset, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                                   &after, &data) != Success) {
                return std::nullopt;
            }
            out.type = type;
            out.format = format;
            if (format == 32) {
                auto* longs = reinterpret_cast<long*>(data);
                out.numbers.insert(out.numbers.end(), longs, longs + count);
                offset += static_cast<long>(count);
            } else if (format == 8 || format == 16) {
                const std::size_t bytes = count * (format / 8);
                out.bytes.insert(out.bytes.end(), data, data + bytes);
                offset += static_cast<long>(bytes / 4);
            }
            if (data) XFree(data);
            if (after == 0 || format == 0) break;
            if (out.size() + after > room) {
                // It grew while being read.
                abandoned = Abandoned::tooLarge;
                return std::nullopt;
            }
            if (format != 32 && out.bytes.size() % 4 != 0) break;  // cannot resume mid-word
        }
        XDeleteProperty(d, from, property);
        return out;
    }

    // Logs a given-up read once per copy (a hostile owner answers every
    // retry the same way).
    void logAbandoned(const std::string& target, Abandoned why) {
        if (abandonedLoggedFor == count.load()) return;
        abandonedLoggedFor = count.load();
        if (why == Abandoned::tooLarge) {
            Log::warn(kX11PasteboardCategory, "the clipboard's owner sent more than " +
                                                  std::to_string(options.maxBytes / (1024 * 1024)) + " MB for " +
                                                  target + "; not read");
        } else {
            Log::warn(kX11PasteboardCategory,
                      "the clipboard's owner took longer than " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count()) +
                          " s to send " + target + "; given up");
        }
    }

    std::optional<Property> fetch(const std::string& target) {
        if (!ensureConnected()) return std::nullopt;
        const auto deadline = Clock::now() + options.deadline;
        const auto stepDeadline = [&] { return std::min(Clock::now() + options.timeout, deadline); };
        ReadWindow reader(*x);
        const Atom property = atom("TOLVANE_SELECTION");
        const Atom selection = atom("CLIPBOARD");
        XConvertSelection(d, selection, atom(target), property, reader.w, CurrentTime);
        XFlush(d);
        auto notify = waitFor(
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == reader.w &&
                       e.xselection.selection == selection;
            },
            stepDeadline());
        if (!notify) {
            if (live()) {
                Log::warn(kX11PasteboardCategory, "the clipboard's owner didn't answer for " + target + " within " +
                                                      std::to_string(options.timeout.count()) + " ms");
            }
            return std::nullopt;
        }
        if (notify->xselection.property == None) return std::nullopt;
        Abandoned abandoned = Abandoned::none;
        const auto give = [&](Abandoned why) -> std::optional<Property> {
            logAbandoned(target, why);
            return std::nullopt;
        };
        auto first = readProperty(reader.w, property, options.maxBytes, abandoned);
        if (abandoned != Abandoned::none) return give(abandoned);
        if (!first || first->type != atom("INCR")) return first;
        // INCR: its value is a lower bound of the size; each new value is a
        // chunk; an empty one ends it.
        if (!first->numbers.empty() && static_cast<unsigned long>(first->numbers.front()) > options.maxBytes)
            return give(Abandoned::tooLarge);
        Property whole;
        for (;;) {
            const auto until = stepDeadline();
            auto next = waitFor(
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == reader.w && e.xproperty.atom == property &&
                           e.xproperty.state == PropertyNewValue;
                },
                until);
            if (!next) {
                if (live() && until == deadline) return give(Abandoned::tooSlow);
                if (live()) Log::warn(kX11PasteboardCategory, "the clipboard's owner stopped sending " + target);
                return std::nullopt;
            }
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

    void refreshCache() {
        if (cacheCount == count.load()) return;
        cacheCount = count.load();
        targets.reset();
        fetched.clear();
    }

    const std::vector<std::string>& foreignTargets() {
        refreshCache();
        if (!targets) {
            targets.emplace();
            if (auto p = fetch("TARGETS"); p && p->format == 32) {
                for (long a : p->numbers) targets->push_back(atomName(static_cast<Atom>(a)));
            }
        }
        return *targets;
    }

    bool offers(const std::string& target) {
        const auto& t = foreignTargets();
        return std::find(t.begin(), t.end(), target) != t.end();
    }

    std::optional<common::Bytes> foreignBytes(const std::string& target) {
        refreshCache();
        if (auto it = fetched.find(target); it != fetched.end()) return it->second;
        std::optional<common::Bytes> bytes;
        if (offers(target)) {
            if (auto p = fetch(target); p && p->format == 8) bytes = std::move(p->bytes);
        }
        fetched[target] = bytes;
        return bytes;
    }

    std::vector<std::filesystem::path> foreignFiles() {
        return clipboardformats::readFiles([this](const std::string& f) { return foreignBytes(f); });
    }

    std::optional<common::Bytes> foreignData(const std::string& type) {
        return clipboardformats::readData(type, Clipboard::x11, [this](const std::string& f) { return foreignBytes(f); });
    }

    std::vector<std::string> foreignTypes() {
        if (!ensureConnected() || XGetSelectionOwner(d, atom("CLIPBOARD")) == None) return {};
        const auto t = foreignTargets();
        auto has = [&](const std::string& n) { return std::find(t.begin(), t.end(), n) != t.end(); };
        return clipboardformats::typesOffered(has, !foreignFiles().empty(), Clipboard::x11);
    }
};

// ---- The pasteboard ------------------------------------------------------------

X11Pasteboard::X11Pasteboard(std::string display, Options options) : impl_(std::make_shared<Impl>()) {
    impl_->name = std::move(display);
    impl_->options = options;
    impl_->thread.start("x11.clipboard", [impl = impl_.get()] { impl->run(); });
    // The first connection is made before anyone asks.
    impl_->call([] { return true; });
}

X11Pasteboard::~X11Pasteboard() {
    impl_->thread.stop();
}

bool X11Pasteboard::connected() const {
    return impl_->isConnected.load();
}

std::int64_t X11Pasteboard::changeCount() const {
    return impl_->count.load();
}

std::vector<std::string> X11Pasteboard::types() const {
    auto* impl = impl_.get();
    return impl->call([impl] { return impl->local ? impl->localTypes() : impl->foreignTypes(); });
}

std::vector<std::filesystem::path> X11Pasteboard::fileURLs() const {
    auto* impl = impl_.get();
    return impl->call([impl] { return impl->local ? impl->localFiles() : impl->foreignFiles(); });
}

std::optional<common::Bytes> X11Pasteboard::data(const std::string& type) {
    auto* impl = impl_.get();
    // Local data comes back as it is; a promise returns its provider, asked
    // here on the calling thread.
    auto found = impl->call([impl, type] {
        if (!impl->local) return clipboardformats::LocalData{impl->foreignData(type), {}};
        return clipboardformats::localData(impl->items, type);
    });
    return found.take(type);
}

std::optional<std::string> X11Pasteboard::string() {
    auto bytes = data(plainText);
    if (!bytes) return std::nullopt;
    return common::toString(*bytes);
}

std::int64_t X11Pasteboard::clearContents() {
    auto* impl = impl_.get();
    return impl->call(
        [impl] {
            // Owners that came before this call are history, not news.
            if (impl->live()) {
                XSync(impl->d, False);
                while (impl->live() && XPending(impl->d) > 0) {
                    XEvent e;
                    XNextEvent(impl->d, &e);
                    impl->dispatch(e);
                }
            }
            impl->items.clear();
            impl->local = true;
            const auto n = ++impl->count;
            if (impl->ensureConnected()) impl->takeOwnership();
            return n;
        },
        impl_->count.load());
}

common::Status X11Pasteboard::writeItem(Item item) {
    auto* impl = impl_.get();
    return impl->call(
        [impl, item = std::move(item)]() mutable -> common::Status {
            if (!impl->local) return clipboardformats::takenSinceCleared();
            impl->items.push_back(std::move(item));
            if (!impl->owned && impl->live()) impl->takeOwnership();
            return {};
        },
        clipboardformats::stopped());
}

std::optional<common::Bytes> X11Pasteboard::pngFromImage(common::ByteView image) {
    return images::toPNG(image);
}

std::optional<common::Bytes> X11Pasteboard::tiffFromImage(common::ByteView image) {
    return images::toTIFF(image);
}

}  // namespace tolvane::platform
