#include "Platform/linux/shared/PipeWireVideo.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/Files.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform {

namespace {

constexpr std::uint32_t kMaxPipeWireSide = 16384;
// Damage regions a buffer may carry, and the row spans kept of them.
constexpr int kDamageRegions = 16;
constexpr std::size_t kDamageSpans = 8;
// Past this many spans waiting, the next picture is converted whole.
constexpr std::size_t kDamageKept = 256;
// Buffers asked of the compositor: the one it draws into, one on its way
// back to it, the newest picture held here, one being read while a newer
// one comes, and the picture handed over before (what the next is compared
// with).
constexpr int kBuffers = 5;
constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 16;
// The picture handed over before is kept only where the stream has this
// many buffers: this side holds up to three while a picture is read (that
// one, the one before it, a newer one), and a compositor that finds no free
// buffer when it draws drops that picture and sends the next only after it
// draws again (Mutter: with two buffers, a busy screen's pictures came four
// a second, a quarter of a second late).
constexpr int kKeepingBuffers = 5;
// How long a node may take to send its first picture's format.
constexpr auto kNegotiationLimit = std::chrono::seconds(5);

void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

common::StatusOr<int> connectSocket(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return common::Status::notFound("no PipeWire socket to connect to");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return common::Status::fromErrno("PipeWire at " + path + " does not answer", error);
    }
    return fd;
}

class PipeWireVideoSource final : public CompositorPictureSource {
public:
    // `askLoop`: the stream's loop, where it asks and where PipeWire's loop
    // runs (none for a consumer that takes no pictures: its PipeWire loop
    // runs on a loop of its own).
    PipeWireVideoSource(common::IoLoop* askLoop, const PipeWireTarget& target) : target_(target), askLoop_(askLoop) {
        if (!askLoop_) ownLoop_ = std::make_unique<common::IoLoop>("pipewire.hold");
        runLoop_ = askLoop_ ? askLoop_ : ownLoop_.get();
    }

    ~PipeWireVideoSource() override {
        // What PipeWire's data thread posted, or posts from now on, finds
        // the source gone (it reads alive_ under mutex_).
        {
            std::lock_guard guard(mutex_);
            alive_.reset();
        }
        deadline_ = {};
        negotiation_ = {};
        if (ownLoop_) {
            // A consumer that only holds a node may go on any thread: its
            // PipeWire objects go on its own loop, which then ends.
            std::promise<void> gone;
            ownLoop_->post([this, &gone] {
                destroy();
                gone.set_value();
            });
            gone.get_future().wait();
            common::endLoop(ownLoop_);
            return;
        }
        // On the capture loop (or once it has ended): nothing iterates
        // PipeWire's loop any more.
        destroy();
    }

    common::Status open(int fd) {
        pwLoop_ = pw_loop_new(nullptr);
        if (!pwLoop_) {
            ::close(fd);
            return common::Status::failed("couldn't make a PipeWire loop");
        }
        context_ = pw_context_new(pwLoop_, nullptr, 0);
        if (!context_) {
            ::close(fd);
            return common::Status::failed("couldn't make a PipeWire context");
        }
        core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
        if (!core_) return common::Status::fromErrno("PipeWire refused the connection");
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = &onCoreError;
            return e;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &onGlobal;
            e.global_remove = &onGlobalRemove;
            return e;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);

