#include "Platform/linux/wlroots/WlrScreenCapture.h"
#include "Platform/linux/shared/WaylandConnection.h"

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
#include <iterator>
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
// stream's loop ("wayland.capture").
class ScreenCopySource final : public LoopPictureSource {
public:
    // `listed`: whether the host still lists the output (a virtual one may
    // be hidden before the compositor lets it go).
    static common::StatusOr<std::unique_ptr<CompositorPictureSource>> open(common::IoLoop& loop,
                                                                           const std::string& waylandDisplay,
                                                                           const std::string& connector, bool cursor,
                                                                           std::function<bool()> listed) {
        std::unique_ptr<ScreenCopySource> source(new ScreenCopySource(loop, connector, cursor));
        source->listed_ = std::move(listed);
        if (common::Status connected = source->connect(waylandDisplay); !connected.ok()) return connected;
        source->readBetweenAsks();
        source->watchConnection(wl_display_get_fd(source->display_));
        return std::unique_ptr<CompositorPictureSource>(std::move(source));
    }

    ~ScreenCopySource() override {
        stopWatching();
        copies_.clear();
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

    // A copy asked for: its frame and what the compositor said of it.
    struct Copy {
        ScreenCopySource* source = nullptr;
        zwlr_screencopy_frame_v1* frame = nullptr;
        State state = State::waiting;
        int slot = -1;  // the buffer it goes to
        std::optional<Format> offered;
        bool inverted = false;
        // What changed since the copy made before, in the buffer's rows.
        std::vector<RowSpan> damage;
        ColumnSpan columns;  // of all of `damage` (meaningful while it has spans)
        bool damageReported = false;
        // When the compositor drew it (its ready event).
        std::optional<std::chrono::steady_clock::time_point> drawnAt;
        Copy() = default;
        Copy(const Copy&) = delete;
        Copy& operator=(const Copy&) = delete;
        ~Copy() {
            if (frame) zwlr_screencopy_frame_v1_destroy(frame);
        }
    };

    ScreenCopySource(common::IoLoop& loop, std::string connector, bool cursor)
        : LoopPictureSource(loop), connector_(std::move(connector)), cursor_(cursor) {}

    // Hands over the copy made since the last picture, or waits for one.
    void proceed(const Ask& ask) override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (ask.again && shown_ >= 0) {
            const auto& shown = slots_[std::size_t(shown_)];
            return hand(picture(shown, shown.inverted));
        }
        // A copy finished just now is read before one made earlier is taken.
        if (ready_ >= 0 && !readWaiting()) return end(lost());
        for (;;) {
            if (broken_) return end(*broken_);
            if (!outputAlive() || (listed_ && !listed_())) return end(wentAway());
            if (ready_ >= 0) return handOver();
            const std::uint64_t before = progress_;
            if (!keepCopiesPending(true) || !advance()) continue;
            if (progress_ != before) continue;
            if (wl_display_dispatch_pending(display_) < 0) return end(lost());
            if (progress_ != before) continue;
            if (!send()) return end(lost());
            if (std::chrono::steady_clock::now() >= ask.deadline) return nothingNew();
            return;  // until the compositor sends more or the deadline
        }
    }

