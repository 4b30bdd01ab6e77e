/*
 * Shows a plain window on a Wayland compositor, paints solid colours into it and can tell when a
 * picture was drawn or presented. open() connects, binds the globals, waits for the first
 * configure and paints. Each later picture waits for the pacing, takes a buffer the compositor has
 * released, fills it and commits it. Nothing runs on its own: new sizes, buffer releases and
 * handlers are dealt with only while a call reads the connection, so a caller that has stopped
 * painting must keep calling readEvents() to hear of its last pictures.
 */
#include "Platform/linux/testing/WaylandPainter.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <presentation-time-client-protocol.h>
#include <xdg-shell-client-protocol.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

namespace tolvane::platform::testing {

struct WaylandPainter::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* shell = nullptr;
    wp_presentation* presentation = nullptr;
    // Comes in an event after the bind, so it can still be empty though `presentation` is set.
    std::optional<int> presentationClock;
    wl_surface* surface = nullptr;
    xdg_surface* shellSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    int width = 0;
    int height = 0;
    // Set by the first configure and not unset again; no buffer may be attached before it.
    bool configured = false;
    // Shared-memory buffers: the compositor may read one until it releases
    // it (sway's software renderer reads it as it draws), so a picture is
    // drawn into one it released, the last picture copied in first when
    // only part of it changes.
    struct Buffer {
        wl_buffer* buffer = nullptr;
        std::uint32_t* pixels = nullptr;
        bool busy = false;  // attached, not released yet
    };
    // Held by pointer so that a Buffer stays put while the vector grows: its address is the data
    // of its release listener.
    std::vector<std::unique_ptr<Buffer>> buffers;
    Buffer* shown = nullptr;  // holding the picture committed last
    std::uint32_t* pixels = nullptr;  // of the buffer being drawn
    // Bytes in each buffer now held. After a configure it still goes with the old width and
    // height, until takeBuffer() notices.
    std::size_t size = 0;
    static constexpr std::size_t kMaxBuffers = 4;
    bool paced = false;
    std::chrono::steady_clock::time_point committed;  // the last picture's commit
    wl_callback* frame = nullptr;  // the last picture's, until drawn
    // The pictures whose fate the compositor is yet to tell.
    struct Followed {
        Impl* impl = nullptr;
        // The word `struct` is needed here: the protocol's header has a function of the same name,
        // which hides the type.
        struct wp_presentation_feedback* feedback = nullptr;
        ShownHandler onShown;
    };
    // A list, as `drawn` is, because each entry's address is its listener's data and must outlast
    // the adding and removing of others.
    std::list<Followed> followed;
    // The pictures whose frame callback is yet to come.
    struct Drawn {
        Impl* impl = nullptr;
        wl_callback* callback = nullptr;
        DrawnHandler onDrawn;
    };
    std::list<Drawn> drawn;

    // Pictures still pending are forgotten without a call to their handlers. The order matters:
    // the toplevel goes before its xdg_surface, that before the surface, and all of them before
    // the shell; the connection goes last, as the other destroys need it.
    ~Impl() {
        for (auto& f : followed) wp_presentation_feedback_destroy(f.feedback);
        for (auto& d : drawn) wl_callback_destroy(d.callback);
        if (presentation) wp_presentation_destroy(presentation);
        if (frame) wl_callback_destroy(frame);
        dropBuffers();
        if (toplevel) xdg_toplevel_destroy(toplevel);
        if (shellSurface) xdg_surface_destroy(shellSurface);
        if (surface) wl_surface_destroy(surface);
        if (shell) xdg_wm_base_destroy(shell);
        if (shm) wl_shm_destroy(shm);
        if (compositor) wl_compositor_destroy(compositor);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = static_cast<Impl*>(data);
        // Version 4 is what commit() needs for wl_surface_damage_buffer. open() insists on this
        // global, wl_shm and xdg_wm_base; presentation may be missing.
        if (std::strcmp(interface, wl_compositor_interface.name) == 0)
            self->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        if (std::strcmp(interface, wl_shm_interface.name) == 0)
            self->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
            self->shell = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        if (std::strcmp(interface, wp_presentation_interface.name) == 0) {
            self->presentation =
                static_cast<wp_presentation*>(wl_registry_bind(registry, name, &wp_presentation_interface, 1));
            static const wp_presentation_listener listener{&onClockId};
            wp_presentation_add_listener(self->presentation, &listener, self);
        }
    }
    static void onClockId(void* data, wp_presentation*, std::uint32_t clock) {
        static_cast<Impl*>(data)->presentationClock = int(clock);
    }