        stream_ = pw_stream_new(core_, "Tolvane screen capture",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!stream_) return common::Status::failed("couldn't make a PipeWire stream");
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &onStateChanged;
            e.param_changed = &onParamChanged;
            e.process = &onProcess;
            e.add_buffer = &onAddBuffer;
            e.remove_buffer = &onRemoveBuffer;
            return e;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size{std::uint32_t(target_.width), std::uint32_t(target_.height)};
        spa_rectangle anySize{1920, 1080}, minSize{1, 1}, maxSize{kMaxPipeWireSide, kMaxPipeWireSide};
        spa_fraction rate{std::uint32_t(target_.frameRate > 0 ? target_.frameRate : 60), 1};
        spa_fraction minRate{0, 1}, maxRate{1000, 1};
        const bool fixed = target_.width > 0 && target_.height > 0;
        const spa_pod* params[1];
        if (fixed) {
            params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
        } else {
            params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&anySize, &minSize, &maxSize),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
        }
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, target_.nodeId, flags, params, 1) < 0)
            return common::Status::failed("PipeWire refused a stream of node " + std::to_string(target_.nodeId));
        // PipeWire's loop runs on the capture loop from now on: its
        // descriptor is watched there, and what is ready in it is
        // dispatched there.
        loopWatch_ = runLoop_->watch(pw_loop_get_fd(pwLoop_), POLLIN, [this](short) { dispatch(); });
        // A node that sends no format in time ends the source then, as an
        // event on the stream's loop.
        if (askLoop_) {
            negotiation_ = askLoop_->postDelayed(kNegotiationLimit, [this, alive = std::weak_ptr<int>(alive_)] {
                if (!alive.lock()) return;
                bool negotiated = false;
                {
                    std::lock_guard guard(mutex_);
                    negotiated = negotiated_;
                }
                if (!negotiated)
                    end(common::Status::timedOut("PipeWire node " + std::to_string(target_.nodeId) +
                                                 " sent no picture"));
            });
        }
        return {};
    }

    // On the run loop: what is ready on PipeWire's loop (the connection, the
    // data thread's calls to it) is dispatched here. The run loop's thread
    // enters PipeWire's loop: PipeWire runs what is handed to a loop no
    // thread has entered at once, on the thread that hands it over (a
    // stream's process call that is not the real-time one then ran on the
    // data thread, beside this loop), and what this thread hands to it runs
    // at once.
    void dispatch() {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (!entered_) {
            pw_loop_enter(pwLoop_);
            entered_ = true;
        }
        pw_loop_iterate(pwLoop_, 0);
    }

    // On the run loop, or once it has ended: the stream goes first, which
    // stops PipeWire's data thread calling it back (pw_stream_destroy waits
    // for that thread), then the connection and the loop.
    void destroy() {
        const bool onRunLoop = runLoop_->runsTasksInCurrentSequence();
        // Past the run loop's end, the thread destroying it takes its place.
        if (!onRunLoop) sequence_.detach();
        loopWatch_.reset();
        if (stream_) pw_stream_destroy(stream_);
        stream_ = nullptr;
        if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
        if (core_) pw_core_disconnect(core_);
        core_ = nullptr;
        if (context_) pw_context_destroy(context_);
        context_ = nullptr;
        if (pwLoop_) {
            if (entered_ && onRunLoop) pw_loop_leave(pwLoop_);
            pw_loop_destroy(pwLoop_);
        }
        pwLoop_ = nullptr;
    }

    void ask(const Ask& ask, Answer answer) override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        asked_ = ask;
        answer_ = std::move(answer);
        // Told by the data thread from now on (it looks after it holds a new
        // buffer, this thread after it says it waits: one of them sees the
        // other).
        waiting_.store(true);
        if (tryAnswer(false)) return;
        const auto left = ask.deadline - std::chrono::steady_clock::now();
        deadline_ = askLoop_->postDelayed(std::max(left, std::chrono::steady_clock::duration::zero()),
                                          [this] { tryAnswer(true); });
    }

    void cancel() override {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        waiting_.store(false);
        asked_.reset();
        answer_ = nullptr;
        deadline_ = {};
    }

    bool followsRefresh() const override { return true; }

    void whenEnded(Ended ended) override { ended_ = std::move(ended); }

