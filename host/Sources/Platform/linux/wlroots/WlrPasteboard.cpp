/*
 * Shares the clipboard with a Wayland compositor through the wlr data-control protocol, in both
 * directions. One thread, in run(), owns the connection and the transfers; public calls hand it
 * jobs and wait, while it polls the display and the transfer pipes together. Another program's
 * copy arrives as an offer with MIME types, and its bodies are read through pipes and cached until
 * the change count moves. An own copy begins with clearContents(), grows by writeItem() and is
 * served from onSend() until another program's selection replaces it. Time limits end transfers
 * whose other side stalls.
 */
#include "Platform/linux/wlroots/WlrPasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/linux/shared/ClipboardFormats.h"
#include "Platform/linux/shared/ClipboardThread.h"
#include "Platform/linux/shared/ClipboardImages.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace tolvane::platform {

namespace {

constexpr const char* kWaylandPasteboardCategory = "clipboard";
using Clock = std::chrono::steady_clock;
using Result = std::optional<common::Bytes>;
// The most that one read or write call moves, 65536 bytes. drain() keeps a buffer of this size on
// its stack.
constexpr std::size_t kPiece = 64 * 1024;
constexpr auto kWayland = clipboardformats::Clipboard::wayland;

// The time left for poll(). A moment already past gives 0, because poll() takes a negative number
// as no limit. A far one is cut to 60000: with five minutes to go, run() wakes after one and works
// out the rest anew.
int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60000));
}

}  // namespace

// Held by a shared_ptr so that a provider on a pool worker can keep a weak reference and find out
// whether the pasteboard still exists.
struct WlrPasteboard::Impl : std::enable_shared_from_this<Impl> {
    std::string name;
    Options options;

    ClipboardThread thread;

    // Moves on another program's copy, on clearContents(), when the connection is lost and when it
    // returns. It is atomic because changeCount() reads it on the caller's thread; reads and the
    // cache are tagged with it.
    std::atomic<std::int64_t> count{0};
    std::atomic<bool> isConnected{false};

    // Everything below is touched on the clipboard thread only.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    // When a connection was last tried; ensureConnected() leaves at least a second between tries.
    std::optional<Clock::time_point> lastAttempt;
    // Set by the first connection that works. Until then run() does not look for the compositor
    // again by itself; only calls do.
    bool everConnected = false;
    // Cleared by the next connection, so each loss is logged once. The two flags after it stay
    // set, so their warnings come once in the life of the object.
    bool lossLogged = false;
    bool missingLogged = false;
    bool cutLogged = false;
    // The compositor ended the device (its seat went).
    bool finished = false;
    // Until the compositor has told the selection of the moment: that one
    // is not news.
    bool settling = false;

    // Offers the compositor introduced, with their MIME types.
    struct Offer {
        std::vector<std::string> types;
    };
    // Owns the offers: an entry leaves the map together with the destruction of its proxy.
    std::map<zwlr_data_control_offer_v1*, Offer> offers;
    // Another program's copy: its offer (none when the clipboard is empty).
    zwlr_data_control_offer_v1* selection = nullptr;

    // What this process put on the clipboard (after clearContents()), and
    // the source that holds the selection for it until another program's
    // copy cancels it.
    bool local = false;
    // Outlives a lost connection, so that ensureConnected() can offer it again.
    std::vector<Item> copy;
    zwlr_data_control_source_v1* source = nullptr;

    // Reads of another program's copy; one per MIME type at a time, every
    // caller that asks meanwhile waits for it.
    struct Read {
        std::string mime;
        int fd = -1;
        // The change count when the read began. A result is cached only if the count is still the
        // same at the end.
        std::int64_t copy = 0;
        common::Bytes bytes;
        // Pushed forward as bytes arrive, while `deadline` stays fixed, so an owner that trickles
        // its data is cut off too.
        Clock::time_point quietUntil;
        Clock::time_point deadline;
        std::vector<std::shared_ptr<std::promise<Result>>> waiting;
    };
    std::list<Read> reads;
    // The count starts at 0, so -1 makes the first refreshCache() take effect.
    std::int64_t cacheCount = -1;
    // Bodies read from the copy numbered cacheCount. An empty Result is an answer as well: a type
    // that was given up is not asked for again until the count moves.
    std::map<std::string, Result> fetched;
    std::int64_t abandonedLoggedFor = -1;

