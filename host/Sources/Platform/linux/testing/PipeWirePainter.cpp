/*
 * Feeds a PipeWire consumer from one prepared picture, on a thread loop of its own. start() paints
 * the quadrants, connects a driver stream, arms a timer and waits until the daemon has assigned a
 * node id. From then on the timer triggers the stream, and the process callback copies the picture
 * into a free buffer, adding damage and a sequence number. The painting methods run on the
 * caller's thread and take the loop's lock, so a buffer never gets a half-painted picture.
 * Destruction stops the loop before it frees what the callbacks use.
 */
#include "Platform/linux/testing/PipeWirePainter.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::platform::testing {

// start() sets the size, colours, damage flag and buffer limit before the loop runs, and they stay
// fixed afterwards, so the callbacks read them freely. What changes later is either atomic or
// guarded by the loop's lock.
struct PipeWirePainter::Impl {
    int width = 0;
    int height = 0;
    Colours colours{};
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    spa_hook listener{};
    // Atomic because onState writes it on the loop's thread while start() polls it from the
    // caller's.
    std::atomic<std::uint32_t> node{SPA_ID_INVALID};
    // Buffers filled so far. Unlike `sequence` it doesn't advance for a buffer that is only
    // pretended lost.
    std::atomic<std::uint64_t> sent{0};
    bool damage = false;
    int mostBuffers = 8;  // the most buffers the node takes
    // Bands painted over the quadrants not yet in a buffer (its damage);
    // guarded by the loop's lock, as `picture` is.
    struct Band {
        // Half open: top 10 and bottom 30 cover twenty rows, the height the damage region gets.
        int top, bottom;
        std::uint32_t colour;
    };
    std::vector<Band> fresh;
    // True until one buffer has carried damage for the whole picture.
    bool first = true;
    std::uint64_t sequence = 0;
    int corruptEvery = 0;  // under the loop's lock
    // Buffers filled since corruptEvery() was last called.
    std::uint64_t made = 0;
    // What every buffer gets: the quadrants with the bands over them, BGRx,
    // painted when something is painted rather than once a buffer (the
    // tests' builds paint pixel by pixel slowly enough to starve a busy
    // machine's stream).
    std::vector<std::uint8_t> picture;

    // Fills rows [top, bottom) with the band's colour, or with the quadrants when `band` is null.
    // It checks no bounds: callers clamp the rows, and `picture` must already have its full size.
    void paint(int top, int bottom, const Band* band) {
        for (int y = top; y < bottom; ++y) {
            for (int x = 0; x < width; ++x) {
                // Index into the colours. In a 4x4 picture, x=3, y=1 gives 0+1, the top right;
                // x=0, y=2 gives 2+0, the bottom left.
                const int q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
                const std::uint32_t rgb = band ? band->colour : colours[std::size_t(q)];
                std::uint8_t* p = picture.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
                // BGRx puts blue first: 0x112233 is stored as the bytes 33 22 11 FF.
                p[0] = rgb & 0xFF;
                p[1] = (rgb >> 8) & 0xFF;
                p[2] = (rgb >> 16) & 0xFF;
                p[3] = 0xFF;
            }
        }
    }

