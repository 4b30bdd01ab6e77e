/*
 * Acts as a program that copies and pastes over the Wayland connection of an ordinary window.
 * open() adds its own registry, keyboard and data-device listeners to that connection, then starts
 * a thread that reads and dispatches events from there on. Those events keep the focus, the latest
 * serial and the current selection up to date; copy(), paste() and the queries use that state from
 * the test's thread under one mutex. Data pasted from its own copy is written by separate writer
 * threads, so a slow reader does not hold up the events. copy() needs a keyboard enter event to
 * have come first.
 */
#include "Platform/linux/testing/WaylandClipboardClient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/linux/testing/WaylandPainter.h"

namespace tolvane::platform::testing {

// Shared by the test's thread and `thread`, whose callbacks get this object as their data pointer.
// It lives on the heap and does not move, so a plain reference to it stays good.
struct WaylandClipboardClient::Impl {
    // Declared first and so destroyed last: the body of ~Impl destroys the proxies below while the
    // window still exists.
    std::unique_ptr<WaylandPainter> window;
    // Borrowed from the window through open()'s callback: ~Impl flushes it but does not disconnect
    // it.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_data_device_manager* manager = nullptr;
    wl_data_device* device = nullptr;

    // Guards everything below and every request; the thread holds it while
    // it dispatches.
    mutable std::mutex lock;
    wl_surface* focus = nullptr;
    std::uint32_t serial = 0;  // of the latest keyboard event
    std::map<wl_data_offer*, std::vector<std::string>> offers;  // announced, not yet the selection
    wl_data_offer* selection = nullptr;
    std::vector<std::string> selectionTypes;
    wl_data_source* source = nullptr;
    // Looked up when a paste comes, so copy() replaces it and `serving` under the same lock as the
    // source they belong to.
    std::map<std::string, common::Bytes> copied;
    Serving serving = Serving::answer;
    std::vector<int> heldPipes;  // pipes of pastes never finished
    std::vector<std::thread> writers;

    // A byte written to wake[1] ends run()'s poll early. Nothing reads it back, since it is sent
    // once, at the end.
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread thread;