private:
    // Answers the ask under way when there is something to answer; at its
    // deadline (`due`) with nothing new at the latest. Whether it answered.
    bool tryAnswer(bool due) {
        if (!asked_) return true;
        bool answered = false;
        const auto answered_with = [&](const common::StatusOr<Next>& next, const Picture& picture) {
            answered = true;
            waiting_.store(false);
            asked_.reset();
            deadline_ = {};
            // Taken out first: the answer may ask again.
            Answer answer = std::exchange(answer_, nullptr);
            if (answer) answer(next, picture);
        };
        auto read = take(asked_->again, [&](const Picture& p) { answered_with(Next::picture, p); });
        if (answered) return true;
        if (!read && !due) return false;
        answered_with(read ? *read : common::StatusOr<Next>(Next::unchanged), {});
        return true;
    }

    // Takes the newest picture to `use` when there is one (or, `again`, the
    // last one); the failure that ended the stream; or nothing yet.
    std::optional<common::StatusOr<Next>> take(bool again, const Use& use) {
        {
            std::unique_lock lock(mutex_);
            if (endedWhy_) return common::StatusOr<Next>(*endedWhy_);
            if (!held_ || (!again && heldSerial_ == usedSerial_)) return std::nullopt;
        }
        // The buffer stays ours while it is read: the data thread does not
        // hand back the buffer being read, but leaves that to this thread.
        pw_buffer* buffer = nullptr;
        pw_buffer* before = nullptr;
        int beforeStride = 0;
        spa_video_info_raw format{};
        std::vector<RowSpan> damage;
        bool damageKnown = false;
        std::uint64_t serial = 0, generation = 0;
        {
            std::lock_guard guard(mutex_);
            buffer = held_;
            reading_ = held_;
            // The picture handed over before, lent beside this one; also
            // to an ask `again`, where it may be this very buffer (no newer
            // one came; it was never handed back, so it still holds that
            // picture). A picture asked again is converted whole, yet with
            // the one before lent a comparer keeps no copy of it: the next
            // picture comes with it lent.
            if (shown_ && buffers_ >= kKeepingBuffers && shownWidth_ == format_.size.width &&
                shownHeight_ == format_.size.height) {
                before = shown_;
                beforeStride = shownStride_;
            }
            serial = heldSerial_;
            format = format_;
            damage = damage_;
            damageKnown = damageKnown_;
            generation = damageGeneration_;
        }
        const std::size_t taken = damage.size();
        Next result = Next::unchanged;
        bool nothingNew = false;
        // The buffer's stride, or rows packed where it gives none.
        std::uint32_t stride = 0;
        if (buffer) {
            const spa_data& data = buffer->buffer->datas[0];
            const int width = int(format.size.width), height = int(format.size.height);
            stride = data.chunk->stride > 0 ? std::uint32_t(data.chunk->stride) : format.size.width * 4;
            const std::uint64_t end = std::uint64_t(data.chunk->offset) + std::uint64_t(stride) * format.size.height;
            damage = mergeRowSpans(std::move(damage), height, kDamageSpans);
            if (damageKnown && damage.empty() && !again) {
                // The compositor says nothing changed.
                nothingNew = true;
            } else if (data.data && stride >= format.size.width * 4 && end <= data.maxsize) {
                Picture p;
                p.pixels = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
                p.stride = int(stride);
                p.width = width;
                p.height = height;
                if (damageKnown) p.changed = damage;
                if (before && beforeStride == p.stride) {
                    const spa_data& was = before->buffer->datas[0];
                    if (was.data &&
                        std::uint64_t(was.chunk->offset) + std::uint64_t(stride) * format.size.height <= was.maxsize)
                        p.previous = static_cast<const std::uint8_t*>(was.data) + was.chunk->offset;
                }
                use(p);
                result = Next::picture;
            }
        }
        {
            std::lock_guard guard(mutex_);
            reading_ = nullptr;
            // Handed back here, under the lock every buffer is handed back
            // under (the stream's queue takes one thread at a time).
            pw_buffer* giveBack = std::exchange(returnAfterRead_, nullptr);
            if (result == Next::picture) {
                // The picture just handed over is kept as the one before the
                // next (where there are buffers enough); the one kept so far
                // goes back.
                pw_buffer* was = std::exchange(shown_, buffers_ >= kKeepingBuffers ? buffer : nullptr);
                shownStride_ = int(stride);
                shownWidth_ = format.size.width;
                shownHeight_ = format.size.height;
                if (was && was != buffer && was != held_) pw_stream_queue_buffer(stream_, was);
            }
            if (giveBack && giveBack != shown_) pw_stream_queue_buffer(stream_, giveBack);
            if (result == Next::picture || nothingNew) {
                usedSerial_ = serial;
                // From now on only what changed after the picture just used
                // counts (unless all of it was lost meanwhile).
                if (damageGeneration_ == generation) {
                    damage_.erase(damage_.begin(), damage_.begin() + std::ptrdiff_t(taken));
                    damageKnown_ = true;
                }
            }
        }
        return common::StatusOr<Next>(result);
    }

    // PipeWire's threads, under mutex_: an ask waiting on the stream's loop
    // looks again.
    void news() {
        if (!askLoop_ || !waiting_.load()) return;
        askLoop_->post([alive = std::weak_ptr<int>(alive_), this] {
            if (alive.lock()) tryAnswer(false);
        });
    }

    // Any thread; the first end is the one reported: to the ask under way,
    // or, with none, to the stream as an event on its loop.
    void end(common::Status why) {
        std::weak_ptr<int> alive;
        {
            std::lock_guard guard(mutex_);
            if (endedWhy_) return;
            endedWhy_ = std::move(why);
            alive = alive_;
        }
        if (!askLoop_) return;
        askLoop_->post([alive = std::move(alive), this] {
            if (!alive.lock()) return;
            if (asked_) return (void)tryAnswer(false);
            std::optional<common::Status> why;
            {
                std::lock_guard guard(mutex_);
                why = endedWhy_;
            }
            // Taken out first: hearing it may let the source go.
            if (Ended ended = std::exchange(ended_, nullptr); ended && why) ended(*why);
        });
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->end(common::Status::unavailable("lost the PipeWire daemon"));
        } else if (id == PW_ID_CORE) {
            self->end(common::Status::failed(std::string("PipeWire: ") + (message ? message : std::strerror(-res))));
        }
    }

    static void onGlobal(void*, std::uint32_t, std::uint32_t, const char*, std::uint32_t, const spa_dict*) {}

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        if (id == self->target_.nodeId)
            self->end(common::Status::notFound("the screen cast's PipeWire node went away"));
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            self->end(common::Status::failed(std::string("the PipeWire stream failed: ") +
                                             (error ? error : "no reason given")));
        } else if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_PAUSED) {
            self->connected_ = true;
            if (state == PW_STREAM_STATE_STREAMING && !self->toldStreaming_ && self->target_.streaming) {
                self->toldStreaming_ = true;
                self->target_.streaming();
            }
        } else if (state == PW_STREAM_STATE_UNCONNECTED && self->connected_) {
            self->end(common::Status::unavailable("the PipeWire stream was disconnected"));
        }
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        spa_video_info_raw format{};
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &format) < 0) {
            self->end(common::Status::unsupported("the screen cast offers no raw video"));
            return;
        }
        if (format.format != SPA_VIDEO_FORMAT_BGRx && format.format != SPA_VIDEO_FORMAT_BGRA) {
            self->end(common::Status::unsupported("the screen cast offers a pixel format the host cannot convert"));
            return;
        }
        if (format.size.width == 0 || format.size.height == 0 || format.size.width > kMaxPipeWireSide ||
            format.size.height > kMaxPipeWireSide) {
            self->end(common::Status::unsupported("the screen cast offers a picture of " +
                                                  std::to_string(format.size.width) + "x" +
                                                  std::to_string(format.size.height)));
            return;
        }
        {
            std::lock_guard guard(self->mutex_);
            self->format_ = format;
            self->negotiated_ = true;
            // A buffer of the old size is of no use any more.
            self->giveBackHeld();
            self->loseDamage();
            self->pending_ = {};
        }
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[3];
        // A few buffers, not the compositor's sixteen: a picture in a buffer
        // that comes round seldom costs several times more to read (and
        // every buffer is mapped and locked here).
        // A consumer that takes no pictures needs no more than the fewest.
        const int buffers = self->target_.takesPictures ? kBuffers : kMinBuffers;
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(buffers, kMinBuffers, kMaxBuffers), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // The compositor's damage, where it sends it.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageRegions), int(sizeof(spa_meta_region)),
                                     int(sizeof(spa_meta_region) * kDamageRegions))));
        // The buffers' sequence numbers: a buffer lost on the way took its
        // damage with it.
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
        pw_stream_update_params(self->stream_, params, 3);
    }

    // Keeps the newest buffer that holds a picture and hands the others
    // back. Every buffer's damage counts, that of buffers skipped for a
    // newer one or without a picture too; but it becomes the held picture's
    // only with the buffer that carries it (or one after it): damage that
    // came after the held picture belongs to the next one, and a reader of
    // the held picture must not take it away with its own. PipeWire's data
    // thread calls it as buffers arrive (the stream's real-time process
    // callback); all of it runs under mutex_, which the capture thread never
    // holds for long (not while it reads a picture).
    static void onProcess(void* data) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        // (Under mutex_ like every other callback: the stream was made
        // before PipeWire's data thread, and the lock is what orders the two
        // for the thread sanitizer.)
        std::lock_guard guard(self->mutex_);
        if (!self->target_.takesPictures) {
            // Kept until PipeWire takes them away (the end, a new format).
            while (pw_stream_dequeue_buffer(self->stream_)) {
            }
            return;
        }
        pw_buffer* newest = nullptr;
        Damage upToNewest, sinceNewest;
        const auto rows = std::int64_t(self->format_.size.height);
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
            if (self->followsGap(*b->buffer)) sinceNewest.lost = true;
            sinceNewest.add(*b->buffer, rows);
            const spa_data* d = b->buffer->n_datas > 0 ? &b->buffer->datas[0] : nullptr;
            if (!d || !d->data || !d->chunk || d->chunk->size == 0 || (d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
                pw_stream_queue_buffer(self->stream_, b);
                continue;
            }
            if (newest) pw_stream_queue_buffer(self->stream_, newest);
            newest = b;
            upToNewest.take(sinceNewest);
        }
        if (newest) {
            self->giveBackHeld();
            self->held_ = newest;
            ++self->heldSerial_;
            self->pending_.take(upToNewest);
            self->keepDamage(self->pending_);
        }
        self->pending_.take(sinceNewest);
        if (self->pending_.spans.size() > kDamageKept) self->pending_ = {{}, true};
        if (newest) self->news();
    }

    // A buffer PipeWire just mapped is read through once, a byte a page,
    // here as the stream sets up: the first reading of each page costs a
    // fault (on a virtual machine several microseconds, even with the page
    // tables filled beforehand), a 1080p buffer 4-20 ms, which would
    // otherwise fall on the first picture each buffer brings.
    static void onAddBuffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        {
            std::lock_guard guard(self->mutex_);
            ++self->buffers_;
        }
        if (!self->target_.takesPictures) return;
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0) return;
        for (std::uint32_t i = 0; i < buffer->buffer->n_datas; ++i) {
            const spa_data& d = buffer->buffer->datas[i];
            if (!d.data) continue;
            const auto* bytes = static_cast<const volatile std::uint8_t*>(d.data);
            for (std::size_t at = 0; at < d.maxsize; at += std::size_t(page)) (void)bytes[at];
        }
    }

    // A buffer PipeWire takes away (a new format, the end): nobody hands it
    // back any more. PipeWire takes buffers away on its loop, the capture
    // loop, where pictures are read too: never while one is read, so
    // nothing is waited for.
    static void onRemoveBuffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        TOLVANE_CHECK_SEQUENCE(self->sequence_);
        std::lock_guard guard(self->mutex_);
        if (self->held_ == buffer) self->held_ = nullptr;
        if (self->returnAfterRead_ == buffer) self->returnAfterRead_ = nullptr;
        if (self->shown_ == buffer) self->shown_ = nullptr;
        --self->buffers_;
    }

    // Hands the held buffer back to the stream, or, while the capture
    // thread reads it, leaves that to the capture thread. Data or loop thread,
    // under mutex_.
    void giveBackHeld() {
        if (!held_) return;
        if (held_ == reading_) {
            returnAfterRead_ = held_;
        } else if (held_ != shown_) {
            pw_stream_queue_buffer(stream_, held_);
        }
        held_ = nullptr;
    }

    // The rows some buffers' damage covers; `lost` when one of them came
    // without it (the picture after it must be a whole one).
    struct Damage {
        std::vector<RowSpan> spans;
        bool lost = false;

        void add(const spa_buffer& buffer, std::int64_t rows) {
            auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(&buffer, SPA_META_VideoDamage));
            if (!meta) {
                lost = true;
                return;
            }
            spa_meta_region* region;
            spa_meta_for_each(region, meta) {
                if (!spa_meta_region_is_valid(region)) break;
                const std::int64_t top = std::clamp<std::int64_t>(region->region.position.y, 0, rows);
                const std::int64_t bottom = std::clamp<std::int64_t>(
                    std::int64_t(region->region.position.y) + region->region.size.height, 0, rows);
                if (top < bottom) spans.push_back({int(top), int(bottom)});
            }
        }
        // Moves `later`'s damage after this one's.
        void take(Damage& later) {
            spans.insert(spans.end(), later.spans.begin(), later.spans.end());
            lost = lost || later.lost;
            later = {};
        }
    };

    // A buffer's damage is what changed since the buffer the compositor
    // sent before it; when that one never arrived (PipeWire drops a buffer
    // the reader was too slow for), neither did its damage. The sequence
    // numbers tell, where the compositor counts its buffers. Data thread.
    bool followsGap(const spa_buffer& buffer) {
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (!header) return false;
        const bool gap = lastSequence_ && header->seq != *lastSequence_ + 1 && header->seq != *lastSequence_;
        lastSequence_ = header->seq;
        return gap;
    }

    // The damage of the buffers up to the one just held becomes that
    // picture's; a buffer without it, or more of it than is worth keeping,
    // makes the next picture a whole one. Kept also while the damage is
    // unknown: the picture being converted whole now may be older than this
    // buffer, and what this buffer changed since counts once that picture is
    // used. Data thread, under mutex_.
    void keepDamage(Damage& damage) {
        if (damage.lost) {
            loseDamage();
            damage.lost = false;
        }
        damage_.insert(damage_.end(), damage.spans.begin(), damage.spans.end());
        damage.spans.clear();
        if (damage_.size() > kDamageKept) loseDamage();
    }

    // Under mutex_.
    void loseDamage() {
        damage_.clear();
        damageKnown_ = false;
        ++damageGeneration_;
    }

    PipeWireTarget target_;
    pw_loop* pwLoop_ = nullptr;
    bool entered_ = false;  // run loop only
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_hook streamListener_{};
    bool connected_ = false;  // loop thread only
    bool toldStreaming_ = false;  // loop thread only

    // The stream's loop and the ask under way there (the loop's alone).
    common::IoLoop* askLoop_;
    // The loop PipeWire's loop runs on: the stream's, or one of its own.
    std::unique_ptr<common::IoLoop> ownLoop_;
    common::IoLoop* runLoop_ = nullptr;
    common::IoLoop::Watch loopWatch_;
    // The run loop's: made on the thread that opens the source.
    common::SequenceChecker sequence_{common::SequenceChecker::detached};
    std::shared_ptr<int> alive_ = std::make_shared<int>();
    std::optional<Ask> asked_;
    Answer answer_;
    common::Timer deadline_;
    common::Timer negotiation_;  // until a node must have sent its format
    Ended ended_;                // the stream, told of an end between asks
    // Whether an ask waits for a picture (set on the loop, read by the data
    // thread).
    std::atomic<bool> waiting_{false};

    std::mutex mutex_;
    pw_buffer* held_ = nullptr;             // the newest picture, ours until a newer one comes
    pw_buffer* reading_ = nullptr;          // the buffer the capture thread reads now
    pw_buffer* returnAfterRead_ = nullptr;  // replaced while read: handed back by the reader
    // The picture handed over last, kept (not handed back) as the one the
    // next is compared with; and whether the capture thread reads it now.
    pw_buffer* shown_ = nullptr;
    int shownStride_ = 0;
    std::uint32_t shownWidth_ = 0;
    std::uint32_t shownHeight_ = 0;
    int buffers_ = 0;  // the stream's buffers now
    // The rows changed since the picture last used, when known.
    std::vector<RowSpan> damage_;
    // The damage of buffers newer than the held one that held no picture.
    Damage pending_;
    bool damageKnown_ = false;
    std::uint64_t damageGeneration_ = 0;
    // The sequence number of the last buffer that came, where buffers have
    // one (data thread only).
    std::optional<std::uint64_t> lastSequence_;
    std::uint64_t heldSerial_ = 0;
    std::uint64_t usedSerial_ = 0;
    spa_video_info_raw format_{};
    std::optional<common::Status> endedWhy_;  // why it ended, once it has
    bool negotiated_ = false;
};