    // The feedback of one picture: the compositor sends one of presented
    // and discarded, and the feedback is gone after either.
    static void onSyncOutput(void*, struct wp_presentation_feedback*, wl_output*) {}
    // Joins the two halves of the seconds and makes one count of nanoseconds: high 0, low 12 and
    // 500 ns give 12000000500.
    static void onPresented(void* data, struct wp_presentation_feedback*, std::uint32_t secondsHigh,
                            std::uint32_t secondsLow, std::uint32_t nanoseconds, std::uint32_t refresh, std::uint32_t,
                            std::uint32_t, std::uint32_t) {
        const std::int64_t seconds = std::int64_t((std::uint64_t(secondsHigh) << 32) | secondsLow);
        settle(data, Shown{true, seconds * 1'000'000'000 + std::int64_t(nanoseconds), refresh});
    }
    static void onDiscarded(void* data, struct wp_presentation_feedback*) { settle(data, Shown{}); }
    // Takes what it needs out of the entry before remove_if frees it. The handler runs last, when
    // the list no longer holds the entry, so it may ask for another picture and add to the list.
    static void settle(void* data, const Shown& shown) {
        auto* f = static_cast<Followed*>(data);
        Impl* self = f->impl;
        wp_presentation_feedback_destroy(f->feedback);
        ShownHandler onShown = std::move(f->onShown);
        self->followed.remove_if([f](const Followed& g) { return &g == f; });
        if (onShown) onShown(shown);
    }

    // Ends an entry in the same order as settle(). `ms` is the compositor's own time for the
    // frame, passed on as it came.
    static void onDrawnDone(void* data, wl_callback*, std::uint32_t ms) {
        auto* d = static_cast<Drawn*>(data);
        Impl* self = d->impl;
        wl_callback_destroy(d->callback);
        DrawnHandler onDrawn = std::move(d->onDrawn);
        self->drawn.remove_if([d](const Drawn& e) { return &e == d; });
        if (onDrawn) onDrawn(ms);
    }

    // Asks for the frame callback of the picture committed next.
    void followDrawing(DrawnHandler onDrawn) {
        auto& d = drawn.emplace_back();
        d.impl = this;
        d.onDrawn = std::move(onDrawn);
        // The request joins the surface's pending state, so it must be made before the commit it
        // is meant for.
        d.callback = wl_surface_frame(surface);
        static const wl_callback_listener listener{&onDrawnDone};
        wl_callback_add_listener(d.callback, &listener, &d);
    }

    // Asks what becomes of the picture committed next.
    void follow(ShownHandler onShown) {
        // Without presentation or its clock the handler is dropped and never called;
        // presentationClock() lets a caller know beforehand.
        if (!presentation || !presentationClock) return;
        auto& f = followed.emplace_back();
        f.impl = this;
        f.onShown = std::move(onShown);
        f.feedback = wp_presentation_feedback(presentation, surface);
        static const wp_presentation_feedback_listener listener{&onSyncOutput, &onPresented, &onDiscarded};
        wp_presentation_feedback_add_listener(f.feedback, &listener, &f);
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
    // A compositor may take a window that leaves pings unanswered for hung.
    static void onPing(void*, xdg_wm_base* shell, std::uint32_t serial) { xdg_wm_base_pong(shell, serial); }
    // The ack has to precede the next commit; the flag then ends the wait in open().
    static void onSurfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
        xdg_surface_ack_configure(surface, serial);
        static_cast<Impl*>(data)->configured = true;
    }
    static void onToplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
        auto* self = static_cast<Impl*>(data);
        // 0 by 0 leaves the size to the program, so the former one stays. Buffers are not touched
        // here: the next takeBuffer() compares sizes.
        if (width > 0 && height > 0) {
            self->width = width;
            self->height = height;
        }
    }
    static void onClose(void*, xdg_toplevel*) {}

    static void onFrame(void* data, wl_callback* callback, std::uint32_t) {
        auto* self = static_cast<Impl*>(data);
        wl_callback_destroy(callback);
        if (self->frame == callback) self->frame = nullptr;
    }

    // Reads the compositor's events until `done` holds or `limit` passed.
    template <class Done>
    void readUntil(Done done, std::chrono::milliseconds limit) {
        // Follows libwayland's order for a reader: dispatch what is queued until prepare_read
        // succeeds, flush, poll, read, dispatch. It doesn't say whether it ended by `done`, by
        // time or by an error, so a caller who cares must test the condition again, as
        // takeBuffer() does.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            // A request still in the send buffer could hold back the very event waited for.
            wl_display_flush(display);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{wl_display_get_fd(display), POLLIN, 0};
            // A prepared read must end in read_events or cancel_read, so leaving on a time-out or
            // a failed poll cancels it first.
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
                wl_display_cancel_read(display);
                return;
            }
            if (wl_display_read_events(display) < 0) return;
            wl_display_dispatch_pending(display);
        }
    }

    // Paced: waits (100 ms at most) until the last picture was drawn.
    void awaitFrame() {
        // Unpaced, `frame` stays null and this returns at once. The cap keeps painting going when
        // the compositor holds callbacks back, as it may for a hidden window.
        readUntil([&] { return frame == nullptr; }, std::chrono::milliseconds(100));
    }

    static void onRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }

    // Makes `pixels` those of a buffer the compositor does not read, holding
    // the last picture when `keep`; a new one when none is released within
    // a second (at most kMaxBuffers).
    bool takeBuffer(bool keep) {
        // On the first call `size` is 0, so this just sets it: 64 by 64 pixels make 16384 bytes.
        if (size != std::size_t(width) * height * 4) dropBuffers();
        const auto released = [&]() -> Buffer* {
            for (auto& b : buffers) {
                if (!b->busy) return b.get();
            }
            return nullptr;
        };
        Buffer* next = released();
        // Two buffers are made without waiting. A third or fourth is made only after a second in
        // which none was released, and with four all busy the call fails.
        if (!next && buffers.size() < 2) next = makeBuffer();
        if (!next) {
            readUntil([&] { return released() != nullptr; }, std::chrono::seconds(1));
            next = released();
        }
        if (!next && buffers.size() < kMaxBuffers) next = makeBuffer();
        if (!next) return false;
        // When the buffer released is the shown one, its pixels already are the last picture and
        // need no copy.
        if (keep && shown && shown != next) std::memcpy(next->pixels, shown->pixels, size);
        pixels = next->pixels;
        return true;
    }

    // The mappings must go with the old `size`, so the new one is worked out last, from the width
    // and height now in force.
    void dropBuffers() {
        for (auto& b : buffers) {
            if (b->buffer) wl_buffer_destroy(b->buffer);
            if (b->pixels) ::munmap(b->pixels, size);
        }
        buffers.clear();
        shown = nullptr;
        pixels = nullptr;
        size = std::size_t(width) * height * 4;
    }

    // Attaches the buffer with `damage` and commits, asking for the frame
    // callback when paced.
    bool commit(int x, int y, int width, int height) {
        Buffer* drawn = nullptr;
        // `pixels` identifies the buffer takeBuffer() chose. With no match nothing is committed
        // and the paint fails.
        for (auto& b : buffers) {
            if (b->pixels == pixels) drawn = b.get();
        }
        if (!drawn) return false;
        drawn->busy = true;
        shown = drawn;
        wl_surface_attach(surface, drawn->buffer, 0, 0);
        wl_surface_damage_buffer(surface, x, y, width, height);
        if (paced) {
            static const wl_callback_listener listener{&onFrame};
            // awaitFrame() may have given up on the last picture's callback; destroying it keeps
            // its late event from being taken for the new picture's.
            if (frame) wl_callback_destroy(frame);
            frame = wl_surface_frame(surface);
            wl_callback_add_listener(frame, &listener, this);
        }
        // Taken before the request goes out, so it is no later than the compositor's first sight
        // of the picture, and handlers run by the round trip below already find it set.
        committed = std::chrono::steady_clock::now();
        wl_surface_commit(surface);
        // Returns once the compositor has handled the commit, or false if the connection failed.
        // Releases and handlers can run in here, before the paint call returns.
        return wl_display_roundtrip(display) >= 0;
    }

    // Makes a shared-memory file of `size` bytes, maps it and hands it to the compositor as a
    // buffer. Null when the memory can't be had; otherwise `buffers` owns the result.
    Buffer* makeBuffer() {
        const int fd = ::memfd_create("painter", MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        if (::ftruncate(fd, off_t(size)) != 0) {
            ::close(fd);
            return nullptr;
        }
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            ::close(fd);
            return nullptr;
        }
        auto b = std::make_unique<Buffer>();
        b->pixels = static_cast<std::uint32_t*>(memory);
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int(size));
        // Rows lie width * 4 bytes apart with no padding, 256 for 64 pixels, which the index y *
        // width + x in the paint methods relies on.
        b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
        // The buffer keeps the pool's memory alive and the mapping outlives the descriptor, so
        // both can go now, and dropBuffers() has only the buffer and the mapping to undo.
        wl_shm_pool_destroy(pool);
        ::close(fd);
        static const wl_buffer_listener listener{&onRelease};
        wl_buffer_add_listener(b->buffer, &listener, b.get());
        buffers.push_back(std::move(b));
        return buffers.back().get();
    }
};