    // The dispatching thread is joined first, because it alone adds writers and held pipes; after
    // that both lists are final and the state can be used without the lock.
    ~Impl() {
        stopping = true;
        if (wake[1] >= 0) [[maybe_unused]] auto n = ::write(wake[1], "x", 1);
        if (thread.joinable()) thread.join();
        for (auto& w : writers) w.join();
        for (int fd : heldPipes) ::close(fd);
        if (source) wl_data_source_destroy(source);
        if (selection) wl_data_offer_destroy(selection);
        for (auto& [offer, types] : offers) wl_data_offer_destroy(offer);
        if (device) wl_data_device_destroy(device);
        if (manager) wl_data_device_manager_destroy(manager);
        if (keyboard) wl_keyboard_destroy(keyboard);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_flush(display);
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    static Impl* of(void* data) { return static_cast<Impl*>(data); }

    // Keeps the first seat and the first data-device manager and ignores later ones.
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = of(data);
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
            static const wl_seat_listener listener{&onCapabilities, &onSeatName};
            wl_seat_add_listener(self->seat, &listener, self);
        } else if (!self->manager && std::strcmp(interface, wl_data_device_manager_interface.name) == 0) {
            self->manager = static_cast<wl_data_device_manager*>(
                wl_registry_bind(registry, name, &wl_data_device_manager_interface, 3));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
    static void onSeatName(void*, wl_seat*, const char*) {}
    static void onCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = of(data);
        // Capabilities can be announced more than once; the second check keeps it to one keyboard,
        // so that none is leaked.
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard) {
            self->keyboard = wl_seat_get_keyboard(seat);
            static const wl_keyboard_listener listener{&onKeymap, &onEnter, &onLeave, &onKey, &onModifiers, &onRepeat};
            wl_keyboard_add_listener(self->keyboard, &listener, self);
        }
    }
    // The receiver owns the keymap's descriptor; left open, each keymap event would leak one.
    static void onKeymap(void*, wl_keyboard*, std::uint32_t, int fd, std::uint32_t) { ::close(fd); }
    static void onEnter(void* data, wl_keyboard*, std::uint32_t serial, wl_surface* surface, wl_array*) {
        of(data)->focus = surface;
        of(data)->serial = serial;
    }
    static void onLeave(void* data, wl_keyboard*, std::uint32_t, wl_surface*) { of(data)->focus = nullptr; }
    // Presses and releases both bring a serial, and the next copy() passes the latest to the
    // compositor.
    static void onKey(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t, std::uint32_t, std::uint32_t) {
        of(data)->serial = serial;
    }
    static void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) {}
    static void onRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    // An offer comes before its purpose is known: first this event, then one onOffer per MIME
    // type, then onSelection naming it. The map holds the types in between. The listener's null
    // slots are drag-and-drop events.
    static void onDataOffer(void* data, wl_data_device*, wl_data_offer* offer) {
        auto* self = of(data);
        self->offers[offer];
        static const wl_data_offer_listener listener{&onOffer, nullptr, nullptr};
        wl_data_offer_add_listener(offer, &listener, self);
    }
    static void onOffer(void* data, wl_data_offer* offer, const char* mimeType) {
        auto* self = of(data);
        if (auto it = self->offers.find(offer); it != self->offers.end()) it->second.emplace_back(mimeType);
    }
    static void onDeviceEnter(void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t,
                              wl_data_offer*) {}
    static void onDeviceLeave(void*, wl_data_device*) {}
    static void onDeviceMotion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
    static void onDrop(void*, wl_data_device*) {}
    // Takes over the offer: the earlier selection's proxy is destroyed, and the new one leaves
    // `offers`, so ~Impl does not destroy it twice. A null offer means there is no selection to
    // show; it matches nothing in the map and leaves the types empty.
    static void onSelection(void* data, wl_data_device*, wl_data_offer* offer) {
        auto* self = of(data);
        if (self->selection && self->selection != offer) wl_data_offer_destroy(self->selection);
        self->selection = offer;
        self->selectionTypes.clear();
        if (auto it = self->offers.find(offer); it != self->offers.end()) {
            self->selectionTypes = std::move(it->second);
            self->offers.erase(it);
        }
    }

    static void onTarget(void*, wl_data_source*, const char*) {}
    // Runs on the dispatching thread with the lock held and owns `fd` from here: each path closes
    // it, keeps it in heldPipes or hands it to a writer.
    static void onSend(void* data, wl_data_source*, const char* mimeType, int fd) {
        auto* self = of(data);
        const auto it = self->copied.find(mimeType);
        // A type that was not offered gets an empty body: the close alone gives the reader its
        // end.
        if (it == self->copied.end()) {
            ::close(fd);
            return;
        }
        if (self->serving == Serving::never) {
            self->heldPipes.push_back(fd);
            return;
        }
        // The writer gets its own copy, since copy() may replace `copied` while a slow reader is
        // still taking this one.
        auto body = std::make_shared<common::Bytes>(it->second);
        const bool half = self->serving == Serving::halfThenStall;
        // A 5-byte body shrinks to 2 bytes. The duplicate keeps the pipe open after the writer
        // closes its own descriptor, so the reader gets those bytes but no end until ~Impl.
        if (half) {
            body->resize(body->size() / 2);
            self->heldPipes.push_back(::dup(fd));
        }
        // The reader takes it at its own pace.
        self->writers.emplace_back([fd, body] {
            std::size_t done = 0;
            while (done < body->size()) {
                const ssize_t n = ::write(fd, body->data() + done, body->size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) {
                    // The compositor may hand over a pipe that does not block.
                    pollfd p{fd, POLLOUT, 0};
                    // On such a pipe, ten seconds without room make the writer give up, so that
                    // ~Impl can join it.
                    if (::poll(&p, 1, 10000) <= 0) break;
                    continue;
                }
                if (n <= 0) break;
                done += std::size_t(n);
            }
            ::close(fd);
        });
    }
    // Clearing `source` keeps copy() and ~Impl from destroying the same proxy again.
    static void onCancelled(void* data, wl_data_source* source) {
        auto* self = of(data);
        if (self->source == source) self->source = nullptr;
        wl_data_source_destroy(source);
    }

    // Polls without the lock, so that copy(), paste() and the queries get in between events.
    // libwayland refuses prepare_read while events are queued, hence the dispatch loop before it.
    // A prepared read must end in read_events or cancel_read, also when only the wake pipe or the
    // 100 ms timeout ended the poll.
    void run() {
        while (!stopping) {
            while (wl_display_prepare_read(display) != 0) {
                std::lock_guard guard(lock);
                wl_display_dispatch_pending(display);
            }
            wl_display_flush(display);
            pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, 100) > 0 && (fds[0].revents & POLLIN)) {
                if (wl_display_read_events(display) < 0) break;
            } else {
                wl_display_cancel_read(display);
            }
            std::lock_guard guard(lock);
            if (wl_display_dispatch_pending(display) < 0) break;
        }
    }
};

