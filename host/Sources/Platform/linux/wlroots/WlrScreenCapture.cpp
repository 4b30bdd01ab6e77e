#include "Platform/linux/wlroots/WlrScreenCapture.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-screencopy-unstable-v1-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "Platform/linux/shared/CaptureStream.h"
#include "Platform/linux/shared/LoopPictureSource.h"
#include "Platform/linux/shared/WaylandDisplays.h"

namespace tolvane::platform {

namespace {

// The largest picture a compositor may hand over: 16K by 16K.
constexpr std::uint32_t kMaxSide = 16384;
// The compositor's damage is kept to this many row spans.
constexpr std::size_t kScreencopyDamageSpans = 8;

struct OutputGlobal {
    std::uint32_t name = 0;
    wl_output* output = nullptr;
    std::string connector;
};

// The pictures of one output, from a connection of their own, read on the
// source's loop ("wayland.capture").
class ScreenCopySource final : public LoopPictureSource {
public:
    // `listed`: whether the host still lists the output (a virtual one may
    // be hidden before the compositor lets it go).
    static common::StatusOr<std::unique_ptr<CompositorPictureSource>> open(const std::string& waylandDisplay,
                                                                           const std::string& connector, bool cursor,
                                                                           std::function<bool()> listed) {
        std::unique_ptr<ScreenCopySource> source(new ScreenCopySource(connector, cursor));
        source->listed_ = std::move(listed);
        if (common::Status connected = source->connect(waylandDisplay); !connected.ok()) return connected;
        source->watchConnection(wl_display_get_fd(source->display_));
        return std::unique_ptr<CompositorPictureSource>(std::move(source));
    }

    ~ScreenCopySource() override {
        endLoop();
        dropFrame();
        for (auto& slot : slots_) drop(slot);
        for (auto& o : outputs_) {
            if (o.output) wl_output_destroy(o.output);
        }
        if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
        if (shm_) wl_shm_destroy(shm_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }

    // A copy is made when the compositor next draws the output.
    bool followsRefresh() const override { return true; }

private:
    enum class State { waiting, described, copying, ready, failed };

    ScreenCopySource(std::string connector, bool cursor)
        : LoopPictureSource("wayland.capture"), connector_(std::move(connector)), cursor_(cursor) {}

    // Asks for a copy (or goes on with the one under way) and hands it over
    // once the compositor made it.
    void proceed(const Ask& ask) override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (ask.again && shown_ >= 0) {
            const auto& shown = slots_[std::size_t(shown_)];
            return hand(picture(shown, shown.inverted));
        }
        if (!frame_) {
            if (common::Status requested = request(); !requested.ok()) return end(std::move(requested));
        }
        for (;;) {
            if (state_ == State::ready) return handOver();
            if (state_ == State::failed) return end(common::Status::failed(failure_));
            if (!outputAlive() || (listed_ && !listed_())) return end(wentAway());
            if (state_ == State::described) {
                if (common::Status copying = copyInto(); !copying.ok()) return end(std::move(copying));
            }
            const State before = state_;
            if (wl_display_dispatch_pending(display_) < 0) return end(lost());
            if (state_ != before || !outputAlive()) continue;
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) return end(lost());
            if (std::chrono::steady_clock::now() >= ask.deadline || takeWake()) return nothingNew();
            return;  // until the compositor sends more, the deadline or a wake
        }
    }