// On failure returns null with the reason in `why`, and the destructor of the half-made painter
// clears what exists by then.
std::unique_ptr<WaylandPainter> WaylandPainter::open(const std::string& display, const Colours& colours,
                                                     std::string& why,
                                                     const std::function<void(wl_display*)>& beforeShow,
                                                     const Shape& shape) {
    std::unique_ptr<WaylandPainter> painter(new WaylandPainter());
    painter->impl_ = std::make_unique<Impl>();
    auto& d = *painter->impl_;
    d.display = wl_display_connect(display.c_str());
    if (!d.display) {
        why = "no Wayland compositor at " + display;
        return nullptr;
    }
    d.registry = wl_display_get_registry(d.display);
    static const wl_registry_listener registryListener{&Impl::onGlobal, &Impl::onGlobalRemove};
    wl_registry_add_listener(d.registry, &registryListener, &d);
    wl_display_roundtrip(d.display);
    if (!d.compositor || !d.shm || !d.shell) {
        why = "the compositor lacks wl_compositor, wl_shm or xdg_wm_base";
        return nullptr;
    }
    // Comes after the globals are known and before there is a surface, so input objects the caller
    // makes here exist when the first focus arrives. The caller may do round trips of its own.
    if (beforeShow) beforeShow(d.display);
    static const xdg_wm_base_listener shellListener{&Impl::onPing};
    xdg_wm_base_add_listener(d.shell, &shellListener, &d);
    d.surface = wl_compositor_create_surface(d.compositor);
    d.shellSurface = xdg_wm_base_get_xdg_surface(d.shell, d.surface);
    static const xdg_surface_listener surfaceListener{&Impl::onSurfaceConfigure};
    xdg_surface_add_listener(d.shellSurface, &surfaceListener, &d);
    d.toplevel = xdg_surface_get_toplevel(d.shellSurface);
    // The null slots belong to events newer than version 1, at which the shell was bound, so they
    // aren't sent.
    static const xdg_toplevel_listener toplevelListener{&Impl::onToplevelConfigure, &Impl::onClose, nullptr, nullptr};
    xdg_toplevel_add_listener(d.toplevel, &toplevelListener, &d);
    xdg_toplevel_set_title(d.toplevel, shape.title.c_str());
    if (!shape.appId.empty()) xdg_toplevel_set_app_id(d.toplevel, shape.appId.c_str());
    if (shape.fullscreen) xdg_toplevel_set_fullscreen(d.toplevel, nullptr);
    // This commit has no buffer: it asks the compositor for the first configure.
    wl_surface_commit(d.surface);
    // One round trip need not bring the configure, which the compositor may send later, so up to
    // 100 are made; a failed connection ends them early.
    for (int i = 0; i < 100 && !d.configured; ++i) {
        if (wl_display_roundtrip(d.display) < 0) break;
    }
    if (!d.configured) {
        why = "the compositor did not configure the window";
        return nullptr;
    }
    // Some compositors size a full-screen window only once it shows.
    if (d.width == 0) {
        d.width = 64;
        d.height = 64;
    }
    // paint() begins by reading a new size, so one sent when the first picture shows is taken up
    // by the second or third.
    for (int i = 0; i < 3; ++i) {
        if (!painter->paint(colours)) {
            why = "couldn't draw the window";
            return nullptr;
        }
    }
    return painter;
}