// Failures leave the cleanup to ~Impl, which checks each handle first and so can run on a
// half-built object.
std::unique_ptr<WaylandClipboardClient> WaylandClipboardClient::open(const std::string& display, std::string& why) {
    std::unique_ptr<WaylandClipboardClient> client(new WaylandClipboardClient());
    client->impl_ = std::make_unique<Impl>();
    auto& d = *client->impl_;
    auto listen = [&d](wl_display* connection) {
        d.display = connection;
        d.registry = wl_display_get_registry(connection);
        static const wl_registry_listener registryListener{&Impl::onGlobal, &Impl::onGlobalRemove};
        wl_registry_add_listener(d.registry, &registryListener, &d);
        // This round trip brings the globals, which are bound as they come. The seat's
        // capabilities answer that bind, so it takes the second round trip to get them and create
        // the keyboard.
        wl_display_roundtrip(connection);
        if (d.seat && d.manager) {
            d.device = wl_data_device_manager_get_data_device(d.manager, d.seat);
            static const wl_data_device_listener listener{&Impl::onDataOffer,    &Impl::onDeviceEnter,
                                                          &Impl::onDeviceLeave,  &Impl::onDeviceMotion,
                                                          &Impl::onDrop,         &Impl::onSelection};
            wl_data_device_add_listener(d.device, &listener, &d);
        }
        wl_display_roundtrip(connection);
    };
    d.window = WaylandPainter::open(display, {0x204020, 0x204020, 0x204020, 0x204020}, why, listen);
    if (!d.window) return nullptr;
    if (!d.device) {
        why = "the compositor has no seat or no wl_data_device_manager";
        return nullptr;
    }
    if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = "no pipe";
        return nullptr;
    }
    // Started last: until here the callbacks ran on the caller's thread without the lock.
    d.thread = std::thread([&d] { d.run(); });
    return client;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
WaylandClipboardClient::~WaylandClipboardClient() = default;

bool WaylandClipboardClient::keyboardFocus() const {
    std::lock_guard guard(impl_->lock);
    return impl_->focus && impl_->focus == impl_->window->surface();
}

// True means the request was sent, not that the compositor accepted it.
bool WaylandClipboardClient::copy(std::map<std::string, common::Bytes> data, Serving serving) {
    auto& d = *impl_;
    std::lock_guard guard(d.lock);
    if (!d.focus) return false;
    // The old copy goes only after the new one is the selection: between
    // the two the compositor would put a saved copy of its own.
    wl_data_source* old = d.source;
    d.copied = std::move(data);
    d.serving = serving;
    d.source = wl_data_device_manager_create_data_source(d.manager);
    static const wl_data_source_listener listener{&Impl::onTarget, &Impl::onSend, &Impl::onCancelled,
                                                  nullptr,          nullptr,       nullptr};
    wl_data_source_add_listener(d.source, &listener, &d);
    for (const auto& [mime, body] : d.copied) wl_data_source_offer(d.source, mime.c_str());
    // The types are offered before this, so the selection is announced with its full list. The
    // lock, held since the top, also keeps onCancelled from destroying `old` before the line below
    // does.
    wl_data_device_set_selection(d.device, d.source, d.serial);
    if (old) wl_data_source_destroy(old);
    wl_display_flush(d.display);
    return true;
}

std::vector<std::string> WaylandClipboardClient::offered() const {
    std::lock_guard guard(impl_->lock);
    return impl_->selection ? impl_->selectionTypes : std::vector<std::string>{};
}

// Has the selection's owner write into a pipe and reads to its end. The lock is released before
// reading: if the selection is this program's own copy, the dispatching thread needs it to run
// onSend, and the paste would otherwise wait for itself.
std::optional<common::Bytes> WaylandClipboardClient::paste(const std::string& mimeType, std::chrono::milliseconds limit) {
    auto& d = *impl_;
    int fds[2];
    {
        std::lock_guard guard(d.lock);
        if (!d.selection || ::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        // libwayland sends a duplicate of the descriptor, so the local write end is closed
        // afterwards; while it stayed open, the reads below would not see the end.
        wl_data_offer_receive(d.selection, mimeType.c_str(), fds[1]);
        wl_display_flush(d.display);
    }
    ::close(fds[1]);
    common::Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::uint8_t buffer[65536];
    for (;;) {
        // One deadline covers the whole paste, not each read: with a limit of 10000 ms and 4000
        // spent, poll waits at most 6000. Reaching it drops what was read, so a body that stalls
        // halfway gives nullopt, not half the data.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) {
            ::close(fds[0]);
            return std::nullopt;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An immediate end gives an empty body, which is not the same as nullopt.
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fds[0]);
    return out;
}

std::uint32_t WaylandClipboardClient::inputSerial() const {
    std::lock_guard guard(impl_->lock);
    return impl_->serial;
}

}  // namespace tolvane::platform::testing