    // Answers to readers of this process's copy.
    struct Write {
        int fd = -1;
        std::shared_ptr<const common::Bytes> data;
        std::size_t offset = 0;
        // There is no overall deadline for a write: a slow reader is served as long as it takes
        // something within each timeout.
        Clock::time_point quietUntil;
    };
    std::list<Write> writes;

    template <class F>
    auto call(F f, decltype(f()) fallback = {}) -> decltype(f()) {
        return thread.call(std::move(f), std::move(fallback));
    }

    // ---- the connection

    bool live() const { return display && device && !finished && wl_display_get_error(display) == 0; }

    // Objects go before the connection they belong to, as no proxy may be destroyed after
    // wl_display_disconnect(); the flush sends the destroy requests. Pointers are reset, so a
    // second call finds nothing to do. `local`, `copy` and the transfers are left alone.
    void destroyObjects() {
        for (auto& [offer, info] : offers) zwlr_data_control_offer_v1_destroy(offer);
        offers.clear();
        selection = nullptr;
        if (source) zwlr_data_control_source_v1_destroy(source);
        source = nullptr;
        if (device) zwlr_data_control_device_v1_destroy(device);
        device = nullptr;
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        manager = nullptr;
        if (seat) wl_seat_destroy(seat);
        seat = nullptr;
        if (registry) wl_registry_destroy(registry);
        registry = nullptr;
        if (display) {
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
        display = nullptr;
        finished = false;
    }

    // The compositor went away (or ended the device): what was on its
    // clipboard is gone, and so are the transfers of it.
    void lose() {
        // Noted before destroyObjects() clears the pointer: without a connection there is no loss
        // to count or log.
        const bool was = display != nullptr;
        destroyObjects();
        isConnected = false;
        endTransfers();
        if (!was) return;
        // What callers saw on the clipboard no longer holds, and the new count also makes the
        // cached bodies stale.
        ++count;
        if (!lossLogged) {
            lossLogged = true;
            Log::warn(kWaylandPasteboardCategory, "lost the Wayland clipboard of " + name);
        }
    }

    void endTransfers() {
        // Callers blocked in fetch() must get an answer or they would wait forever. The nullopt is
        // not cached, since the failure says nothing about the copy.
        for (auto& r : reads) finishRead(r, std::nullopt, false);
        reads.clear();
        for (auto& w : writes) ::close(w.fd);
        writes.clear();
    }

    // Takes the first seat and the first manager announced and passes over others. Both are bound
    // at version 1; the primary selection event belongs to version 2 of the protocol, so
    // onPrimary() only fills its place in the listener.
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t id, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
        } else if (!self->manager && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
            (void)version;
            self->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, id, &zwlr_data_control_manager_v1_interface, 1));
        }
    }
    // Nothing to do here: a seat that goes is noticed through onFinished() on the device.
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

    // A round trip to the compositor, bounded: one that stopped answering
    // costs at most `limit`.
    bool roundtrip(std::chrono::milliseconds limit) {
        bool done = false;
        // The compositor handles requests in order, so by the time this callback fires, the events
        // answering earlier requests have been dispatched.
        wl_callback* sync = wl_display_sync(display);
        static const wl_callback_listener syncListener{
            [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(sync, &syncListener, &done);
        const auto end = Clock::now() + limit;
        // wl_display_prepare_read() succeeds only with an empty event queue, and must be followed
        // by either a read or a cancel. That is why the exits before the read cancel first.
        while (!done && wl_display_dispatch_pending(display) >= 0 && !done) {
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display);
                break;
            }
            pollfd p{wl_display_get_fd(display), POLLIN, 0};
            if (::poll(&p, 1, millisecondsUntil(end)) <= 0) {
                wl_display_cancel_read(display);
                break;
            }
            if (wl_display_read_events(display) < 0) break;
        }
        // `done` lives in this stack frame. A callback left alive after a timeout would write to
        // it when the answer came late.
        wl_callback_destroy(sync);
        return done;
    }

    // True with a working connection, which is made if needed. The first round trip collects the
    // globals, the second the current selection, so a compositor that is slow to answer can hold
    // the clipboard thread for about twice options.timeout.
    bool ensureConnected() {
        if (live()) return true;
        if (display) lose();
        const auto now = Clock::now();
        // Each try can block, and calls may come often: one made 400 ms after the last try returns
        // false at once.
        if (lastAttempt && now - *lastAttempt < std::chrono::seconds(1)) return false;
        lastAttempt = now;
        display = wl_display_connect(name.c_str());
        if (!display) return false;
        registry = wl_display_get_registry(display);
        static const wl_registry_listener registryListener{&Impl::onGlobal, &Impl::onGlobalRemove};
        wl_registry_add_listener(registry, &registryListener, this);
        const bool listed = roundtrip(options.timeout);
        if (!listed || !seat || !manager) {
            // Only a compositor that answered is known to lack data-control. One that ran into the
            // timeout may just be slow, so nothing is logged and a later try may succeed.
            if (listed && !missingLogged) {
                missingLogged = true;
                Log::warn(kWaylandPasteboardCategory,
                          "the Wayland compositor at " + name + " offers no data-control; the clipboard is not shared");
            }
            destroyObjects();
            return false;
        }
        device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
        static const zwlr_data_control_device_v1_listener deviceListener{&Impl::onDataOffer, &Impl::onSelection,
                                                                         &Impl::onFinished, &Impl::onPrimary};
        zwlr_data_control_device_v1_add_listener(device, &deviceListener, this);
        // The selection of the moment comes first.
        settling = true;
        const bool answered = roundtrip(options.timeout);
        settling = false;
        if (!answered || !live()) {
            destroyObjects();
            return false;
        }
        isConnected = true;
        // A return counts as a change, since the clipboard may hold something else by now. The
        // first connection does not, as nothing was known before it.
        if (everConnected) {
            ++count;
            Log::info(kWaylandPasteboardCategory, "the Wayland clipboard of " + name + " is back");
        }
        everConnected = true;
        lossLogged = false;
        // What this process had copied goes back on the clipboard.
        if (local) takeSelection();
        return true;
    }

    // ---- events

    static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        // An offer is introduced first, then come its MIME types, and then the selection event
        // that makes it the clipboard; until that it waits in `offers`. The listener is static
        // because libwayland keeps the pointer to it.
        static const zwlr_data_control_offer_v1_listener offerListener{&Impl::onOfferType};
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
        self->offers[offer];
    }

    static void onOfferType(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
        auto* self = static_cast<Impl*>(data);
        auto it = self->offers.find(offer);
        if (it == self->offers.end() || !mime) return;
        auto& types = it->second.types;
        // Tested before the search for duplicates, so both the list and the time to search it stay
        // bounded whatever an owner offers.
        if (types.size() >= self->options.maxTypes) {
            if (!self->cutLogged) {
                self->cutLogged = true;
                Log::warn(kWaylandPasteboardCategory, "a copy offered more than " +
                                                          std::to_string(self->options.maxTypes) +
                                                          " formats; the rest are passed over");
            }
            return;
        }
        if (std::find(types.begin(), types.end(), mime) == types.end()) types.emplace_back(mime);
    }

    // A null offer means an empty clipboard. An own copy announced back is dropped, the selection
    // found on connecting is taken without counting, and whatever remains is another program's
    // copy, which ends the local one.
    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        // Offers before this one are no one's now.
        for (auto it = self->offers.begin(); it != self->offers.end();) {
            if (it->first == offer) {
                ++it;
                continue;
            }
            zwlr_data_control_offer_v1_destroy(it->first);
            it = self->offers.erase(it);
        }
        self->selection = nullptr;
        // Relies on onCancelled() having reset `source` before another program's selection is
        // announced; otherwise that copy would be taken for the own one and dropped.
        if (self->source) {
            // This process's own copy (its source was not cancelled).
            if (offer) {
                zwlr_data_control_offer_v1_destroy(offer);
                self->offers.erase(offer);
            }
            return;
        }
        self->selection = offer;
        if (self->settling) return;
        ++self->count;
        self->local = false;
        self->copy.clear();
    }

    static void onFinished(void* data, zwlr_data_control_device_v1*) {
        // The seat went: the clipboard is gone with it (let go after this event).
        static_cast<Impl*>(data)->finished = true;
    }

    static void onPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}

    // Another program asks for a body of the own copy. The descriptor belongs to this process from
    // here on and has to be closed on each way out, because the reader waits for the end of the
    // stream.
    static void onSend(void* data, zwlr_data_control_source_v1* source, const char* mime, std::int32_t fd) {
        auto* self = static_cast<Impl*>(data);
        if (source != self->source || !mime) {
            ::close(fd);
            return;
        }
        self->serve(mime, fd);
    }

    // Lets go of the source alone; `local` and `copy` are reset by the selection event.
    static void onCancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<Impl*>(data);
        if (source == self->source) self->source = nullptr;
        zwlr_data_control_source_v1_destroy(source);
    }

    // ---- owning

    // Sets the selection to a new source offering every local type (none
    // right after clearContents()).
    void takeSelection() {
        // Without a connection the copy just stays in memory, and ensureConnected() comes back
        // here once there is one.
        if (!live()) return;
        // The protocol lets no type be added to a source that has been set as the selection, so
        // each change of the copy needs a new source with the full list.
        auto* next = zwlr_data_control_manager_v1_create_data_source(manager);
        static const zwlr_data_control_source_v1_listener sourceListener{&Impl::onSend, &Impl::onCancelled};
        zwlr_data_control_source_v1_add_listener(next, &sourceListener, this);
        for (const auto& type : clipboardformats::typesOf(copy))
            for (const auto& mime : clipboardformats::formatsOf(type, kWayland))
                zwlr_data_control_source_v1_offer(next, mime.c_str());
        // Set before the old source is destroyed; the other way round the clipboard would be empty
        // for a moment, and other programs would be told so.
        zwlr_data_control_device_v1_set_selection(device, next);
        // The one it replaces is no longer asked for anything.
        if (source) zwlr_data_control_source_v1_destroy(source);
        source = next;
        wl_display_flush(display);
    }

    // Looks for the local type that goes out under the name `mime`; one type can have several
    // names. A name that matches nothing closes the descriptor, and the reader sees an empty
    // stream.
    void serve(const std::string& mime, int fd) {
        for (const auto& type : clipboardformats::typesOf(copy)) {
            const auto names = clipboardformats::formatsOf(type, kWayland);
            if (std::find(names.begin(), names.end(), mime) == names.end()) continue;
            bool promised = false;
            const Item* item = clipboardformats::itemFor(copy, type, promised);
            if (!item) break;
            if (promised) {
                // The provider may take long (a download): it runs on a
                // worker and the answer comes back through the thread.
                auto provider = item->provider;
                // A weak reference, so that a provider still at work does not keep the state
                // alive. If the state is gone, or its thread takes no more jobs, the worker closes
                // the descriptor itself.
                std::weak_ptr<Impl> weak = weak_from_this();
                common::globalPool().async([weak, provider, type, mime, fd] {
                    auto bytes = provider ? provider(type) : std::nullopt;
                    auto self = weak.lock();
                    if (!self) {
                        ::close(fd);
                        return;
                    }
                    if (!self->thread.post(
                            [self, mime, fd, bytes = std::move(bytes)] { self->answer(mime, fd, bytes); }))
                        ::close(fd);
                });
                return;
            }
            answer(mime, fd, item->data.at(type));
            return;
        }
        ::close(fd);
    }

    // Takes over the descriptor and writes at once. A body that the pipe holds whole is finished
    // here and never reaches the poll loop; an empty one just closes the pipe.
    void answer(const std::string& mime, int fd, const Result& bytes) {
        if (!bytes || thread.stopping()) {
            ::close(fd);
            return;
        }
        // A blocking write to a full pipe would hold up the thread and with it the other calls and
        // transfers. Non-blocking, it gives EAGAIN and the rest waits for poll().
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        writes.push_back(Write{fd, std::make_shared<const common::Bytes>(clipboardformats::encode(mime, *bytes)), 0,
                               Clock::now() + options.timeout});
        if (!feed(writes.back())) writes.pop_back();
    }

    // Writes what the reader's pipe takes; false once the write is over.
    bool feed(Write& w) {
        // A body of 150000 bytes is asked for as 65536, 65536 and 18928. The pipe may take less
        // each time, so the offset moves by what write() returned.
        while (w.offset < w.data->size()) {
            const auto n = ::write(w.fd, w.data->data() + w.offset, std::min(kPiece, w.data->size() - w.offset));
            if (n > 0) {
                w.offset += std::size_t(n);
                w.quietUntil = Clock::now() + options.timeout;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            break;  // the reader went away
        }
        ::close(w.fd);
        w.fd = -1;
        return false;
    }

    // ---- reading another program's copy

    void refreshCache() {
        if (cacheCount == count.load()) return;
        cacheCount = count.load();
        fetched.clear();
    }

    std::vector<std::string> offered() {
        if (!selection) return {};
        auto it = offers.find(selection);
        return it == offers.end() ? std::vector<std::string>{} : it->second.types;
    }

    // Starts (or joins) the read of `mime`; `promise` gets its bytes.
    void startRead(const std::string& mime, std::shared_ptr<std::promise<Result>> promise) {
        // Brings the cache up to date before the lookup, so a body of an earlier copy is not
        // handed out.
        refreshCache();
        if (auto it = fetched.find(mime); it != fetched.end()) {
            promise->set_value(it->second);
            return;
        }
        for (auto& r : reads) {
            // A read of the same type from an earlier copy is not joined: its bytes belong to
            // content that has been replaced.
            if (r.mime == mime && r.copy == count.load()) {
                r.waiting.push_back(std::move(promise));
                return;
            }
        }
        const auto types = offered();
        int fds[2];
        // The pipe is made last, so the other two refusals leave no descriptors to close.
        if (!live() || std::find(types.begin(), types.end(), mime) == types.end() || ::pipe2(fds, O_CLOEXEC) != 0) {
            promise->set_value(std::nullopt);
            return;
        }
        // Only this end waits for nothing: the owner writes as it likes.
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        // The owner gets the write end by way of the compositor. libwayland duplicates the
        // descriptor for the request, so the one here can be closed after the flush. It has to be:
        // while it stayed open, the read would not see the end of the stream.
        zwlr_data_control_offer_v1_receive(selection, mime.c_str(), fds[1]);
        wl_display_flush(display);
        ::close(fds[1]);
        const auto now = Clock::now();
        Read r;
        r.mime = mime;
        r.fd = fds[0];
        r.copy = count.load();
        r.quietUntil = now + options.timeout;
        r.deadline = now + options.deadline;
        r.waiting.push_back(std::move(promise));
        reads.push_back(std::move(r));
    }

    // Logs a given-up read once per copy (a hostile owner answers every
    // retry the same way).
    void logAbandoned(const Read& r, const std::string& why) {
        // Marked by copy and not by MIME type, so an owner that fails for several types still
        // gives one line.
        if (abandonedLoggedFor == r.copy) return;
        abandonedLoggedFor = r.copy;
        Log::warn(kWaylandPasteboardCategory, "the clipboard's owner " + why + " for " + r.mime + "; given up");
    }

    // Closes the pipe and wakes the callers that joined the read. `keep` is true for a full body
    // and for an owner that sent too much or too slowly, and false for a lost connection or a read
    // error, which a later call may try again.
    void finishRead(Read& r, Result result, bool keep) {
        if (r.fd >= 0) ::close(r.fd);
        r.fd = -1;
        // If the count moved meanwhile, the callers still get the bytes, but they are not stored
        // as part of the new copy.
        if (keep && r.copy == count.load()) {
            refreshCache();
            fetched[r.mime] = result;
        }
        for (auto& p : r.waiting) p->set_value(result);
        r.waiting.clear();
    }

    // Takes what the owner sent; false once the read is over.
    bool drain(Read& r) {
        std::uint8_t buffer[kPiece];
        for (;;) {
            const auto n = ::read(r.fd, buffer, sizeof buffer);
            if (n > 0) {
                // Tested before the bytes are added, so the body never grows past maxBytes; one of
                // exactly that size passes.
                if (r.bytes.size() + std::size_t(n) > options.maxBytes) {
                    logAbandoned(r, "sent more than " + std::to_string(options.maxBytes / (1024 * 1024)) + " MB");
                    finishRead(r, std::nullopt, true);
                    return false;
                }
                r.bytes.insert(r.bytes.end(), buffer, buffer + n);
                r.quietUntil = std::min(Clock::now() + options.timeout, r.deadline);
                continue;
            }
            // The owner closed its end, which is the only sign that the body is complete. If
            // nothing came before it, the result is an empty body, not a missing one.
            if (n == 0) {
                finishRead(r, std::move(r.bytes), true);
                return false;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            finishRead(r, std::nullopt, false);
            return false;
        }
    }

    // Called after the transfers had their turn, so bytes already waiting in a pipe are taken
    // before a read is judged late.
    void expire() {
        const auto now = Clock::now();
        for (auto it = reads.begin(); it != reads.end();) {
            if (now < it->quietUntil && now < it->deadline) {
                ++it;
                continue;
            }
            // drain() caps quietUntil at the deadline, so both can be reached together; the
            // deadline is tested first and named as the reason.
            if (now >= it->deadline) {
                logAbandoned(*it, "took longer than " +
                                      std::to_string(
                                          std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count()) +
                                      " s");
            } else {
                logAbandoned(*it, "sent nothing for " + std::to_string(options.timeout.count()) + " ms");
            }
            // Kept as a failure, so a retry on the same copy is answered at once instead of
            // waiting out the limit again.
            finishRead(*it, std::nullopt, true);
            it = reads.erase(it);
        }
        for (auto it = writes.begin(); it != writes.end();) {
            if (now < it->quietUntil) {
                ++it;
                continue;
            }
            Log::warn(kWaylandPasteboardCategory, "a clipboard reader took nothing for " +
                                                      std::to_string(options.timeout.count()) + " ms; given up");
            ::close(it->fd);
            it = writes.erase(it);
        }
    }

    // ---- the thread

    void run() {
        // Tried before the first job runs; the constructor's empty call waits for exactly this.
        ensureConnected();
        for (;;) {
            if (!thread.runJobs()) break;
            // Catches a connection that broke during a job and a device that the compositor
            // finished.
            if (display && !live()) lose();
            // A compositor that went away is looked for again once a second.
            if (!display && everConnected) ensureConnected();

            std::vector<pollfd> fds;
            // The order of entries is fixed: the wake descriptor, the display if `reading` is set,
            // the reads, the writes. With a live display, two reads and one write they sit at 0,
            // 1, 2 and 3, and 4.
            fds.push_back({thread.wakeFd(), POLLIN, 0});
            bool reading = false;
            if (live()) {
                while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
                // From here libwayland counts on a read, so each way onward has to read the events
                // or cancel.
                reading = true;
                if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                    wl_display_cancel_read(display);
                    lose();
                    continue;
                }
                fds.push_back({wl_display_get_fd(display), POLLIN, 0});
            }
            const std::size_t transfersAt = fds.size();
            std::optional<Clock::time_point> soonest;
            auto sooner = [&](Clock::time_point t) { soonest = soonest ? std::min(*soonest, t) : t; };
            for (const auto& r : reads) {
                fds.push_back({r.fd, POLLIN, 0});
                sooner(std::min(r.quietUntil, r.deadline));
            }
            for (const auto& w : writes) {
                fds.push_back({w.fd, POLLOUT, 0});
                sooner(w.quietUntil);
            }
            // -1 sleeps until a descriptor is ready. A running transfer shortens it to the nearest
            // limit, and a lost compositor to 1000 ms at most, so that the next try takes place.
            int timeout = -1;
            if (soonest) timeout = millisecondsUntil(*soonest);
            if (!display && everConnected) timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (fds[0].revents & POLLIN) thread.drainWake();
            if (reading) {
                if (ready > 0 && fds[1].revents) {
                    if (wl_display_read_events(display) < 0) {
                        lose();
                        continue;
                    }
                } else {
                    wl_display_cancel_read(display);
                }
                // Handlers run here, among them onSend(), which can append to `writes` after the
                // poll entries were built.
                if (wl_display_dispatch_pending(display) < 0) {
                    lose();
                    continue;
                }
            }
            if (ready > 0) {
                // Each transfer's entry is matched by its descriptor: events may have ended some.
                std::size_t at = transfersAt;
                // A mismatch ends the loop. The transfers passed over stay in their list and are
                // polled in the next pass.
                for (auto it = reads.begin(); it != reads.end() && at < fds.size(); ++at) {
                    if (fds[at].fd != it->fd || fds[at].events != POLLIN) break;
                    if (fds[at].revents && !drain(*it)) {
                        it = reads.erase(it);
                    } else {
                        ++it;
                    }
                }
                // `at` now stands at the first write's entry. Writes appended by events in this
                // pass have none, and the test against fds.size() stops before them.
                for (auto it = writes.begin(); it != writes.end() && at < fds.size(); ++at) {
                    if (fds[at].fd != it->fd) break;
                    if (fds[at].revents && !feed(*it)) {
                        it = writes.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            expire();
        }
        // Callers still waiting in fetch() are answered before the thread ends.
        endTransfers();
        // This process's copy leaves the clipboard with it.
        destroyObjects();
    }

    // ---- calls (on the caller's thread)

    // The bytes of `mime` in the copy of the moment; the caller waits for
    // that read alone.
    Result fetch(const std::string& mime) {
        // Must not run on the clipboard thread: it would wait for a promise that only this thread
        // can fulfil.
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        if (!thread.post([this, mime, promise]() mutable { startRead(mime, std::move(promise)); })) return std::nullopt;
        return future.get();
    }

    // Another program's copy as the shared format rules read it: the
    // bodies of the names it offers (`types`), nothing for the others
    // without asking the clipboard's thread.
    clipboardformats::Fetch fetchFrom(std::vector<std::string> types) {
        // The returned function holds a plain `this`, so it may be used only while the Impl lives.
        // The names are shared, which keeps copies of it cheap.
        auto names = std::make_shared<std::vector<std::string>>(std::move(types));
        return [this, names](const std::string& n) -> Result {
            if (std::find(names->begin(), names->end(), n) == names->end()) return std::nullopt;
            return fetch(n);
        };
    }

    // What a call sees first: this process's copy, or the types of another's.
    struct Snapshot {
        bool local = false;
        std::vector<std::string> types;
        std::vector<std::filesystem::path> files;
    };
    Snapshot snapshot() {
        // One job gathers it all, so the flag, the types and the files belong to the same moment.
        // A fetch made later may meet a newer copy, and gets nullopt if that one lacks the type.
        return call([this] {
            Snapshot s;
            ensureConnected();
            s.local = local;
            if (local) {
                s.types = clipboardformats::typesOf(copy);
                s.files = clipboardformats::filesOf(copy);
            } else {
                s.types = offered();
            }
            return s;
        });
    }
};

WlrPasteboard::WlrPasteboard(std::string display, Options options) : impl_(std::make_shared<Impl>()) {
    // A reader that closes its pipe early would otherwise end the process with SIGPIPE. With the
    // signal ignored, write() fails and feed() drops the transfer.
    common::ignoreSigpipe();
    impl_->name = std::move(display);
    impl_->options = options;
    // The name and the options are set first, because the thread reads them without a lock. It
    // gets a plain pointer, so the destructor has to stop it before impl_ goes.
    impl_->thread.start("wayland.clipboard", [impl = impl_.get()] { impl->run(); });
    // The first connection is made before anyone asks.
    impl_->call([] { return true; });
}

WlrPasteboard::~WlrPasteboard() {
    impl_->thread.stop();
}

bool WlrPasteboard::connected() const {
    return impl_->isConnected.load();
}

std::int64_t WlrPasteboard::changeCount() const {
    return impl_->count.load();
}

std::vector<std::string> WlrPasteboard::types() const {
    auto s = impl_->snapshot();
    if (s.local) return s.types;
    if (s.types.empty()) return {};
    // Copied and not moved, because `offers` still looks into s.types.
    const auto fetch = impl_->fetchFrom(s.types);
    const auto offers = [&s](const std::string& n) {
        return std::find(s.types.begin(), s.types.end(), n) != s.types.end();
    };
    // Files count only if the offered list really names some, so its body is read first, and the
    // call may wait for the program that owns the copy.
    return clipboardformats::typesOffered(offers, !clipboardformats::readFiles(fetch).empty(), kWayland);
}

std::vector<std::filesystem::path> WlrPasteboard::fileURLs() const {
    auto s = impl_->snapshot();
    if (s.local) return s.files;
    return clipboardformats::readFiles(impl_->fetchFrom(std::move(s.types)));
}

std::optional<common::Bytes> WlrPasteboard::data(const std::string& type) {
    auto* impl = impl_.get();
    // Local data comes back as it is; a promise returns its provider, asked
    // here on the calling thread.
    struct Found {
        bool local = false;
        clipboardformats::LocalData data;
        std::vector<std::string> offered;
    };
    // Only the lookup is done on the clipboard thread. Running a provider or awaiting another
    // program's bytes happens on the caller's, so other calls and transfers go on meanwhile.
    auto found = impl->call([impl, type]() -> Found {
        impl->ensureConnected();
        if (!impl->local) return Found{false, {}, impl->offered()};
        return Found{true, clipboardformats::localData(impl->copy, type), {}};
    });
    if (found.local) return found.data.take(type);
    return clipboardformats::readData(type, kWayland, impl->fetchFrom(std::move(found.offered)));
}

std::optional<std::string> WlrPasteboard::string() {
    auto bytes = data(plainText);
    // nullopt says there is no text; an empty text comes back as an empty string.
    if (!bytes) return std::nullopt;
    return common::toString(*bytes);
}

// Starts a new own copy for writeItem() to fill. Until the first item the process holds a
// selection that offers no types, so other programs find the clipboard empty.
std::int64_t WlrPasteboard::clearContents() {
    auto* impl = impl_.get();
    return impl->call(
        [impl] {
            // Copies announced before this call are history, not news.
            if (impl->live()) {
                while (wl_display_prepare_read(impl->display) != 0) wl_display_dispatch_pending(impl->display);
                // With a timeout of 0 this takes only what has already arrived and does not wait.
                pollfd p{wl_display_get_fd(impl->display), POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {
                    wl_display_read_events(impl->display);
                } else {
                    wl_display_cancel_read(impl->display);
                }
                // onSelection() may run here, count another program's copy and reset `local`, so
                // the new state has to be set after it.
                wl_display_dispatch_pending(impl->display);
            }
            impl->copy.clear();
            impl->local = true;
            const auto n = ++impl->count;
            // Without a compositor the clear still holds in this process, and the copy goes out
            // once a connection is made.
            if (impl->ensureConnected()) impl->takeSelection();
            return n;
        },
        impl_->count.load());
}

common::Status WlrPasteboard::writeItem(Item item) {
    auto* impl = impl_.get();
    return impl->call(
        [impl, item = std::move(item)]() mutable -> common::Status {
            // Another program's copy resets `local`. Items meant for the copy before it are then
            // refused, and clearContents() has to be called again.
            if (!impl->local) return clipboardformats::takenSinceCleared();
            impl->copy.push_back(std::move(item));
            // Offers the whole copy again, old items included. Success means the item is stored,
            // also while no compositor is connected.
            impl->takeSelection();
            return {};
        },
        clipboardformats::stopped());
}

std::optional<common::Bytes> WlrPasteboard::pngFromImage(common::ByteView image) {
    return images::toPNG(image);
}

std::optional<common::Bytes> WlrPasteboard::tiffFromImage(common::ByteView image) {
    return images::toTIFF(image);
}

}  // namespace tolvane::platform