    // The loop stops first so that no callback runs during the teardown. The stream goes before
    // its core, the core before its context, and the loop last because the others run on it. The
    // null checks let start() give up at any stage.
    ~Impl() {
        if (loop) pw_thread_loop_stop(loop);
        if (timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }

    // The stream drives itself, so nothing is sent unless this tick asks for a cycle, which leads
    // to onProcess.
    static void onTimer(void* data, std::uint64_t) {
        auto* self = static_cast<Impl*>(data);
        pw_stream_trigger_process(self->stream);
    }

    static void onState(void* data, pw_stream_state, pw_stream_state, const char*) {
        auto* self = static_cast<Impl*>(data);
        // Asked at every state change, because the stream has no id until the daemon has made its
        // node.
        const auto id = pw_stream_get_node_id(self->stream);
        if (id != SPA_ID_INVALID) self->node = id;
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        // Buffers can be described only once a format is set; a null param means the format was
        // cleared.
        if (id != SPA_PARAM_Format || !param) return;
        // The pods are built inside this array, so it has to outlive the update call below.
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const int stride = self->width * 4;
        const spa_pod* params[3];
        // With `mostBuffers` 3 this asks for 3 buffers out of a range of 2 to 3; with 8 it asks
        // for 4 out of 2 to 8. Each holds one block of tightly packed rows: 640x480 needs a stride
        // of 2560 and 1228800 bytes.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(std::min(4, self->mostBuffers), 2, self->mostBuffers), SPA_PARAM_BUFFERS_blocks,
            SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->height), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_region) * 4))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
        // Without damage the header takes the second slot and only two params go out, so no damage
        // metadata is requested.
        if (!self->damage) params[1] = params[2];
        pw_stream_update_params(self->stream, params, self->damage ? 3 : 2);
    }

    // Runs on the loop's thread with its lock held, which is what lets it read `picture` and
    // `fresh` while other threads paint.
    static void onProcess(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
        // The consumer still holds every buffer. This tick is skipped and the fresh bands stay
        // queued for the next buffer.
        if (!buffer) return;
        spa_data& d = buffer->buffer->datas[0];
        const int stride = self->width * 4;
        if (d.data && d.maxsize >= std::uint32_t(stride * self->height)) {
            std::memcpy(d.data, self->picture.data(), self->picture.size());
            d.chunk->offset = 0;
            d.chunk->stride = stride;
            d.chunk->size = std::uint32_t(stride * self->height);
            ++self->made;
            // With `corruptEvery` 3, the third, sixth and ninth buffers are marked. They still
            // carry the picture and use up the damage like the others.
            d.chunk->flags = self->corruptEvery > 0 && self->made % std::uint64_t(self->corruptEvery) == 0
                                 ? SPA_CHUNK_FLAG_CORRUPTED
                                 : SPA_CHUNK_FLAG_NONE;
            auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(buffer->buffer, SPA_META_VideoDamage));
            if (meta) {
                // What changed since the buffer before: all of it at first,
                // then the bands painted since; an empty list when nothing.
                auto* regions = static_cast<spa_meta_region*>(meta->data);
                // The regions that fit are counted from the metadata's real size, which was
                // negotiated with the consumer.
                const std::size_t room = meta->size / sizeof(spa_meta_region);
                std::size_t n = 0;
                if (self->first) {
                    if (n < room) regions[n++].region = {{0, 0}, {std::uint32_t(self->width), std::uint32_t(self->height)}};
                } else {
                    for (const auto& band : self->fresh) {
                        if (n < room)
                            regions[n++].region = {{0, band.top}, {std::uint32_t(self->width), std::uint32_t(band.bottom - band.top)}};
                    }
                }
                // An empty region ends the list. With no new bands it is the first entry, which
                // tells the reader that nothing changed; a full list has no terminator.
                if (n < room) regions[n].region = {{0, 0}, {0, 0}};
                self->first = false;
                // Cleared once handled, so a band shows in the damage of one buffer at most.
                self->fresh.clear();
            }
            // Counted as a compositor counts its buffers, so that a reader
            // knows when one was lost on the way.
            if (auto* header = static_cast<spa_meta_header*>(
                    spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
                header->flags = 0;
                // Taken before the increment below, so the first buffer is number 0.
                header->seq = self->sequence;
                header->pts = -1;
                header->dts_offset = 0;
            }
            ++self->sent;
            ++self->sequence;
        }
        // Handed back whether it was filled or not; a buffer kept here would be lost to the
        // stream.
        pw_stream_queue_buffer(self->stream, buffer);
    }
};

PipeWirePainter::PipeWirePainter() : impl_(std::make_unique<Impl>()) {}
PipeWirePainter::~PipeWirePainter() = default;