    void readable(const Ask& ask, short revents) override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (revents & POLLIN) {
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) return end(lost());
            }
            if (wl_display_read_events(display_) < 0) return end(lost());
        } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return end(lost());
        }
        proceed(ask);
    }

    // The copy made: handed over when it differs from the picture before.
    void handOver() {
        dropFrame();
        auto& copied = slots_[std::size_t(target_)];
        copied.filled = true;
        copied.inverted = yInverted_;
        const auto& other = slots_[std::size_t(1 - target_)];
        // The rows that may have changed since the picture handed over
        // last: the rows the compositor says it damaged (all of them when it
        // says nothing), each span from its first row that differs from that
        // picture; the converter compares the rest pair by pair as it
        // converts. wlroots reports damage where nothing changed (the whole
        // output again on a copy or two after a whole-screen change): a row
        // compared costs less than one converted and encoded, and a picture
        // without a differing row is no new picture.
        // wlroots names one rectangle around all it redrew: outside its
        // columns nothing changed either, so only they are compared.
        std::optional<std::vector<RowSpan>> changed;
        std::optional<ColumnSpan> columns;
        const int height = int(copied.format.height);
        if (other.filled && shown_ == 1 - target_ && other.format == copied.format &&
            other.inverted == copied.inverted) {
            std::vector<RowSpan> damaged{{0, height}};
            if (damageReported_) {
                if (!damage_.empty()) columns = damageColumns_;
                damaged = std::move(damage_);
                if (copied.inverted) {
                    for (auto& span : damaged) span = {height - span.bottom, height - span.top};
                }
                damaged = mergeRowSpans(std::move(damaged), height, kScreencopyDamageSpans);
            }
            changed = differingRows(copied, other, damaged, columns);
            if (changed->empty()) {
                damage_.clear();
                return nothingNew();
            }
        }
        damage_.clear();
        shown_ = target_;
        target_ = 1 - target_;
        Picture handed = picture(copied, copied.inverted);
        handed.drawnAt = drawnAt_;
        if (changed) {
            handed.previous = picture(other, other.inverted).pixels;
            handed.changedColumns = columns;
        }
        hand(handed, std::move(changed));
    }

    static common::Status lost() {
        return common::Status::unavailable("lost the connection to the Wayland compositor");
    }
    common::Status wentAway() const { return common::Status::notFound("display " + connector_ + " went away"); }

    common::Status connect(const std::string& name) {
        display_ = wl_display_connect(name.c_str());
        if (!display_) return common::Status::unavailable("the Wayland compositor at " + name + " does not answer");
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener{&onGlobal, &onGlobalRemove};
        wl_registry_add_listener(registry_, &listener, this);
        // The globals, then the outputs' names.
        if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0)
            return common::Status::unavailable("the Wayland compositor at " + name + " stopped answering");
        if (!manager_ || !shm_)
            return common::Status::unsupported("the Wayland compositor at " + name + " offers no screen-copy");
        if (!outputAlive())
            return common::Status::notFound("display " + connector_ + " is not an output of the Wayland compositor");
        return {};
    }

    bool outputAlive() const {
        return std::any_of(outputs_.begin(), outputs_.end(),
                           [&](const OutputGlobal& o) { return o.connector == connector_; });
    }

    wl_output* output() const {
        for (const auto& o : outputs_) {
            if (o.connector == connector_) return o.output;
        }
        return nullptr;
    }

    common::Status request() {
        wl_output* target = output();
        if (!target) return wentAway();
        frame_ = zwlr_screencopy_manager_v1_capture_output(manager_, cursor_ ? 1 : 0, target);
        static const zwlr_screencopy_frame_v1_listener listener{&onBuffer, &onFlags,        &onReady,     &onFailed,
                                                                &onDamage, &onLinuxDmabuf, &onBufferDone};
        zwlr_screencopy_frame_v1_add_listener(frame_, &listener, this);
        state_ = State::waiting;
        damage_.clear();
        damageReported_ = false;
        drawnAt_.reset();
        offered_ = {};
        formatsSeen_ = 0;
        wl_display_flush(display_);
        return {};
    }

    // Copies into a buffer of the size and format the compositor described.
    common::Status copyInto() {
        if (!offered_.format)
            return common::Status::unsupported("the compositor offers only pixel formats the host cannot convert");
        const auto& o = *offered_.format;
        if (o.width == 0 || o.height == 0 || o.width > kMaxSide || o.height > kMaxSide || o.stride < o.width * 4 ||
            o.stride > kMaxSide * 8) {
            return common::Status::unsupported("the compositor offered a picture of " + std::to_string(o.width) + "x" +
                                               std::to_string(o.height));
        }
        auto& slot = slots_[std::size_t(target_)];
        if (!slot.buffer || !(slot.format == o)) {
            drop(slot);
            if (shown_ == target_) shown_ = -1;
            if (common::Status made = make(slot, o); !made.ok()) return made;
        }
        if (managerVersion_ >= 2) {
            zwlr_screencopy_frame_v1_copy_with_damage(frame_, slot.buffer);
        } else {
            zwlr_screencopy_frame_v1_copy(frame_, slot.buffer);
        }
        state_ = State::copying;
        wl_display_flush(display_);
        return {};
    }

    struct Format {
        std::uint32_t format = 0, width = 0, height = 0, stride = 0;
        bool operator==(const Format&) const = default;
    };

    // A buffer the compositor copies into.
    struct Slot {
        wl_buffer* buffer = nullptr;
        std::uint8_t* memory = nullptr;
        std::size_t size = 0;
        Format format;
        bool filled = false;
        bool inverted = false;  // stored bottom row first
    };

    // Of each span of `rows` (picture rows), the part from the first row in
    // which `a` and `b` differ; spans without a difference are left out.
    // Only `columns` of the rows are compared, when given.
    static std::vector<RowSpan> differingRows(const Slot& a, const Slot& b, const std::vector<RowSpan>& rows,
                                              std::optional<ColumnSpan> columns) {
        std::vector<RowSpan> out;
        const ColumnSpan looked = columns.value_or(ColumnSpan{0, int(a.format.width)});
        const std::size_t stride = a.format.stride, bytes = std::size_t(looked.right - looked.left) * 4;
        const std::size_t first = std::size_t(looked.left) * 4;
        const int height = int(a.format.height);
        const auto differs = [&](int row) {
            const std::size_t at = std::size_t(a.inverted ? height - 1 - row : row) * stride + first;
            return std::memcmp(a.memory + at, b.memory + at, bytes) != 0;
        };
        for (const RowSpan& span : rows) {
            int top = span.top;
            while (top < span.bottom && !differs(top)) ++top;
            if (top < span.bottom) out.push_back({top, span.bottom});
        }
        return mergeRowSpans(std::move(out), height, kScreencopyDamageSpans);
    }

    common::Status make(Slot& slot, const Format& f) {
        const std::size_t size = std::size_t(f.stride) * f.height;
        const int fd = ::memfd_create("tolvane-screencopy", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            return common::Status::fromErrno("no shared memory for a picture", error);
        }
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            return common::Status::fromErrno("no shared memory for a picture", error);
        }
        wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, int(size));
        slot.buffer = wl_shm_pool_create_buffer(pool, 0, int(f.width), int(f.height), int(f.stride), f.format);
        wl_shm_pool_destroy(pool);
        ::close(fd);
        slot.memory = static_cast<std::uint8_t*>(memory);
        slot.size = size;
        slot.format = f;
        slot.filled = false;
        return {};
    }

    static void drop(Slot& slot) {
        if (slot.buffer) wl_buffer_destroy(slot.buffer);
        if (slot.memory) ::munmap(slot.memory, slot.size);
        slot = Slot{};
    }

    void dropFrame() {
        if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
        frame_ = nullptr;
    }

    // A picture the compositor copied upside down is read from its last
    // row up.
    static Picture picture(const Slot& slot, bool yInverted) {
        Picture p;
        p.width = int(slot.format.width);
        p.height = int(slot.format.height);
        p.stride = int(slot.format.stride);
        p.pixels = slot.memory;
        if (yInverted) {
            p.pixels = slot.memory + std::size_t(p.height - 1) * std::size_t(p.stride);
            p.stride = -p.stride;
        }
        return p;
    }

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<ScreenCopySource*>(data);
        if (std::strcmp(interface, wl_shm_interface.name) == 0) {
            self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
            self->managerVersion_ = std::min<std::uint32_t>(version, 3);
            self->manager_ = static_cast<zwlr_screencopy_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self->managerVersion_));
        } else if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 4) {
            OutputGlobal o;
            o.name = name;
            o.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 4));
            self->outputs_.push_back(o);
            static const wl_output_listener listener{&onGeometry, &onMode, &onDone, &onScale, &onName, &onDescription};
            wl_output_add_listener(o.output, &listener, self);
        }
    }

    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<ScreenCopySource*>(data);
        for (auto it = self->outputs_.begin(); it != self->outputs_.end(); ++it) {
            if (it->name == name) {
                if (it->output) wl_output_destroy(it->output);
                self->outputs_.erase(it);
                return;
            }
        }
    }

    static void onGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                           const char*, const char*, std::int32_t) {}
    static void onMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
    static void onDone(void*, wl_output*) {}
    static void onScale(void*, wl_output*, std::int32_t) {}
    static void onName(void* data, wl_output* output, const char* name) {
        auto* self = static_cast<ScreenCopySource*>(data);
        for (auto& o : self->outputs_) {
            if (o.output == output) o.connector = name;
        }
    }
    static void onDescription(void*, wl_output*, const char*) {}

    static void onBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                         std::uint32_t height, std::uint32_t stride) {
        auto* self = static_cast<ScreenCopySource*>(data);
        ++self->formatsSeen_;
        // 4 bytes a pixel, blue first in memory; the alpha byte is ignored.
        const bool convertible = format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888;
        if (convertible && !self->offered_.format) self->offered_.format = Format{format, width, height, stride};
        // Before version 3 there is one offer and no buffer_done.
        if (self->managerVersion_ < 3) self->state_ = State::described;
    }
    static void onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
        static_cast<ScreenCopySource*>(data)->yInverted_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    }
    // The time is the output's commit that the copy was made at: wlroots
    // keeps it on CLOCK_MONOTONIC, the steady clock's (the capture stream
    // takes only a time that fits the copy's arrival).
    static void onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t secondsHigh, std::uint32_t secondsLow,
                        std::uint32_t nanoseconds) {
        auto* self = static_cast<ScreenCopySource*>(data);
        self->state_ = State::ready;
        const auto seconds = std::int64_t((std::uint64_t(secondsHigh) << 32) | secondsLow);
        self->drawnAt_.reset();
        if (nanoseconds < 1'000'000'000u && seconds < std::int64_t(1) << 32) {
            self->drawnAt_ = std::chrono::steady_clock::time_point(
                std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
        }
    }
    static void onFailed(void* data, zwlr_screencopy_frame_v1*) {
        auto* self = static_cast<ScreenCopySource*>(data);
        self->state_ = State::failed;
        self->failure_ = "the compositor could not copy display " + self->connector_;
    }
    // What changed since the last copy, in the buffer's rows (the flag of
    // an upside-down buffer may come after it).
    static void onDamage(void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                         std::uint32_t height) {
        auto* self = static_cast<ScreenCopySource*>(data);
        const std::int64_t rows = self->offered_.format ? std::int64_t(self->offered_.format->height) : 0;
        const std::int64_t columns = self->offered_.format ? std::int64_t(self->offered_.format->width) : 0;
        const std::int64_t top = std::clamp<std::int64_t>(y, 0, rows);
        const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t(y) + height, 0, rows);
        const std::int64_t left = std::clamp<std::int64_t>(x, 0, columns);
        const std::int64_t right = std::clamp<std::int64_t>(std::int64_t(x) + width, 0, columns);
        // The columns of all the rectangles together (an empty one adds none).
        if (top < bottom && left < right) {
            auto& c = self->damageColumns_;
            c = self->damage_.empty() ? ColumnSpan{int(left), int(right)}
                                      : ColumnSpan{std::min(c.left, int(left)), std::max(c.right, int(right))};
        }
        self->damageReported_ = true;
        if (top < bottom && left < right) self->damage_.push_back({int(top), int(bottom)});
        // A storm of rectangles is kept to a few spans as it comes.
        if (self->damage_.size() > 4 * kScreencopyDamageSpans)
            self->damage_ = mergeRowSpans(std::move(self->damage_), int(rows), kScreencopyDamageSpans);
    }
    static void onLinuxDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) {
        static_cast<ScreenCopySource*>(data)->state_ = State::described;
    }

    std::string connector_;
    bool cursor_;
    std::function<bool()> listed_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_screencopy_manager_v1* manager_ = nullptr;
    std::uint32_t managerVersion_ = 1;
    std::vector<OutputGlobal> outputs_;

    zwlr_screencopy_frame_v1* frame_ = nullptr;
    State state_ = State::waiting;
    std::string failure_;
    struct {
        std::optional<Format> format;
    } offered_;
    int formatsSeen_ = 0;
    bool yInverted_ = false;
    // When the compositor drew the copy under way (its ready event).
    std::optional<std::chrono::steady_clock::time_point> drawnAt_;
    // The compositor's damage for the copy under way.
    std::vector<RowSpan> damage_;
    ColumnSpan damageColumns_;  // of all of damage_ (meaningful while it has spans)
    bool damageReported_ = false;

    // Copies go to the two slots in turn, so that each can be compared
    // with the one before without copying either.
    Slot slots_[2];
    int target_ = 0;  // the slot the next copy goes to
    int shown_ = -1;  // the slot last handed over
};

}  // namespace