// See castPictures.
class CastPictures final : public CompositorPictureSource {
public:
    CastPictures(std::shared_ptr<void> cast, std::unique_ptr<CompositorPictureSource> video,
                 std::function<common::Status()> check, std::string context, WatchCast watch)
        : cast_(std::move(cast)),
          video_(std::move(video)),
          check_(std::move(check)),
          context_(std::move(context)),
          watch_(std::move(watch)) {}

    void ask(const Ask& ask, Answer answer) override {
        if (over_) return answer(*over_, {});
        if (check_) {
            if (common::Status usable = check_(); !usable.ok()) return answer(usable, {});
        }
        video_->ask(ask, [this, answer = std::move(answer)](const common::StatusOr<Next>& next, const Picture& p) {
            if (!next.ok()) return answer(inContext(next.status()), p);
            answer(next, p);
        });
    }
    void cancel() override { video_->cancel(); }
    void whenEnded(Ended ended) override {
        ended_ = std::move(ended);
        video_->whenEnded([this](const common::Status& why) { end(inContext(why)); });
        if (watch_) watch_([this, alive = std::weak_ptr<int>(alive_)](const common::Status& why) {
            if (alive.lock()) end(why);
        });
    }
    bool followsRefresh() const override { return video_->followsRefresh(); }

private:
    // On the loop: the first end is told, once; an ask after it is answered
    // with it.
    void end(const common::Status& why) {
        if (over_) return;
        over_ = why;
        if (Ended ended = std::exchange(ended_, nullptr)) ended(why);
    }