WaylandPainter::~WaylandPainter() = default;

// Colours 0 and 1 fill the top left and right quarters, 2 and 3 the bottom ones. At 64 by 64,
// pixel (40, 10) gets 0 + 1 = 1 and (40, 32) gets 2 + 1 = 3. With an odd width the middle column
// goes to the right half.
bool WaylandPainter::paint(const Colours& colours) {
    auto& d = *impl_;
    wl_display_roundtrip(d.display);  // a new size, if the compositor sent one
    d.awaitFrame();
    // Every pixel is written below, so the last picture isn't copied in.
    if (!d.takeBuffer(false)) return false;
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            const int quadrant = (y >= d.height / 2 ? 2 : 0) + (x >= d.width / 2 ? 1 : 0);
            d.pixels[std::size_t(y) * d.width + x] = 0xff000000u | colours[std::size_t(quadrant)];
        }
    }
    return d.commit(0, 0, d.width, d.height);
}

// `bottom` is not painted: 10 and 20 give the ten rows 10 to 19.
bool WaylandPainter::paintRows(int top, int bottom, std::uint32_t colour) {
    return paintRect(0, top, impl_->width, bottom - top, colour);
}

bool WaylandPainter::paintRect(int x, int y, int width, int height, std::uint32_t colour) {
    return paintRect(x, y, width, height, colour, nullptr);
}

