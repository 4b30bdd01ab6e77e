#include "Platform/linux/x11/X11ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "common/Log.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11Displays.h"
#include "Platform/linux/shared/CaptureStream.h"
#include "Platform/linux/shared/LoopPictureSource.h"

namespace tolvane::platform {

namespace {

constexpr const char* kX11ScreenCaptureCategory = "video";

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Area&) const = default;
    bool intersects(int rx, int ry, int rw, int rh) const {
        return rx < x + width && x < rx + rw && ry < y + height && y < ry + rh;
    }
    std::int64_t pixels() const { return width > 0 && height > 0 ? std::int64_t(width) * height : 0; }
    // What both cover (empty, with no pixels, when they do not meet).
    Area overlap(const Area& o) const {
        const int left = std::max(x, o.x), top = std::max(y, o.y);
        return {left, top, std::min(x + width, o.x + o.width) - left, std::min(y + height, o.y + o.height) - top};
    }
    // The smallest area that covers both.
    Area joined(const Area& o) const {
        const int left = std::min(x, o.x), top = std::min(y, o.y);
        return {left, top, std::max(x + width, o.x + o.width) - left, std::max(y + height, o.y + o.height) - top};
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
        fetched_ = false;
        if (shm_) {
            // Its reply came after any error of it: no round trip more.
            if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), image_, a.x, a.y, AllPlanes) || trap.recorded() != 0)
                return nullptr;
            fetched_ = true;
            area_ = a;
            return image_;
        }
        release();
        image_ = XGetImage(dpy_, DefaultRootWindow(dpy_), a.x, a.y, unsigned(a.width), unsigned(a.height), AllPlanes,
                           ZPixmap);
        if (trap.recorded() != 0 && image_) release();  // after its reply
        width_ = a.width;
        height_ = a.height;
        return image_;
    }

    // Only `rows` of the picture fetched before; nothing when that cannot be
    // done (the caller fetches the whole).
    XImage* fetchRows(const Area& a, std::span<const RowSpan> rows) {
        if (!shm_ || !image_ || !fetched_ || !(a == area_)) return nullptr;
        X11ErrorTrap trap(dpy_);
        fetched_ = false;
        for (const RowSpan& span : rows) {
            if (span.top < 0 || span.bottom > a.height || span.top >= span.bottom) continue;
            // The rows' part of the shared picture, as a picture of its own:
            // whole rows lie one after the other in it.
            XImage band = *image_;
            band.height = span.bottom - span.top;
            band.data = image_->data + std::size_t(span.top) * std::size_t(image_->bytes_per_line);
            if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), &band, a.x, a.y + span.top, AllPlanes)) return nullptr;
        }
        // An empty list sent nothing; otherwise the last reply came after
        // every error of the fetches.
        if (trap.recorded() != 0) return nullptr;
        fetched_ = true;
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
    bool fetched_ = false;  // the shared picture holds the whole of `area_`
    Area area_;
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

std::optional<X11ScreenGrabber::Picture> X11ScreenGrabber::fetchRows(int x, int y, int width, int height,
                                                                     std::span<const RowSpan> rows, bool& whole) {
    whole = false;
    XImage* image = impl_->fetchRows(Area{x, y, width, height}, rows);
    if (!image) {
        whole = true;
        return fetch(x, y, width, height);
    }
    if (image->bits_per_pixel != 32) return std::nullopt;
    return Picture{reinterpret_cast<std::uint8_t*>(image->data), image->bytes_per_line, width, height};
}

namespace {

// Damage rectangles become row spans of the picture; past this many, the
// closest are joined (fewer, larger fetches).
constexpr std::size_t kFetchSpans = 8;
// A change is fresh when most of it lies outside what was damaged in each
// of this many pictures before it (two: a picture taken early, between two
// steps of an animation, may not show the animation's change); the damage
// of a picture is kept as at most this many rectangles.
constexpr std::size_t kRecentPictures = 2;
constexpr std::size_t kKeptRectangles = 16;

// `span` grown to take in `more` (or `more` where it was none).
void widenColumns(std::optional<ColumnSpan>& span, ColumnSpan more) {
    span = span ? ColumnSpan{std::min(span->left, more.left), std::max(span->right, more.right)} : more;
}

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

