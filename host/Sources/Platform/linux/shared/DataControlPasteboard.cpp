/*
 * Shares the clipboard of one Wayland seat through the wlr data-control protocol. connect() binds
 * the seat and manager, learns the present selection within a time limit, then watches the socket.
 * From there events arrive through incoming(): offers gather their MIME types, and a selection
 * event picks the current one and tells the link. read() fetches another program's copy through a
 * pipe, while own() puts up a source whose send requests serve() answers from the link. Everything
 * shares one display connection, and a failure or a finished device ends in lose(), which drops
 * all objects and reports the loss.
 */
#include "Platform/linux/shared/DataControlPasteboard.h"
#include "Platform/linux/shared/WaylandConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "Platform/linux/shared/ClipboardFormats.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kWaylandPasteboardCategory = "clipboard";
using Clock = std::chrono::steady_clock;
constexpr auto kWayland = clipboardformats::Clipboard::wayland;

// A deadline already past gives 0, so poll returns at once; a negative value would make it wait
// without end. The upper bound of 60000 keeps the result within an int.
int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60000));
}

// The descriptor of a reader this process has not answered yet: closed
// unless handed on.
struct ReaderEnd {
    int fd = -1;
    ~ReaderEnd() {
        if (fd >= 0) ::close(fd);
    }
    // Leaves -1 behind, so the destructor no longer closes a descriptor that now belongs to
    // someone else.
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

// The data-control selection of one seat, on the pasteboard's loop.
class WlrDataControl final : public SelectionProtocol {
public:
    WlrDataControl(std::string display, std::size_t maxTypes) : name(std::move(display)), maxTypes(maxTypes) {}

    // Has to come before connect(), which uses the link's loop and this timeout.
    void attach(SelectionLink& l) override {
        link = &l;
        timeout = l.limits().timeout;
    }
    std::string describe() const override { return "the Wayland clipboard of " + name; }
    clipboardformats::Clipboard naming() const override { return kWayland; }

    // The connection can be sound while the device is finished, so both are asked.
    bool live() const override { return display && device && !finished && wl_display_get_error(display) == 0; }

    bool connect() override {
        TOLVANE_CHECK_SEQUENCE(sequence);
        // A connection still held is given up through lose() rather than destroyObjects(), so the
        // link hears that its old state is gone.
        if (display) lose();
        display = connectWayland(name);
        if (!display) return false;
        registry = wl_display_get_registry(display);
        static const wl_registry_listener registryListener{&WlrDataControl::onGlobal, &WlrDataControl::onGlobalRemove};
        wl_registry_add_listener(registry, &registryListener, this);
        // The compositor announces its globals before it answers the sync, so after a full round
        // trip a missing seat or manager is really not offered.
        const bool listed = roundtrip(timeout);
        if (!listed || !seat || !manager) {
            // A round trip that timed out proves nothing about data-control, so only a complete
            // listing warns, and once however often connect() is tried.
            if (listed && !missingLogged) {
                missingLogged = true;
                Log::warn(kWaylandPasteboardCategory,
                          "the Wayland compositor at " + name + " offers no data-control; the clipboard is not shared");
            }
            // Puts every pointer back to null, so a later connect() starts afresh. The link learns
            // of the failure from the answer, not through lost().
            destroyObjects();
            return false;
        }
        device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
        static const zwlr_data_control_device_v1_listener deviceListener{&WlrDataControl::onDataOffer, &WlrDataControl::onSelection,
                                                                         &WlrDataControl::onFinished, &WlrDataControl::onPrimary};
        zwlr_data_control_device_v1_add_listener(device, &deviceListener, this);
        // The selection of the moment comes first.
        settling = true;
        // A new device is told the current selection at once; this round trip takes it in, and
        // onSelection() records it without calling otherCopied().
        const bool answered = roundtrip(timeout);
        settling = false;
        if (!answered || !live()) {
            destroyObjects();
            return false;
        }
        // Watched only now, since the round trips above read the socket themselves.
        watching = link->loop().watch(wl_display_get_fd(display), POLLIN, [this](short) { incoming(); });
        return true;
    }

    void close() override { destroyObjects(); }

