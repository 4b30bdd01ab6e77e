#include "Platform/linux/x11/X11ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/Log.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11Displays.h"
#include "Platform/linux/shared/CaptureConverter.h"

namespace tolvane::platform {

namespace {

constexpr const char* kX11ScreenCaptureCategory = "video";

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Area&) const = default;
    bool intersects(int rx, int ry, int rw, int rh) const {
        return rx < x + width && x < rx + rw && ry < y + height && y < ry + rh;
    }
};

std::optional<Area> areaOf(const std::vector<X11Monitor>& monitors, std::uint32_t display) {
    for (const auto& m : monitors) {
        if (m.id == display) return Area{m.x, m.y, m.width, m.height};
    }
    return std::nullopt;
}

}  // namespace

class X11ScreenGrabber::Impl {
public:
    Impl(const X11Connection& x, bool sharedMemory) : x_(x), dpy_(x.display()), shm_(sharedMemory) {}
    ~Impl() { release(); }
    bool sharedMemory() const { return shm_; }

    // The picture's rows (4 bytes a pixel) and their stride; nothing when the
    // server gave none.
    XImage* fetch(const Area& a) {
        if (shm_ && (!image_ || a.width != width_ || a.height != height_)) {
            release();
            if (!attach(a.width, a.height)) {
                shm_ = false;
                Log::warn(kX11ScreenCaptureCategory, "the X server refused shared memory; fetching frames with XGetImage");
            }
        }
        X11ErrorTrap trap(dpy_);
        if (shm_) {
            if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), image_, a.x, a.y, AllPlanes) || trap.check() != 0)
                return nullptr;
            return image_;
        }
        release();
        image_ = XGetImage(dpy_, DefaultRootWindow(dpy_), a.x, a.y, unsigned(a.width), unsigned(a.height), AllPlanes,
                           ZPixmap);
        if (trap.check() != 0 && image_) release();
        width_ = a.width;
        height_ = a.height;
        return image_;
    }

private:
    bool attach(int w, int h) {
        int screen = DefaultScreen(dpy_);
        image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), unsigned(DefaultDepth(dpy_, screen)), ZPixmap,
                                 nullptr, &info_, unsigned(w), unsigned(h));
        if (!image_) return false;
        info_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * std::size_t(h), IPC_CREAT | 0600);
        if (info_.shmid < 0) {
            XDestroyImage(image_);
            image_ = nullptr;
            return false;
        }
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        info_.readOnly = False;
        X11ErrorTrap trap(dpy_);
        const bool ok = XShmAttach(dpy_, &info_) && trap.check() == 0;
        // Removed now; it goes once both sides have detached.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        attached_ = ok;
        width_ = w;
        height_ = h;
        if (!ok) release();
        return ok;
    }

    void release() {
        if (!image_) return;
        if (shm_ && info_.shmaddr) {
            if (attached_ && !x_.broken()) {  // a lost connection must not be used
                X11ErrorTrap trap(dpy_);
                XShmDetach(dpy_, &info_);
                trap.check();
            }
            image_->data = nullptr;
            XDestroyImage(image_);
            shmdt(info_.shmaddr);
            info_ = {};
            attached_ = false;
        } else {
            XDestroyImage(image_);
        }
        image_ = nullptr;
    }

    const X11Connection& x_;
    Display* dpy_;
    bool shm_;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{};
    bool attached_ = false;
    int width_ = 0, height_ = 0;
};

X11ScreenGrabber::X11ScreenGrabber(const X11Connection& connection, bool sharedMemory)
    : impl_(std::make_unique<Impl>(connection, sharedMemory)) {}
X11ScreenGrabber::~X11ScreenGrabber() = default;
bool X11ScreenGrabber::sharedMemory() const { return impl_->sharedMemory(); }

std::optional<X11ScreenGrabber::Picture> X11ScreenGrabber::fetch(int x, int y, int width, int height) {
    XImage* image = impl_->fetch(Area{x, y, width, height});
    if (!image || image->bits_per_pixel != 32) return std::nullopt;
    return Picture{reinterpret_cast<std::uint8_t*>(image->data), image->bytes_per_line, width, height};
}