    void readable(const Ask& ask, short revents) override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (!read(revents)) return end(lost());
        proceed(ask);
    }

    // Between asks the copies go on: one made is kept as the newest picture
    // and another asked for (see keepCopiesPending). A connection that
    // broke, or a copy the compositor could not make, ends the source as it
    // comes.
    bool readableBetweenAsks(short revents) override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (!broken_ && (!read(revents) || wl_display_dispatch_pending(display_) < 0)) broken_ = lost();
        if (!broken_) moveOn();
        if (!broken_) return true;
        end(*broken_);
        return false;
    }

    // Moves the copies on until nothing changes, keeps them asked for, and
    // sends what that asked.
    void moveOn() {
        for (std::uint64_t before = ~progress_; before != progress_ && !broken_;) {
            before = progress_;
            if (advance()) keepCopiesPending(false);
        }
        if (!broken_ && !send()) broken_ = lost();
    }

    // Sends the copies asked for and into which buffers; false when the
    // connection broke. A finished copy's frame, let go, waits for them
    // (its destruction alone is worth no write to the socket).
    bool send() {
        if (!unsent_) return true;
        if (wl_display_flush(display_) < 0) return errno == EAGAIN;
        unsent_ = false;
        return true;
    }

    // Reads what the connection has for `revents`; false when it broke.
    bool read(short revents) {
        if (revents & POLLIN) {
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) return false;
            }
            return wl_display_read_events(display_) >= 0;
        }
        return !(revents & (POLLHUP | POLLERR | POLLNVAL));
    }

    // Reads what the connection has now without waiting and moves the
    // copies on; false when the connection broke.
    bool readWaiting() {
        pollfd p{wl_display_get_fd(display_), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && !read(p.revents)) return false;
        if (wl_display_dispatch_pending(display_) < 0) return false;
        moveOn();
        return true;
    }

    // Copies described go into their buffers, copies made are kept; false
    // when one failed (broken_ says why).
    bool advance() {
        for (auto it = copies_.begin(); it != copies_.end();) {
            Copy& c = **it;
            if (c.state == State::described) {
                if (common::Status copying = copyInto(c); !copying.ok()) {
                    broken_ = std::move(copying);
                    return false;
                }
                ++progress_;
            } else if (c.state == State::ready) {
                made(c);
                it = copies_.erase(it);
                ++progress_;
                continue;
            } else if (c.state == State::failed) {
                broken_ = common::Status::failed("the compositor could not copy display " + connector_);
                return false;
            }
            ++it;
        }
        return true;
    }

    // Copy `c` was made: it is the newest picture, its damage added to
    // what changed since the picture handed over last (an earlier copy not
    // handed over is replaced).
    void made(Copy& c) {
        auto& copied = slots_[std::size_t(c.slot)];
        copied.filled = true;
        copied.inverted = c.inverted;
        const int height = int(copied.format.height);
        if (!c.damageReported) {
            sinceShownAll_ = true;
        } else if (!c.damage.empty()) {
            if (copied.inverted) {
                for (auto& span : c.damage) span = {height - span.bottom, height - span.top};
            }
            sinceShownColumns_ = sinceShown_.empty() ? c.columns
                                                     : ColumnSpan{std::min(sinceShownColumns_.left, c.columns.left),
                                                                  std::max(sinceShownColumns_.right, c.columns.right)};
            sinceShown_.insert(sinceShown_.end(), c.damage.begin(), c.damage.end());
            sinceShown_ = mergeRowSpans(std::move(sinceShown_), height, kScreencopyDamageSpans);
        }
        ready_ = c.slot;
        readyDrawnAt_ = c.drawnAt;
    }

    // Keeps copies asked for into buffers nobody reads: neither the one
    // handed over last, nor the newest copy, nor one a copy goes to (the one
    // lent with the last picture was converted before hand() returned). With
    // damage reported, two are kept pending, between asks too,
    // so that one is still pending when the other is made: without one
    // pending, sway shows a full-screen window's buffer directly, and draws
    // the whole output anew, reporting all of it damaged, when a copy is
    // asked for again (a look at every row for nothing); and what it drew
    // meanwhile may come only a frame or more later. A plain copy is made at
    // every frame the compositor draws: one is asked for only while the
    // stream asks (`asking`). False when one could not be asked for
    // (broken_ says why).
    bool keepCopiesPending(bool asking) {
        if (broken_) return false;
        const std::size_t wanted = managerVersion_ >= 2 ? 2 : (asking ? 1 : 0);
        while (copies_.size() < wanted) {
            int free = -1;
            for (int i = 0; i < int(std::size(slots_)) && free < 0; ++i) {
                if (i == shown_ || i == ready_ ||
                    std::any_of(copies_.begin(), copies_.end(), [&](const auto& c) { return c->slot == i; }))
                    continue;
                free = i;
            }
            if (free < 0) break;
            if (common::Status requested = request(free); !requested.ok()) {
                broken_ = std::move(requested);
                return false;
            }
        }
        return true;
    }

    // The newest copy handed over when it differs from the picture handed
    // over before; otherwise nothing new.
    void handOver() {
        auto& copied = slots_[std::size_t(ready_)];
        // The rows that may have changed since the picture handed over last:
        // the rows the compositor says it damaged (all of them when it says
        // nothing), each span from its first to its last row that differs
        // from that picture; the converter compares the rest pair by pair as
        // it converts. A picture without a differing row is no new picture.
        // wlroots names one rectangle around all it redrew: outside its
        // columns nothing changed either, so only they are compared.
        std::optional<std::vector<RowSpan>> changed;
        std::optional<ColumnSpan> columns;
        const int height = int(copied.format.height);
        if (shown_ >= 0) {
            const auto& shown = slots_[std::size_t(shown_)];
            if (shown.filled && shown.format == copied.format && shown.inverted == copied.inverted) {
                std::vector<RowSpan> damaged{{0, height}};
                if (!sinceShownAll_) {
                    if (!sinceShown_.empty()) columns = sinceShownColumns_;
                    damaged = sinceShown_;
                }
                changed = differingRows(copied, shown, damaged, columns);
                if (changed->empty()) {
                    ready_ = -1;
                    clearSinceShown();
                    moveOn();
                    return nothingNew();
                }
            }
        }
        clearSinceShown();
        lent_ = shown_;
        shown_ = ready_;
        ready_ = -1;
        Picture handed = picture(copied, copied.inverted);
        handed.drawnAt = readyDrawnAt_;
        if (changed) {
            const auto& other = slots_[std::size_t(lent_)];
            handed.previous = picture(other, other.inverted).pixels;
            handed.changedColumns = columns;
        }
        hand(handed, std::move(changed));
        moveOn();
    }

    void clearSinceShown() {
        sinceShown_.clear();
        sinceShownAll_ = false;
    }

    static common::Status lost() {
        return common::Status::unavailable("lost the connection to the Wayland compositor");
    }
    common::Status wentAway() const { return common::Status::notFound("display " + connector_ + " went away"); }

    common::Status connect(const std::string& name) {
        display_ = connectWayland(name);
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

    // Asks for a copy into slot `slot`.
    common::Status request(int slot) {
        wl_output* target = output();
        if (!target) return wentAway();
        auto copy = std::make_unique<Copy>();
        copy->source = this;
        copy->slot = slot;
        copy->frame = zwlr_screencopy_manager_v1_capture_output(manager_, cursor_ ? 1 : 0, target);
        static const zwlr_screencopy_frame_v1_listener listener{&onBuffer, &onFlags,       &onReady,     &onFailed,
                                                                &onDamage, &onLinuxDmabuf, &onBufferDone};
        zwlr_screencopy_frame_v1_add_listener(copy->frame, &listener, copy.get());
        copies_.push_back(std::move(copy));
        unsent_ = true;
        ++progress_;
        return {};
    }

    // Copies into a buffer of the size and format the compositor described.
    common::Status copyInto(Copy& c) {
        if (!c.offered)
            return common::Status::unsupported("the compositor offers only pixel formats the host cannot convert");
        const auto& o = *c.offered;
        if (o.width == 0 || o.height == 0 || o.width > kMaxSide || o.height > kMaxSide || o.stride < o.width * 4 ||
            o.stride > kMaxSide * 8) {
            return common::Status::unsupported("the compositor offered a picture of " + std::to_string(o.width) + "x" +
                                               std::to_string(o.height));
        }
        auto& slot = slots_[std::size_t(c.slot)];
        if (!slot.buffer || !(slot.format == o)) {
            drop(slot);
            if (common::Status made = make(slot, o); !made.ok()) return made;
        }
        if (managerVersion_ >= 2) {
            zwlr_screencopy_frame_v1_copy_with_damage(c.frame, slot.buffer);
        } else {
            zwlr_screencopy_frame_v1_copy(c.frame, slot.buffer);
        }
        c.state = State::copying;
        unsent_ = true;
        return {};
    }

    // Of each span of `rows` (picture rows), the part from the first to the
    // last row in which `a` and `b` differ; spans without a difference are
    // left out. Only `columns` of the rows are compared, when given. Each
    // row is compared at most once: the converter compares only the rows
    // between. (A compositor may name far more than it changed: sway draws
    // the whole output again, and says so, when a copy is asked for after
    // none was pending, which a busy host cannot always avoid.)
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
            int bottom = span.bottom;
            while (bottom > top + 1 && !differs(bottom - 1)) --bottom;
            if (top < span.bottom) out.push_back({top, bottom});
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
        // Mapped whole at once and read through once, a byte a page, as the
        // buffer is made: the first reading of each page otherwise costs a
        // fault (on a virtual machine several microseconds, even with the
        // page tables filled), a 1080p buffer 5-15 ms, which would fall on
        // the first picture copied into it.
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (memory == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            return common::Status::fromErrno("no shared memory for a picture", error);
        }
        if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) {
            const auto* bytes = static_cast<const volatile std::uint8_t*>(memory);
            for (std::size_t at = 0; at < size; at += std::size_t(page)) (void)bytes[at];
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
        auto* c = static_cast<Copy*>(data);
        // 4 bytes a pixel, blue first in memory; the alpha byte is ignored.
        const bool convertible = format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888;
        if (convertible && !c->offered) c->offered = Format{format, width, height, stride};
        // Before version 3 there is one offer and no buffer_done.
        if (c->source->managerVersion_ < 3) c->source->moved(*c, State::described);
    }
    static void onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
        static_cast<Copy*>(data)->inverted = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    }
    // The time is the output's commit that the copy was made at: wlroots
    // keeps it on CLOCK_MONOTONIC, the steady clock's (the capture stream
    // takes only a time that fits the copy's arrival).
    static void onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t secondsHigh, std::uint32_t secondsLow,
                        std::uint32_t nanoseconds) {
        auto* c = static_cast<Copy*>(data);
        const auto seconds = std::int64_t((std::uint64_t(secondsHigh) << 32) | secondsLow);
        c->drawnAt.reset();
        if (nanoseconds < 1'000'000'000u && seconds < std::int64_t(1) << 32) {
            c->drawnAt = std::chrono::steady_clock::time_point(std::chrono::seconds(seconds) +
                                                               std::chrono::nanoseconds(nanoseconds));
        }
        c->source->moved(*c, State::ready);
    }
    static void onFailed(void* data, zwlr_screencopy_frame_v1*) {
        auto* c = static_cast<Copy*>(data);
        c->source->moved(*c, State::failed);
    }
    // What changed since the last copy, in the buffer's rows (the flag of
    // an upside-down buffer may come after it).
    static void onDamage(void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                         std::uint32_t height) {
        auto* c = static_cast<Copy*>(data);
        const std::int64_t rows = c->offered ? std::int64_t(c->offered->height) : 0;
        const std::int64_t columns = c->offered ? std::int64_t(c->offered->width) : 0;
        const std::int64_t top = std::clamp<std::int64_t>(y, 0, rows);
        const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t(y) + height, 0, rows);
        const std::int64_t left = std::clamp<std::int64_t>(x, 0, columns);
        const std::int64_t right = std::clamp<std::int64_t>(std::int64_t(x) + width, 0, columns);
        // The columns of all the rectangles together (an empty one adds none).
        if (top < bottom && left < right) {
            auto& cs = c->columns;
            cs = c->damage.empty() ? ColumnSpan{int(left), int(right)}
                                   : ColumnSpan{std::min(cs.left, int(left)), std::max(cs.right, int(right))};
        }
        c->damageReported = true;
        if (top < bottom && left < right) c->damage.push_back({int(top), int(bottom)});
        // A storm of rectangles is kept to a few spans as it comes.
        if (c->damage.size() > 4 * kScreencopyDamageSpans)
            c->damage = mergeRowSpans(std::move(c->damage), int(rows), kScreencopyDamageSpans);
    }
    static void onLinuxDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) {
        auto* c = static_cast<Copy*>(data);
        c->source->moved(*c, State::described);
    }
    void moved(Copy& c, State state) {
        c.state = state;
        ++progress_;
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

    // The copies asked for, oldest first.
    std::vector<std::unique_ptr<Copy>> copies_;
    // Grows at every step of a copy (for the loop that moves them on).
    std::uint64_t progress_ = 0;
    // A copy or a buffer for one asked for and not yet sent.
    bool unsent_ = false;

    // Copies go to three buffers in turn, so that each can be compared with
    // the picture handed over before without copying either, while the next
    // copies are already asked for.
    Slot slots_[3];
    int ready_ = -1;  // the newest copy, not handed over yet
    // When the compositor drew it.
    std::optional<std::chrono::steady_clock::time_point> readyDrawnAt_;
    int shown_ = -1;  // the slot last handed over
    int lent_ = -1;   // the slot handed over before it (lent with it as `previous`)
    // What changed since the picture in shown_, in picture rows, for the
    // copies made since; all of it when a copy came without damage.
    std::vector<RowSpan> sinceShown_;
    ColumnSpan sinceShownColumns_;  // of all of sinceShown_ (meaningful while it has spans)
    bool sinceShownAll_ = false;
    // Why the source ended, found between asks: told at the next.
    std::optional<common::Status> broken_;
};

}  // namespace

common::StatusOr<std::unique_ptr<CompositorPictureSource>> openScreenCopySource(common::IoLoop& loop,
                                                                                const std::string& waylandDisplay,
                                                                                const std::string& connector,
                                                                                bool showsCursor) {
    return ScreenCopySource::open(loop, waylandDisplay, connector, showsCursor, nullptr);
}

WlrScreenCapture::WlrScreenCapture(std::string waylandDisplay, std::shared_ptr<WaylandDisplays> displays)
    : waylandDisplay_(std::move(waylandDisplay)), displays_(std::move(displays)) {}

WlrScreenCapture::~WlrScreenCapture() = default;

bool WlrScreenCapture::reachable() const {
    wl_display* display = connectWayland(waylandDisplay_);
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
                    common::IoLoop& loop, std::uint32_t id,
                    bool cursor) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
        auto output = displays->outputToCapture(id);
        if (!output.ok()) return output.status();
        return ScreenCopySource::open(loop, name, output->connector, cursor, WaylandDisplays::listing(displays, id));
    };
    return makeCompositorCaptureStream("wayland.capture", std::move(open), display, settings, std::move(onFrame),
                                       std::move(onStop));
}

}  // namespace tolvane::platform