    // The monitors now; a failure when the server is out of reach.
    common::StatusOr<std::vector<X11Monitor>> monitors() {
        std::lock_guard guard(mutex);
        // A connection kept from before the server went away fails only on
        // its first use after the server is back: one new connection then.
        for (int attempt = 0;; ++attempt) {
            if (x && x->broken()) x.reset();
            if (!x) {
                auto opened = X11Connection::open(options.displayName);
                if (!opened.ok()) return opened.status();
                x = std::move(*opened);
            }
            auto list = readX11Monitors(x->display());
            if (!x->broken()) return list;
            const std::string name = x->name();
            x.reset();
            if (attempt == 1) return common::Status::unavailable("lost the connection to X display " + name);
        }
    }
};

namespace {

// The pictures of one monitor, from their own connection, read on the
// stream's loop ("x11.capture"). XDamage says whether anything on the
// monitor changed; the pointer is looked at when it moved (XInput2's raw
// motion) or changed its shape (XFixes), and only when it is drawn.
class X11PictureSource final : public LoopPictureSource {
public:
    static common::StatusOr<std::unique_ptr<CompositorPictureSource>> open(common::IoLoop& loop,
                                                                           const X11ScreenCapture::Options& options,
                                                                           std::uint32_t display, bool cursor) {
        std::unique_ptr<X11PictureSource> source(new X11PictureSource(loop, display, cursor));
        if (common::Status connected = source->connect(options); !connected.ok()) return connected;
        source->watchConnection(source->x_->fd());
        return std::unique_ptr<CompositorPictureSource>(std::move(source));
    }

    // Damage says where each change falls: a fresh change is told from
    // ongoing change, and held until its time on the loop.
    bool holdsChanges() const override { return true; }

    ~X11PictureSource() override {
        stopWatching();
        grabber_.reset();
        if (x_ && !x_->broken()) {
            X11ErrorTrap trap(x_->display());
            if (damage_) XDamageDestroy(x_->display(), damage_);
            if (region_) XFixesDestroyRegion(x_->display(), region_);
            trap.check();
        }
        x_.reset();
    }

private:
    X11PictureSource(common::IoLoop& loop, std::uint32_t display, bool cursor)
        : LoopPictureSource(loop), display_(display), cursor_(cursor) {}

    // Fetches a picture once there is a change and its time came (the ask's
    // `freshFrom` for a fresh one, `from` for any); until then it is held.
    void proceed(const Ask& ask) override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (ask.again) {
            dirty_ = true;
            whole_ = true;
        }
        for (;;) {
            if (common::Status read = readEvents(); !read.ok()) return end(std::move(read));
            const auto takenFrom = fresh_ ? std::min(ask.freshFrom, ask.from) : ask.from;
            if (dirty_ && takenFrom > std::chrono::steady_clock::now()) holdUntil(takenFrom);
            else if (dirty_) {
                const auto fetched = fetch();
                if (fetched == Fetched::picture) return;  // handed over
                if (fetched == Fetched::lost) continue;  // the next round reports it
                // The screen may be changing under us; the next frame tries again.
                monitorsChanged_ = true;
                fresh_ = false;
                return nothingNew();
            }
            if (std::chrono::steady_clock::now() >= ask.deadline) return nothingNew();
            // Events that came in with a reply already wait in Xlib's queue,
            // where the loop's poll does not see them.
            if (XEventsQueued(x_->display(), QueuedAlready) > 0) continue;
            return;  // until the connection has more or the deadline
        }
    }