namespace {

// Draws the pointer (premultiplied ARGB) over the picture of `area`.
void drawPointer(X11ScreenGrabber::Picture& image, const Area& area, const XFixesCursorImage& cursor) {
    const int left = cursor.x - cursor.xhot - area.x;
    const int top = cursor.y - cursor.yhot - area.y;
    for (int row = 0; row < cursor.height; ++row) {
        const int y = top + row;
        if (y < 0 || y >= area.height) continue;
        auto* line = image.pixels + std::size_t(y) * std::size_t(image.stride);
        for (int col = 0; col < cursor.width; ++col) {
            const int x = left + col;
            if (x < 0 || x >= area.width) continue;
            const auto argb = static_cast<std::uint32_t>(cursor.pixels[std::size_t(row) * cursor.width + col]);
            const std::uint32_t a = argb >> 24;
            if (a == 0) continue;
            std::uint8_t* px = line + std::size_t(x) * 4;
            const std::uint32_t keep = 255 - a;
            px[0] = std::uint8_t(std::min<std::uint32_t>(255, (argb & 0xFF) + px[0] * keep / 255));
            px[1] = std::uint8_t(std::min<std::uint32_t>(255, ((argb >> 8) & 0xFF) + px[1] * keep / 255));
            px[2] = std::uint8_t(std::min<std::uint32_t>(255, ((argb >> 16) & 0xFF) + px[2] * keep / 255));
        }
    }
}

}  // namespace

struct X11ScreenCapture::Shared {
    Options options;
    std::mutex mutex;
    std::unique_ptr<X11Connection> x;

    // The monitors now; nothing (and the reason) when the server is out of reach.
    std::optional<std::vector<X11Monitor>> monitors(std::string* error) {
        std::lock_guard guard(mutex);
        // A connection kept from before the server went away fails only on
        // its first use after the server is back: one new connection then.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (x && x->broken()) x.reset();
            if (!x) x = X11Connection::open(options.displayName, error);
            if (!x) return std::nullopt;
            auto list = readX11Monitors(x->display());
            if (!x->broken()) return list;
            if (error) *error = "lost the connection to X display " + x->name();
            x.reset();
        }
        return std::nullopt;
    }
};

namespace {

class X11Stream final : public ScreenCapture::Stream {
public:
    X11Stream(std::shared_ptr<X11ScreenCapture::Shared> shared, std::uint32_t display, const CaptureSettings& settings,
              ScreenCapture::FrameHandler onFrame, ScreenCapture::StopHandler onStop)
        : shared_(std::move(shared)),
          display_(display),
          settings_(settings),
          onFrame_(std::move(onFrame)),
          onStop_(std::move(onStop)) {}

    ~X11Stream() override { stop(); }