    // Copies announced before now are taken in.
    void settle() override {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        // A zero timeout takes only what has already arrived. A successful prepare_read has to be
        // followed by either a read or a cancel, hence the two branches.
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            wl_display_read_events(display);
        } else {
            wl_display_cancel_read(display);
        }
        wl_display_dispatch_pending(display);
    }

    void offered(std::function<void(std::vector<std::string>)> done) override {
        std::vector<std::string> types;
        // With no selection, or while this process holds it, the list is empty.
        if (auto it = offers.find(selection); selection && it != offers.end()) types = it->second.types;
        done(std::move(types));
    }

    void read(const std::string& mime, SelectionReadDone done) override {
        TOLVANE_CHECK_SEQUENCE(sequence);
        int fds[2];
        if (!live() || !selection || ::pipe2(fds, O_CLOEXEC) != 0) return done({});
        zwlr_data_control_offer_v1_receive(selection, mime.c_str(), fds[1]);
        // The request must go out before anyone can write to the pipe. Our own write end is closed
        // right after: while it stayed open here, the reader would never see end of file.
        wl_display_flush(display);
        ::close(fds[1]);
        link->readPipe(fds[0], std::move(done));
    }

    void afterCall() override {
        if (!display) return;
        // Also where a device marked finished during dispatch is noticed, through live(). EAGAIN
        // only means the socket is full for now; the requests stay buffered for a later flush.
        if (!live() || wl_display_dispatch_pending(display) < 0 ||
            (wl_display_flush(display) < 0 && errno != EAGAIN)) {
            lose();
        }
    }

private:
    std::string name;
    std::size_t maxTypes;
    SelectionLink* link = nullptr;
    std::chrono::milliseconds timeout{3000};

    common::SequenceChecker sequence{common::SequenceChecker::detached};
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    common::IoLoop::Watch watching;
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
    // Owns the offers: erasing an entry goes together with destroying its proxy, or the proxy
    // would leak.
    std::map<zwlr_data_control_offer_v1*, Offer> offers;
    // Another program's copy: its offer (none when the clipboard is empty).
    zwlr_data_control_offer_v1* selection = nullptr;
    // The source that holds the selection for this process's copy until
    // another program's copy cancels it.
    zwlr_data_control_source_v1* source = nullptr;

    // ---- the connection

    void destroyObjects() {
        // The watch goes before the display closes its descriptor, and the proxies go before the
        // connection they belong to.
        watching.reset();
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
            // Sends the destroy requests still buffered, which disconnecting alone would not do.
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
        display = nullptr;
        finished = false;
    }

    // The compositor went away (or ended the device): what was on its
    // clipboard is gone, and so are the transfers of it.
    void lose() {
        // Read before destroyObjects() clears it, so one loss is reported once and a call without
        // a connection reports nothing.
        const bool was = display != nullptr;
        destroyObjects();
        if (was) link->lost();
    }