// Changes part of the last picture, so it fails when there is none. The rectangle is clipped to
// the window: x -5 with width 20 paints columns 0 to 14. One that falls wholly outside returns
// true with nothing committed, and its handlers are never called.
bool WaylandPainter::paintRect(int x, int y, int width, int height, std::uint32_t colour, ShownHandler onShown,
                               DrawnHandler onDrawn) {
    auto& d = *impl_;
    if (!d.shown) return false;
    const int left = std::max(x, 0), right = std::min(x + width, d.width);
    const int top = std::max(y, 0), bottom = std::min(y + height, d.height);
    if (left >= right || top >= bottom) return true;
    d.awaitFrame();
    if (!d.takeBuffer(true)) return false;
    for (int row = top; row < bottom; ++row)
        std::fill_n(d.pixels + std::size_t(row) * d.width + left, right - left, 0xff000000u | colour);
    // Asked for after takeBuffer(), which can fail and would leave requests without a picture, and
    // before the commit they must belong to.
    if (onShown) d.follow(std::move(onShown));
    if (onDrawn) d.followDrawing(std::move(onDrawn));
    return d.commit(left, top, right - left, bottom - top);
}

// The clock id that the times given to a ShownHandler count on; empty when the compositor offers
// no presentation or hasn't named its clock yet.
std::optional<int> WaylandPainter::presentationClock() const {
    return impl_->presentation ? impl_->presentationClock : std::nullopt;
}

std::chrono::steady_clock::time_point WaylandPainter::committed() const {
    return impl_->committed;
}

// Also runs the handlers of anyone else listening on this connection's default queue. False once
// the connection has failed.
bool WaylandPainter::readEvents() {
    return wl_display_roundtrip(impl_->display) >= 0;
}

// The next commit is the first to ask for a callback, so the picture after that one is the first
// to wait.
void WaylandPainter::paceByFrames() {
    impl_->paced = true;
}

int WaylandPainter::width() const {
    return impl_->width;
}

int WaylandPainter::height() const {
    return impl_->height;
}

// Stays the painter's: the caller must not disconnect it, nor use it or surface() after the
// painter has gone.
wl_display* WaylandPainter::connection() const {
    return impl_->display;
}

wl_surface* WaylandPainter::surface() const {
    return impl_->surface;
}

}  // namespace tolvane::platform::testing