    common::Status inContext(const common::Status& why) const {
        if (context_.empty()) return why;
        return common::Status(why.code(), context_ + why.text());
    }

    std::shared_ptr<void> cast_;  // after the picture's consumer
    std::unique_ptr<CompositorPictureSource> video_;
    std::function<common::Status()> check_;
    std::string context_;
    WatchCast watch_;
    Ended ended_;
    std::optional<common::Status> over_;
    // What the cast's watch holds: it tells nothing once the pictures go.
    std::shared_ptr<int> alive_ = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<CompositorPictureSource> castPictures(std::shared_ptr<void> cast,
                                                      std::unique_ptr<CompositorPictureSource> video,
                                                      std::function<common::Status()> check, std::string context,
                                                      WatchCast watch) {
    return std::make_unique<CastPictures>(std::move(cast), std::move(video), std::move(check), std::move(context),
                                          std::move(watch));
}

std::string defaultPipeWireSocket() {
    const auto runtime = common::environment("PIPEWIRE_RUNTIME_DIR") ? common::environment("PIPEWIRE_RUNTIME_DIR")
                                                                     : common::environment("XDG_RUNTIME_DIR");
    const auto remote = common::environment("PIPEWIRE_REMOTE").value_or("pipewire-0");
    if (!remote.empty() && remote.front() == '/') return remote;
    return runtime ? *runtime + "/" + remote : std::string();
}

namespace {

std::function<common::StatusOr<int>()>& pipeWireConnector() {
    static auto* connect = new std::function<common::StatusOr<int>()>;
    return *connect;
}

}  // namespace

void connectPipeWireThrough(std::function<common::StatusOr<int>()> connect) {
    pipeWireConnector() = std::move(connect);
}

namespace {

common::StatusOr<std::unique_ptr<PipeWireVideoSource>> openSource(common::IoLoop* loop, const PipeWireTarget& target) {
    initPipeWire();
    int fd = target.remoteFd;
    if (fd < 0 && target.socketPath.empty() && pipeWireConnector()) {
        auto connected = pipeWireConnector()();
        if (!connected.ok()) return connected.status();
        fd = *connected;
    }
    if (fd < 0) {
        auto connected = connectSocket(target.socketPath.empty() ? defaultPipeWireSocket() : target.socketPath);
        if (!connected.ok()) return connected.status();
        fd = *connected;
    }
    auto source = std::make_unique<PipeWireVideoSource>(loop, target);
    if (common::Status opened = source->open(fd); !opened.ok()) return opened;
    return source;
}

}  // namespace

common::StatusOr<std::unique_ptr<CompositorPictureSource>> openPipeWireVideo(common::IoLoop& loop,
                                                                            const PipeWireTarget& target) {
    auto source = openSource(&loop, target);
    if (!source.ok()) return source.status();
    return std::unique_ptr<CompositorPictureSource>(std::move(*source));
}

common::StatusOr<std::shared_ptr<void>> holdPipeWireNode(PipeWireTarget target) {
    target.takesPictures = false;
    auto source = openSource(nullptr, target);
    if (!source.ok()) return source.status();
    return std::shared_ptr<void>(std::move(*source));
}

}  // namespace tolvane::platform