    // What the compositor sent.
    void incoming() {
        if (!display) return;
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return lose();
        // Sends the requests the listeners have just made and lets go if one of the events
        // finished the device.
        afterCall();
    }

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t id, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<WlrDataControl*>(data);
        // The first seat announced is the one used; later ones are passed over.
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
        } else if (!self->manager && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
            (void)version;
            self->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, id, &zwlr_data_control_manager_v1_interface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

    // A round trip to the compositor, bounded: one that stopped answering
    // costs at most `limit`.
    bool roundtrip(std::chrono::milliseconds limit) {
        bool done = false;
        wl_callback* sync = wl_display_sync(display);
        static const wl_callback_listener syncListener{
            [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(sync, &syncListener, &done);
        const auto end = Clock::now() + limit;
        // Asked again after dispatching, because that may be what delivers the answer; polling
        // then would wait for an event already taken.
        while (!done && wl_display_dispatch_pending(display) >= 0 && !done) {
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display);
                break;
            }
            pollfd p{wl_display_get_fd(display), POLLIN, 0};
            // Counted from a fixed end, so unrelated events don't extend the wait: with a limit of
            // 3000 ms and 1200 gone, this polls for at most 1800.
            if (::poll(&p, 1, millisecondsUntil(end)) <= 0) {
                wl_display_cancel_read(display);
                break;
            }
            if (wl_display_read_events(display) < 0) break;
        }
        // The listener writes to a local variable, so a late answer must not find the callback
        // alive after this returns.
        wl_callback_destroy(sync);
        return done;
    }

    // ---- events

    static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<WlrDataControl*>(data);
        static const zwlr_data_control_offer_v1_listener offerListener{&WlrDataControl::onOfferType};
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
        // Creates the empty entry that onOfferType() fills; types for an offer not listed here are
        // ignored.
        self->offers[offer];
    }

    static void onOfferType(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
        auto* self = static_cast<WlrDataControl*>(data);
        auto it = self->offers.find(offer);
        if (it == self->offers.end() || !mime) return;
        auto& types = it->second.types;
        // With a limit of 3, the first three different types are kept and whatever follows is
        // dropped.
        if (types.size() >= self->maxTypes) {
            if (!self->cutLogged) {
                self->cutLogged = true;
                Log::warn(kWaylandPasteboardCategory, "a copy offered more than " +
                                                          std::to_string(self->maxTypes) +
                                                          " formats; the rest are passed over");
            }
            return;
        }
        if (std::find(types.begin(), types.end(), mime) == types.end()) types.emplace_back(mime);
    }

    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<WlrDataControl*>(data);
        // Offers before this one are no one's now.
        for (auto it = self->offers.begin(); it != self->offers.end();) {
            // A null offer, meaning an empty clipboard, matches no entry, so all of them go.
            if (it->first == offer) {
                ++it;
                continue;
            }
            zwlr_data_control_offer_v1_destroy(it->first);
            it = self->offers.erase(it);
        }
        // The offer it named may just have been destroyed. While this process has a source it
        // stays null, so offered() and read() don't hand back our own copy.
        self->selection = nullptr;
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
        self->link->otherCopied();
    }

    static void onFinished(void* data, zwlr_data_control_device_v1*) {
        // The seat went: the clipboard is gone with it (let go after this event).
        static_cast<WlrDataControl*>(data)->finished = true;
    }

    // Does nothing, but the listener needs the slot filled: libwayland can't call a null handler.
    static void onPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}

    static void onSend(void* data, zwlr_data_control_source_v1* source, const char* mime, std::int32_t fd) {
        auto* self = static_cast<WlrDataControl*>(data);
        // The descriptor is ours once the event arrives, so a request that is not served still has
        // to close it.
        if (source != self->source || !mime) {
            ::close(fd);
            return;
        }
        self->serve(mime, fd);
    }

    static void onCancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<WlrDataControl*>(data);
        // Clearing it lets the next onSelection() take the offer as another program's copy. A
        // source that is no longer the current one is only destroyed.
        if (source == self->source) self->source = nullptr;
        zwlr_data_control_source_v1_destroy(source);
    }

    // ---- owning

    // Sets the selection to a new source offering `formats` (none right
    // after clearContents()).
    void own(const std::vector<std::string>& formats) override {
        if (!live()) return;
        auto* next = zwlr_data_control_manager_v1_create_data_source(manager);
        static const zwlr_data_control_source_v1_listener sourceListener{&WlrDataControl::onSend, &WlrDataControl::onCancelled};
        zwlr_data_control_source_v1_add_listener(next, &sourceListener, this);
        // The types have to be named before the source becomes the selection; the protocol treats
        // a later offer as an error.
        for (const auto& mime : formats) zwlr_data_control_source_v1_offer(next, mime.c_str());
        // Set before the old source is destroyed, so the clipboard is not left without an owner in
        // between.
        zwlr_data_control_device_v1_set_selection(device, next);
        // The one it replaces is no longer asked for anything.
        if (source) zwlr_data_control_source_v1_destroy(source);
        source = next;
        wl_display_flush(display);
    }

    void serve(const std::string& mime, int fd) {
        // Shared by the copies of the callback. With a body, release() passes the descriptor on to
        // writePipe(); without one, or if the callback is dropped uncalled, the last copy closes
        // it and the reader sees an empty answer instead of waiting.
        auto reader = std::make_shared<ReaderEnd>();
        reader->fd = fd;
        link->provide(mime, [this, reader](std::optional<common::Bytes> body) {
            if (body) link->writePipe(reader->release(), std::move(*body));
        });
    }
};

DataControlPasteboard::DataControlPasteboard(std::string display, Options options)
    : SelectionPasteboard("wayland.clipboard", std::make_unique<WlrDataControl>(std::move(display), options.maxTypes),
                          options) {}

}  // namespace tolvane::platform