    void readable(const Ask& ask, short revents) override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) return end(lost());
        proceed(ask);
    }

    common::Status lost() const {
        return common::Status::unavailable("lost the connection to X display " + x_->name());
    }
    common::Status connectionLost() const override { return lost(); }

    common::Status connect(const X11ScreenCapture::Options& options) {
        auto opened = X11Connection::open(options.displayName);
        if (!opened.ok()) return opened.status();
        x_ = std::move(*opened);
        Display* dpy = x_->display();
        int damageError = 0, fixesError = 0;
        if (!XDamageQueryExtension(dpy, &damageEvent_, &damageError) ||
            !XFixesQueryExtension(dpy, &fixesEvent_, &fixesError) ||
            !XRRQueryExtension(dpy, &randrEvent_, &fixesError)) {
            return common::Status::unsupported("X display " + x_->name() + " lacks DAMAGE, XFIXES or RANDR");
        }
        int major = 0, minor = 0;
        XFixesQueryVersion(dpy, &major, &minor);
        XDamageQueryVersion(dpy, &major, &minor);
        const auto area = areaOf(readX11Monitors(dpy), display_);
        if (!area) return common::Status::notFound("display " + std::to_string(display_) + " is not available");
        area_ = *area;
        if (DefaultDepth(dpy, DefaultScreen(dpy)) < 24)
            return common::Status::unsupported("X display " + x_->name() + " has a depth below 24 bits");
        damage_ = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(dpy, nullptr, 0);
        XRRSelectInput(dpy, DefaultRootWindow(dpy),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        if (cursor_) watchPointer();
        XFlush(dpy);
        const bool sharedMemory = options.sharedMemory && x_->isLocal() && XShmQueryExtension(dpy) == True;
        if (options.sharedMemory && !sharedMemory)
            Log::info(kX11ScreenCaptureCategory,
                      "no shared memory with X display " + x_->name() + "; fetching frames with XGetImage");
        grabber_ = std::make_unique<X11ScreenGrabber>(*x_, sharedMemory);
        return {};
    }

    // Pointer motion from every device, as raw events (which reach the root
    // window whichever window the pointer is over), and changes of its shape.
    void watchPointer() {
        Display* dpy = x_->display();
        XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
        int event = 0, error = 0, major = 2, minor = 0;
        if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode_, &event, &error) ||
            XIQueryVersion(dpy, &major, &minor) != Success) {
            xiOpcode_ = -1;
            Log::warn(kX11ScreenCaptureCategory, "X display " + x_->name() +
                                                     " has no XInput 2; the pointer shows where it moved only with "
                                                     "the next change of the picture");
            return;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    }

    // Takes the events that arrived; a failure when the server or the
    // monitor is gone.
    common::Status readEvents() {
        Display* dpy = x_->display();
        bool damaged = false;
        bool pointer = false;
        while (!x_->broken() && XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == damageEvent_ + XDamageNotify) damaged = true;
            if (e.type == fixesEvent_ + XFixesCursorNotify) pointer = true;
            if (e.type == GenericEvent && e.xcookie.extension == xiOpcode_) pointer = true;
            if (e.type >= randrEvent_ && e.type < randrEvent_ + RRNumberEvents) {
                XRRUpdateConfiguration(&e);
                monitorsChanged_ = true;
            }
        }
        if (x_->broken()) return lost();
        if (damaged) {
            XDamageSubtract(dpy, damage_, 0, region_);
            int count = 0;
            XRectangle* rects = XFixesFetchRegion(dpy, region_, &count);
            for (int i = 0; i < count; ++i) {
                if (!area_.intersects(rects[i].x, rects[i].y, rects[i].width, rects[i].height)) continue;
                dirty_ = true;
                changed_.push_back({rects[i].y - area_.y, rects[i].y + rects[i].height - area_.y});
                widenColumns(changedColumns_, {rects[i].x - area_.x, rects[i].x + rects[i].width - area_.x});
                noteDamage(area_.overlap(Area{rects[i].x, rects[i].y, rects[i].width, rects[i].height}));
            }
            if (rects) XFree(rects);
            changed_ = mergeRowSpans(std::move(changed_), area_.height, kFetchSpans);
        }
        if (pointer) lookAtPointer();
        if (monitorsChanged_) {
            monitorsChanged_ = false;
            const auto monitors = readX11Monitors(dpy);
            if (x_->broken()) return lost();
            const auto area = areaOf(monitors, display_);
            if (!area) return common::Status::notFound("display " + std::to_string(display_) + " went away");
            if (*area != area_) {
                dirty_ = true;
                whole_ = true;
            }
            area_ = *area;
        }
        return {};
    }

    // Keeps a damaged rectangle for telling fresh from ongoing change: fresh
    // when most of it lies outside what was damaged in each of the last
    // pictures (a window that opens over a playing video is fresh, the video
    // is not). Past a number of rectangles each new one joins the one it
    // grows least.
    void noteDamage(const Area& rect) {
        std::int64_t covered = 0;  // at least what one picture's damage covers of it
        for (const auto& picture : recent_) {
            std::int64_t sum = 0;
            for (const Area& a : picture) sum += a.overlap(rect).pixels();
            covered = std::max(covered, sum);
        }
        if (2 * covered < rect.pixels()) fresh_ = true;
        if (damaged_.size() < kKeptRectangles) {
            damaged_.push_back(rect);
            return;
        }
        const auto growth = [&](const Area& a) { return a.joined(rect).pixels() - a.pixels(); };
        auto best = std::min_element(damaged_.begin(), damaged_.end(),
                                     [&](const Area& a, const Area& b) { return growth(a) < growth(b); });
        *best = best->joined(rect);
    }

    // Whether the pointer moved or changed shape where it shows (or left).
    void lookAtPointer() {
        if (!cursor_) return;
        XFixesCursorImage* cursor = XFixesGetCursorImage(x_->display());
        if (!cursor) return;
        const bool inside =
            area_.intersects(cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width, cursor->height);
        if ((inside || cursorShown_) &&
            (cursor->x != lastX_ || cursor->y != lastY_ || cursor->cursor_serial != lastSerial_))
            dirty_ = true;
        XFree(cursor);
    }

    enum class Fetched { picture, failed, lost };

    // Fetches the picture and hands it over.
    Fetched fetch() {
        // The rows that changed, and those of the pointer's old place (drawn
        // over in the picture) and its new one.
        std::vector<RowSpan> rows = std::move(changed_);
        changed_.clear();
        std::optional<ColumnSpan> columns = std::exchange(changedColumns_, std::nullopt);
        if (pointerRows_) rows.push_back(*pointerRows_);
        if (pointerColumns_) widenColumns(columns, *pointerColumns_);
        XFixesCursorImage* cursor = cursor_ ? XFixesGetCursorImage(x_->display()) : nullptr;
        std::optional<RowSpan> pointerRows;
        std::optional<ColumnSpan> pointerColumns;
        if (cursor) {
            cursorShown_ = area_.intersects(cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width,
                                            cursor->height);
            lastX_ = cursor->x;
            lastY_ = cursor->y;
            lastSerial_ = cursor->cursor_serial;
            if (cursorShown_) {
                const int top = cursor->y - cursor->yhot - area_.y;
                pointerRows = RowSpan{top, top + cursor->height};
                rows.push_back(*pointerRows);
                const int left = cursor->x - cursor->xhot - area_.x;
                pointerColumns = ColumnSpan{left, left + cursor->width};
                widenColumns(columns, *pointerColumns);
            }
        }
        rows = mergeRowSpans(std::move(rows), area_.height, kFetchSpans);
        bool whole = whole_;
        auto picture = whole ? grabber_->fetch(area_.x, area_.y, area_.width, area_.height)
                             : grabber_->fetchRows(area_.x, area_.y, area_.width, area_.height, rows, whole);
        if (!picture) {
            if (cursor) XFree(cursor);
            // What was not fetched is fetched whole the next time.
            whole_ = true;
            pointerRows_.reset();
            pointerColumns_.reset();
            return x_->broken() ? Fetched::lost : Fetched::failed;
        }
        if (cursor && cursorShown_) drawPointer(*picture, area_, *cursor);
        if (cursor) XFree(cursor);
        pointerRows_ = pointerRows;
        pointerColumns_ = pointerColumns;
        dirty_ = false;
        whole_ = false;
        // What this picture shows changed is, for the next pictures, where
        // change is ongoing.
        std::rotate(recent_.rbegin(), recent_.rbegin() + 1, recent_.rend());
        recent_.front() = std::move(damaged_);
        damaged_.clear();
        fresh_ = false;
        Picture handed;
        handed.pixels = picture->pixels;
        handed.stride = picture->stride;
        handed.width = area_.width;
        handed.height = area_.height;
        // The columns all of the changes lie in: what the encoder may skip
        // beside them.
        if (!whole && columns) handed.changedColumns = columns;
        hand(handed, whole ? std::nullopt : std::optional(std::move(rows)));
        return Fetched::picture;
    }

    const std::uint32_t display_;
    const bool cursor_;
    std::unique_ptr<X11Connection> x_;
    std::unique_ptr<X11ScreenGrabber> grabber_;
    int damageEvent_ = 0;
    int fixesEvent_ = 0;
    int randrEvent_ = 0;
    int xiOpcode_ = -1;
    XID damage_ = 0;
    XID region_ = 0;
    Area area_;
    bool dirty_ = true;
    bool whole_ = true;                   // the next fetch takes the whole monitor
    std::vector<RowSpan> changed_;        // rows damaged since the last fetch
    std::vector<Area> damaged_;           // rectangles damaged since the last fetch (joined past a number)
    std::array<std::vector<Area>, kRecentPictures> recent_;  // those of the last pictures, the newest first
    bool fresh_ = false;                  // a damaged rectangle lies mostly outside `recent_`
    std::optional<RowSpan> pointerRows_;  // where the pointer was drawn into the picture
    std::optional<ColumnSpan> pointerColumns_;
    std::optional<ColumnSpan> changedColumns_;  // of all of changed_
    bool monitorsChanged_ = false;
    int lastX_ = -1, lastY_ = -1;
    unsigned long lastSerial_ = 0;
    bool cursorShown_ = false;
};

}  // namespace