    common::Status start() override {
        if (thread_.joinable()) return common::Status::failed("the capture is already running");
        std::string why;
        x_ = X11Connection::open(shared_->options.displayName, &why);
        if (!x_) return common::Status::failed(why);
        Display* dpy = x_->display();
        int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
        if (!XDamageQueryExtension(dpy, &damageEvent, &damageError) ||
            !XFixesQueryExtension(dpy, &fixesEvent, &fixesError) ||
            !XRRQueryExtension(dpy, &randrEvent_, &fixesError)) {
            return common::Status::failed("X display " + x_->name() + " lacks DAMAGE, XFIXES or RANDR");
        }
        int major = 0, minor = 0;
        XFixesQueryVersion(dpy, &major, &minor);
        XDamageQueryVersion(dpy, &major, &minor);
        damageEvent_ = damageEvent;
        const auto area = areaOf(readX11Monitors(dpy), display_);
        if (!area) return common::Status::failed("display " + std::to_string(display_) + " is not available");
        area_ = *area;
        if (x_->display() && DefaultDepth(dpy, DefaultScreen(dpy)) < 24)
            return common::Status::failed("X display " + x_->name() + " has a depth below 24 bits");
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return common::Status::failed("couldn't make a pipe");
        damage_ = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(dpy, nullptr, 0);
        XRRSelectInput(dpy, DefaultRootWindow(dpy),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XFlush(dpy);
        const bool sharedMemory =
            shared_->options.sharedMemory && x_->isLocal() && XShmQueryExtension(dpy) == True;
        if (shared_->options.sharedMemory && !sharedMemory)
            Log::info(kX11ScreenCaptureCategory, "no shared memory with X display " + x_->name() + "; fetching frames with XGetImage");
        grabber_ = std::make_unique<X11ScreenGrabber>(*x_, sharedMemory);
        thread_ = std::thread([this] { run(); });
        return {};
    }

    void stop() override {
        stopping_ = true;
        if (wake_[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
        }
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();  // a handler stopping its own stream
                return;
            }
            thread_.join();
        }
        grabber_.reset();
        if (x_ && !x_->broken()) {
            X11ErrorTrap trap(x_->display());
            if (damage_) XDamageDestroy(x_->display(), damage_);
            if (region_) XFixesDestroyRegion(x_->display(), region_);
            trap.check();
        }
        damage_ = 0;
        region_ = 0;
        x_.reset();
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    common::Status updateSettings(const CaptureSettings& settings) override {
        if (settings.width < 0 || settings.height < 0) return common::Status::failed("invalid picture size");
        {
            std::lock_guard guard(mutex_);
            settings_ = settings;
            ++generation_;
        }
        poke();
        return {};
    }

    common::Status updateDisplay(std::uint32_t display) override {
        std::string why;
        const auto monitors = shared_->monitors(&why);
        if (!monitors) return common::Status::failed(why);
        if (!areaOf(*monitors, display)) return common::Status::failed("display " + std::to_string(display) + " is not available");
        {
            std::lock_guard guard(mutex_);
            display_ = display;
            ++generation_;
        }
        poke();
        return {};
    }

private:
    void poke() {
        if (wake_[1] < 0) return;
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }

    void end(const std::string& why) {
        Log::warn(kX11ScreenCaptureCategory, "screen capture ended: " + why);
        if (onStop_) onStop_(common::Status::failed(why));
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        Display* dpy = x_->display();
        CaptureConverter converter;
        CaptureSettings settings;
        std::uint32_t display = 0;
        std::uint64_t seen = ~0ull;
        bool dirty = true;
        bool monitorsChanged = false;
        // Two times drive the loop. `tick` comes once a frame interval: the
        // pointer is looked at and a screen that stayed still is reported
        // idle. `earliest` is one frame interval after the last fetch: a
        // change (damage, the pointer, new settings) is fetched as soon as it
        // is known and that time has come, not at the next tick, so a change
        // after a still period is fetched at once.
        auto tick = Clock::now();
        auto earliest = Clock::time_point{};
        int lastX = -1, lastY = -1;
        unsigned long lastSerial = 0;
        bool cursorShown = false;
        const auto intervalOf = [](const CaptureSettings& s) {
            return std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(std::max(s.minimumFrameInterval, 0.001)));
        };
        while (!stopping_) {
            const auto wakeAt = dirty ? std::min(tick, earliest) : tick;
            auto wait = std::max(Clock::duration::zero(), wakeAt - Clock::now());
            // Events that came in with a reply already wait in Xlib's queue,
            // where poll does not see them.
            if (XEventsQueued(dpy, QueuedAlready) > 0) wait = Clock::duration::zero();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            pollfd fds[2] = {{x_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int r = ::ppoll(fds, 2, &timeout, nullptr);
            if (stopping_) break;
            if (r > 0 && (fds[1].revents & POLLIN)) {
                char buf[64];
                while (::read(wake_[0], buf, sizeof buf) > 0) {
                }
            }
            bool damaged = false;
            while (!x_->broken() && XPending(dpy) > 0) {
                XEvent e;
                XNextEvent(dpy, &e);
                if (e.type == damageEvent_ + XDamageNotify) damaged = true;
                if (e.type >= randrEvent_ && e.type < randrEvent_ + RRNumberEvents) {
                    XRRUpdateConfiguration(&e);
                    monitorsChanged = true;
                }
            }
            if (x_->broken() || (r > 0 && (fds[0].revents & (POLLHUP | POLLERR)))) {
                end("lost the connection to X display " + x_->name());
                return;
            }
            if (damaged) {
                XDamageSubtract(dpy, damage_, 0, region_);
                int count = 0;
                XRectangle* rects = XFixesFetchRegion(dpy, region_, &count);
                for (int i = 0; i < count; ++i) {
                    if (area_.intersects(rects[i].x, rects[i].y, rects[i].width, rects[i].height)) dirty = true;
                }
                if (rects) XFree(rects);
            }
            {
                std::lock_guard guard(mutex_);
                if (generation_ != seen) {
                    seen = generation_;
                    settings = settings_;
                    if (display != display_) monitorsChanged = true;
                    display = display_;
                    dirty = true;
                }
            }
            if (monitorsChanged) {
                monitorsChanged = false;
                const auto monitors = readX11Monitors(dpy);
                if (x_->broken()) continue;
                const auto area = areaOf(monitors, display);
                if (!area) {
                    end("display " + std::to_string(display) + " went away");
                    return;
                }
                if (*area != area_) dirty = true;
                area_ = *area;
            }
            const auto interval = intervalOf(settings);
            const auto now = Clock::now();
            const bool ticked = now >= tick;
            if (ticked) tick = (now - tick > interval) ? now + interval : tick + interval;
            if (!ticked && !(dirty && now >= earliest)) continue;

            XFixesCursorImage* cursor = nullptr;
            if (settings.showsCursor) {
                cursor = XFixesGetCursorImage(dpy);
                if (cursor) {
                    const bool inside = area_.intersects(cursor->x - cursor->xhot, cursor->y - cursor->yhot,
                                                         cursor->width, cursor->height);
                    if ((inside || cursorShown) &&
                        (cursor->x != lastX || cursor->y != lastY || cursor->cursor_serial != lastSerial))
                        dirty = true;
                    lastX = cursor->x;
                    lastY = cursor->y;
                    lastSerial = cursor->cursor_serial;
                    cursorShown = inside;
                }
            } else if (cursorShown) {
                cursorShown = false;
                dirty = true;
            }
            if (!dirty || now < earliest) {
                if (cursor) XFree(cursor);
                if (!dirty && onFrame_) onFrame_(CaptureFrameStatus::idle, nullptr);
                continue;
            }
            earliest = now + interval;
            auto picture = grabber_->fetch(area_.x, area_.y, area_.width, area_.height);
            if (!picture) {
                if (cursor) XFree(cursor);
                if (x_->broken()) continue;
                // The screen may be changing under us; the next frame tries again.
                monitorsChanged = true;
                continue;
            }
            if (cursor && cursorShown) drawPointer(*picture, area_, *cursor);
            if (cursor) XFree(cursor);
            auto image = converter.convert(picture->pixels, picture->stride, area_.width, area_.height, settings);
            if (!image) continue;
            dirty = false;
            if (onFrame_) onFrame_(CaptureFrameStatus::complete, std::move(image));
        }
    }

    std::shared_ptr<X11ScreenCapture::Shared> shared_;
    std::unique_ptr<X11Connection> x_;
    std::unique_ptr<X11ScreenGrabber> grabber_;
    int damageEvent_ = 0;
    int randrEvent_ = 0;
    XID damage_ = 0;
    XID region_ = 0;
    Area area_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    std::mutex mutex_;
    std::uint32_t display_;
    CaptureSettings settings_;
    std::uint64_t generation_ = 0;

    ScreenCapture::FrameHandler onFrame_;
    ScreenCapture::StopHandler onStop_;
};

}  // namespace

X11ScreenCapture::X11ScreenCapture(Options options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
}

X11ScreenCapture::~X11ScreenCapture() = default;

bool X11ScreenCapture::reachable() { return shared_->monitors(nullptr).has_value(); }

common::StatusOr<std::vector<std::uint32_t>> X11ScreenCapture::shareableDisplays() {
    std::string why;
    const auto monitors = shared_->monitors(&why);
    if (!monitors) return common::Status::failed(why);
    std::vector<std::uint32_t> displays;
    for (const auto& m : *monitors) displays.push_back(m.id);
    return displays;
}

std::unique_ptr<ScreenCapture::Stream> X11ScreenCapture::makeStream(std::uint32_t display,
                                                                    const CaptureSettings& settings,
                                                                    FrameHandler onFrame, StopHandler onStop) {
    return std::make_unique<X11Stream>(shared_, display, settings, std::move(onFrame), std::move(onStop));
}

}  // namespace tolvane::platform
