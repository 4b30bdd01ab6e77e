/*
 * Takes the clipboard through the wlroots data-control protocol, which needs neither a window nor
 * the keyboard's focus, and answers pastes in a chosen way. open() does the set-up on the caller's
 * thread, up to a round trip after claiming the selection; a thread then serves the paste
 * requests. There is no mutex: after that hand-over the test's side touches only the atomics and
 * the wake pipe, and the destructor joins the thread before it releases the rest.
 */
#include "Platform/linux/testing/WaylandClipboardOwner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/Process.h"

namespace tolvane::platform::testing {

struct WaylandClipboardOwner::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    zwlr_data_control_source_v1* source = nullptr;
    zwlr_data_control_offer_v1* offer = nullptr;
    // Like `answer`, set in open() before the thread starts and only read afterwards, so it needs
    // no lock.
    common::Bytes body;
    Answer answer = Answer::body;
    std::vector<int> held;  // pipes answered never, or dripping
    // Atomic because the test may read it through asked() while the thread counts.
    std::atomic<int> asked{0};
    std::atomic<bool> stop{false};
    int wake[2] = {-1, -1};
    std::thread thread;

    // `stop` is set before the wake byte, so the woken thread sees it. The join comes before the
    // held pipes are closed, as the thread may still write to them, and the connection goes after
    // the proxies made on it.
    ~Impl() {
        stop = true;
        if (wake[1] >= 0) [[maybe_unused]]
            auto n = ::write(wake[1], "x", 1);
        if (thread.joinable()) thread.join();
        for (int fd : held) ::close(fd);
        if (source) zwlr_data_control_source_v1_destroy(source);
        if (offer) zwlr_data_control_offer_v1_destroy(offer);
        if (device) zwlr_data_control_device_v1_destroy(device);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) {
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t) {
        auto* self = static_cast<Impl*>(data);
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            // Version 1 and no listener are enough: the seat only serves to ask for its
            // data-control device.
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
            self->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, id, &zwlr_data_control_manager_v1_interface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

    static void onOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
    // Offers are not read here: each goes when the next selection comes.
    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        if (self->offer) zwlr_data_control_offer_v1_destroy(self->offer);
        self->offer = offer;
    }
    static void onFinished(void*, zwlr_data_control_device_v1*) {}
    // Only fills the listener's slot: the primary-selection event came with version 2 of the
    // protocol, and version 1 is bound.
    static void onPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}

    static void onSend(void* data, zwlr_data_control_source_v1*, const char*, std::int32_t fd) {
        auto* self = static_cast<Impl*>(data);
        // Counted before the answer is chosen, so a paste left hanging counts too. The MIME type
        // is ignored: each offered type gets the same body.
        ++self->asked;
        // A held pipe is made non-blocking, so that a drip into a full one fails at once and does
        // not stop the thread.
        if (self->answer != Answer::body) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            self->held.push_back(fd);
            return;
        }
        std::size_t sent = 0;
        // Runs on the event thread: a body larger than the pipe can hold may wait here for its
        // reader, and other events wait with it.
        while (sent < self->body.size()) {
            const auto n = ::write(fd, self->body.data() + sent, self->body.size() - sent);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        ::close(fd);
    }
    // Losing the selection changes nothing here: the source stays until ~Impl, and pipes already
    // held stay open.
    static void onCancelled(void*, zwlr_data_control_source_v1*) {}

    void run() {
        auto last = std::chrono::steady_clock::now();
        while (!stop) {
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            wl_display_flush(display);
            pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
            // The short timeout lets the drip below run without Wayland events. With idle passes
            // at about 20, 40 and 60 ms after the last drip, the third is the first past 50 and
            // writes the next byte.
            const int r = ::poll(fds, 2, 20);
            if (r > 0 && (fds[0].revents & POLLIN)) {
                if (wl_display_read_events(display) < 0) break;
            } else {
                wl_display_cancel_read(display);
            }
            if (wl_display_dispatch_pending(display) < 0) break;
            if (answer == Answer::drip && std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(50)) {
                last = std::chrono::steady_clock::now();
                for (int fd : held) [[maybe_unused]] auto n = ::write(fd, "d", 1);
            }
        }
        // A compositor that went away: what was held keeps dripping until the test ends.
        while (!stop && answer == Answer::drip) {
            for (int fd : held) [[maybe_unused]] auto n = ::write(fd, "d", 1);
            // A 50 ms sleep that the destructor's wake byte cuts short. For answers other than
            // drip the loop is skipped and the thread ends, while the held pipes stay open until
            // ~Impl.
            pollfd w{wake[0], POLLIN, 0};
            ::poll(&w, 1, 50);
        }
    }
};

std::unique_ptr<WaylandClipboardOwner> WaylandClipboardOwner::open(const std::string& display,
                                                                   std::vector<std::string> types, common::Bytes body,
                                                                   Answer answer, std::string& why) {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process,
    // and a drip goes on writing whether or not its reader is still there.
    common::ignoreSigpipe();
    std::unique_ptr<WaylandClipboardOwner> owner(new WaylandClipboardOwner());
    owner->impl_ = std::make_unique<Impl>();
    auto& c = *owner->impl_;
    c.body = std::move(body);
    c.answer = answer;
    if (::pipe2(c.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = "no pipe";
        return nullptr;
    }
    c.display = wl_display_connect(display.c_str());
    if (!c.display) {
        why = "no Wayland compositor at " + display;
        return nullptr;
    }
    c.registry = wl_display_get_registry(c.display);
    static const wl_registry_listener registryListener{&Impl::onGlobal, &Impl::onGlobalRemove};
    wl_registry_add_listener(c.registry, &registryListener, &c);
    // The registry announces the globals within this round trip, so a seat or manager still null
    // after it was not offered.
    if (wl_display_roundtrip(c.display) < 0 || !c.seat || !c.manager) {
        why = "the compositor offers no data-control";
        return nullptr;
    }
    c.device = zwlr_data_control_manager_v1_get_data_device(c.manager, c.seat);
    static const zwlr_data_control_device_v1_listener deviceListener{&Impl::onOffer, &Impl::onSelection,
                                                                     &Impl::onFinished, &Impl::onPrimary};
    zwlr_data_control_device_v1_add_listener(c.device, &deviceListener, &c);
    c.source = zwlr_data_control_manager_v1_create_data_source(c.manager);
    static const zwlr_data_control_source_v1_listener sourceListener{&Impl::onSend, &Impl::onCancelled};
    zwlr_data_control_source_v1_add_listener(c.source, &sourceListener, &c);
    // Offering a type after set_selection is a protocol error, so the list goes first.
    for (const auto& t : types) zwlr_data_control_source_v1_offer(c.source, t.c_str());
    zwlr_data_control_device_v1_set_selection(c.device, c.source);
    // The requests above are only queued; this sends them and waits until the compositor has
    // handled them, so that a protocol error shows here. A paste that comes during the wait is
    // answered on the caller's thread.
    if (wl_display_roundtrip(c.display) < 0) {
        why = "the compositor refused the selection";
        return nullptr;
    }
    // Started last, so that two threads do not dispatch at once. `c` stays valid when `owner` is
    // returned, as Impl lives on the heap.
    c.thread = std::thread([&c] { c.run(); });
    return owner;
}

WaylandClipboardOwner::~WaylandClipboardOwner() = default;

int WaylandClipboardOwner::asked() const {
    return impl_->asked.load();
}

}  // namespace tolvane::platform::testing