common::StatusOr<std::unique_ptr<CompositorPictureSource>> openX11PictureSource(
    common::IoLoop& loop, const X11ScreenCapture::Options& options, std::uint32_t display, bool showsCursor) {
    return X11PictureSource::open(loop, options, display, showsCursor);
}

X11ScreenCapture::X11ScreenCapture(Options options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
}

X11ScreenCapture::~X11ScreenCapture() = default;

bool X11ScreenCapture::reachable() {
    return shared_->monitors().ok();
}

common::StatusOr<std::vector<std::uint32_t>> X11ScreenCapture::shareableDisplays() {
    const auto monitors = shared_->monitors();
    if (!monitors.ok()) return monitors.status();
    std::vector<std::uint32_t> displays;
    for (const auto& m : *monitors) displays.push_back(m.id);
    return displays;
}

std::unique_ptr<ScreenCapture::Stream> X11ScreenCapture::makeStream(std::uint32_t display,
                                                                    const CaptureSettings& settings,
                                                                    FrameHandler onFrame, StopHandler onStop) {
    auto open = [shared = shared_](common::IoLoop& loop, std::uint32_t id, bool cursor) {
        return openX11PictureSource(loop, shared->options, id, cursor);
    };
    auto available = [shared = shared_](std::uint32_t id) -> common::Status {
        const auto monitors = shared->monitors();
        if (!monitors.ok()) return monitors.status();
        if (!areaOf(*monitors, id))
            return common::Status::notFound("display " + std::to_string(id) + " is not available");
        return {};
    };
    return makeCompositorCaptureStream("x11.capture", std::move(open), display, settings, std::move(onFrame),
                                       std::move(onStop), std::move(available));
}

}  // namespace tolvane::platform