std::unique_ptr<PipeWirePainter> PipeWirePainter::start(const std::string& socket, int width, int height,
                                                        const Colours& colours, std::string& why, bool damage,
                                                        int mostBuffers) {
    static std::once_flag once;
    // PipeWire is initialised once per process, however many painters a test starts.
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    // The constructor is private, which rules out make_unique. Owning the painter from here on
    // makes each early return clean up through ~Impl.
    std::unique_ptr<PipeWirePainter> painter(new PipeWirePainter());
    Impl& s = *painter->impl_;
    s.width = width;
    s.height = height;
    s.colours = colours;
    s.damage = damage;
    // onParamChanged offers a range that starts at 2, so a smaller limit would turn it upside
    // down.
    s.mostBuffers = std::max(mostBuffers, 2);
    s.picture.resize(std::size_t(width) * std::size_t(height) * 4);
    s.paint(0, height, nullptr);
    sockaddr_un address{};
    // The socket is connected by hand so that the painter joins the given daemon and not the one
    // the environment names.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        why = "PipeWire at " + socket + " does not answer";
        return nullptr;
    }
    s.loop = pw_thread_loop_new("test.painter", nullptr);
    s.context = s.loop ? pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0) : nullptr;
    // Each step yields null when the one before it failed, so the single check below covers all
    // three.
    s.core = s.context ? pw_context_connect_fd(s.context, fd, nullptr, 0) : nullptr;
    if (!s.core) {
        why = "couldn't connect the painter to PipeWire";
        return nullptr;
    }
    s.stream = pw_stream_new(s.core, "test painter",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
                                               PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
    // Static because the stream keeps a pointer to this table after start() has returned.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Impl::onState;
        e.param_changed = &Impl::onParamChanged;
        e.process = &Impl::onProcess;
        return e;
    }();
    // The Impl stays at its heap address when the painter's unique_ptr is moved, so the callbacks'
    // pointer remains valid.
    pw_stream_add_listener(s.stream, &s.listener, &events, &s);
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{std::uint32_t(width), std::uint32_t(height)};
    spa_fraction rate{30, 1};
    const spa_pod* params[1];
    // A single fixed format is offered, with the byte order and size that paint() has already
    // produced.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    // DRIVER lets the timer set the pace, and MAP_BUFFERS gives onProcess a mapped pointer.
    // RT_PROCESS is left out, which keeps onProcess on the loop's thread instead of a realtime
    // one.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        why = "PipeWire refused the painter's stream";
        return nullptr;
    }
    pw_thread_loop_lock(s.loop);
    s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &Impl::onTimer, &s);
    // The first tick comes after 33 ms and the rest 33 ms apart, about thirty a second.
    timespec first{0, 33'000'000}, interval{0, 33'000'000};
    pw_loop_update_timer(pw_thread_loop_get_loop(s.loop), s.timer, &first, &interval, false);
    pw_thread_loop_unlock(s.loop);
    // Callbacks can run from here on, so the listener and the timer had to be in place before.
    if (pw_thread_loop_start(s.loop) < 0) {
        why = "couldn't start the painter's loop";
        return nullptr;
    }
    // Polls every 10 ms for up to ten seconds, without the loop's lock, so that onState can run
    // meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.node == SPA_ID_INVALID && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (s.node == SPA_ID_INVALID) {
        why = "PipeWire gave the painter no node";
        return nullptr;
    }
    return painter;
}

std::uint32_t PipeWirePainter::nodeId() const {
    return impl_->node;
}

std::uint64_t PipeWirePainter::framesSent() const {
    return impl_->sent;
}

// The band is queued and painted under one lock, so the buffer that first shows the colour also
// names its rows. Clamping keeps the writes inside the picture.
void PipeWirePainter::paintRows(int top, int bottom, std::uint32_t colour) {
    pw_thread_loop_lock(impl_->loop);
    const Impl::Band band{top, bottom, colour};
    impl_->fresh.push_back(band);
    impl_->paint(std::clamp(top, 0, impl_->height), std::clamp(bottom, 0, impl_->height), &band);
    pw_thread_loop_unlock(impl_->loop);
}

// Paints without queuing the band, so no damage tells of it, and uses up a sequence number. Called
// between buffers 4 and 6, it leaves a reader to notice that 5 is missing.
void PipeWirePainter::paintRowsInALostBuffer(int top, int bottom, std::uint32_t colour) {
    pw_thread_loop_lock(impl_->loop);
    const Impl::Band band{top, bottom, colour};
    impl_->paint(std::clamp(top, 0, impl_->height), std::clamp(bottom, 0, impl_->height), &band);
    ++impl_->sequence;
    pw_thread_loop_unlock(impl_->loop);
}

void PipeWirePainter::corruptEvery(int n) {
    pw_thread_loop_lock(impl_->loop);
    impl_->corruptEvery = n;
    // Restarts the count, so that n = 3 marks the third buffer after this call wherever the old
    // count stood.
    impl_->made = 0;
    pw_thread_loop_unlock(impl_->loop);
}

}  // namespace tolvane::platform::testing