common::StatusOr<std::unique_ptr<CompositorPictureSource>> openScreenCopySource(const std::string& waylandDisplay,
                                                                                const std::string& connector,
                                                                                bool showsCursor) {
    return ScreenCopySource::open(waylandDisplay, connector, showsCursor, nullptr);
}

WlrScreenCapture::WlrScreenCapture(std::string waylandDisplay, std::shared_ptr<WaylandDisplays> displays)
    : waylandDisplay_(std::move(waylandDisplay)), displays_(std::move(displays)) {}

WlrScreenCapture::~WlrScreenCapture() = default;

bool WlrScreenCapture::reachable() const {
    wl_display* display = wl_display_connect(waylandDisplay_.c_str());
    if (!display) return false;
    wl_display_disconnect(display);
    return true;
}

common::StatusOr<std::vector<std::uint32_t>> WlrScreenCapture::shareableDisplays() {
    if (!displays_->refresh()) return common::Status::failed("the compositor does not list its outputs");
    return displays_->onlineDisplays();
}

std::unique_ptr<ScreenCapture::Stream> WlrScreenCapture::makeStream(std::uint32_t display,
                                                                    const CaptureSettings& settings,
                                                                    FrameHandler onFrame, StopHandler onStop) {
    auto open = [name = waylandDisplay_, displays = displays_](
                    std::uint32_t id, bool cursor) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
        auto output = displays->outputToCapture(id);
        if (!output.ok()) return output.status();
        return ScreenCopySource::open(name, output->connector, cursor, WaylandDisplays::listing(displays, id));
    };
    return makeCompositorCaptureStream(std::move(open), display, settings, std::move(onFrame), std::move(onStop));
}

}  // namespace tolvane::platform
