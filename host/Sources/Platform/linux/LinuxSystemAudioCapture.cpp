#include "Platform/linux/LinuxSystemAudioCapture.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/Log.h"
#include "Platform/linux/LinuxOutputDevices.h"
#include "Platform/linux/PulseContext.h"
#include "common/TaskRunner.h"

namespace tolvane::platform {

namespace {

constexpr const char* kLinuxSystemAudioCaptureCategory = "audio";

// One capture: a libpulse threaded main loop with one context and at most
// one record stream. Everything below the public calls runs on the loop's
// thread, or under its lock.
class PulseCapture final : public SystemAudioCapture::Stream, private PulseContextOwner {
public:
    PulseCapture(LinuxSystemAudioCapture::Options options, const SystemAudioCapture::Request& request,
                 common::TaskRunner& queue, SystemAudioCapture::SamplesHandler onSamples)
        : options_(std::move(options)), queue_(queue), onSamples_(std::move(onSamples)) {
        spec_.format = PA_SAMPLE_FLOAT32LE;
        spec_.rate = static_cast<std::uint32_t>(request.sampleRate);
        spec_.channels = static_cast<std::uint8_t>(request.channels);
        bytesPerFrame_ = pa_frame_size(&spec_);
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw std::runtime_error("can't capture the computer's sound: libpulse has no main loop");
        pa_threaded_mainloop_set_name(loop_, "audio.pulse");
    }

    ~PulseCapture() override {
        stop();
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // Connects and waits until the stream records; the reason when it does not.
    common::Status begin() {
        pa_threaded_mainloop_lock(loop_);
        connect();
        pa_threaded_mainloop_unlock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return common::Status::failed("can't capture the computer's sound: libpulse's thread did not start");
        }
        std::unique_lock lock(startLock_);
        const bool settled = startChanged_.wait_for(lock, options_.startTimeout, [this] { return started_ || startError_; });
        std::optional<std::string> error = startError_;
        if (!settled) error = "the sound server did not start recording within " +
                              std::to_string(options_.startTimeout.count()) + " ms";
        lock.unlock();
        if (error) {
            stop();
            return common::Status::unavailable("can't capture the computer's sound: " + *error);
        }
        return {};
    }

    void stop() override {
        std::lock_guard guard(stopLock_);
        if (stopped_ || !loop_) return;
        stopped_ = true;
        pa_threaded_mainloop_lock(loop_);
        stopping_ = true;
        dropStream();
        dropContext();
        if (retry_) {
            api()->time_free(retry_);
            retry_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        // Joins the loop's thread: nothing is posted to the queue after this.
        pa_threaded_mainloop_stop(loop_);
    }

private:
    pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }

    void settle(std::optional<std::string> error) {
        std::lock_guard lock(startLock_);
        if (started_ || startError_) return;
        if (error) startError_ = std::move(error);
        else started_ = true;
        startChanged_.notify_all();
    }
    bool hasStarted() {
        std::lock_guard lock(startLock_);
        return started_;
    }

    // --- the connection ---

    void connect() {
        if (connectPulseContext(context_, api(), "Korvel", *this)) return;
        if (context_) lost();
        else settle("libpulse could not make a context");
    }

    void dropContext() {
        dropPulseContext(context_);
        listings_ = 0;
        counted_ = 0;
    }

    void contextReady() override { ready(); }
    void contextLost() override { lost(); }

    void ready() {
        if (serverGone_) {
            serverGone_ = false;
            Log::info(kLinuxSystemAudioCaptureCategory, "the sound server is back; the computer's sound streams again");
        }
        pa_context_set_subscribe_callback(context_, &PulseCapture::changed, this);
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                                        PA_SUBSCRIPTION_MASK_SINK_INPUT);
        if (auto* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(op);
        retarget();
    }

    // The server went away (or never answered).
    void lost() {
        const std::string why = pulseContextError(context_);
        dropStream();
        dropContext();
        if (stopping_) return;
        if (!hasStarted()) {
            settle(why);
            return;
        }
        if (!serverGone_) {
            serverGone_ = true;
            Log::warn(kLinuxSystemAudioCaptureCategory, "lost the sound server (" + why +
                                     "); the session streams on without sound until it is back");
        }
        scheduleReconnect();
    }

    void scheduleReconnect() {
        if (retry_ || stopping_) return;
        retry_ = after(options_.reconnectInterval, [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* self) {
            auto* me = static_cast<PulseCapture*>(self);
            a->time_free(e);
            me->retry_ = nullptr;
            if (!me->stopping_ && !me->context_) me->connect();
        });
    }

    // --- what to record ---

    static void changed(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
        auto* me = static_cast<PulseCapture*>(self);
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            // A stream that comes or changes may be about to play here:
            // record at once rather than after the question below is
            // answered, so that its first samples are not missed.
            if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) me->setPlaying(true);
            me->countPlaying();
        } else {
            me->retarget();
        }
    }

    // Asks for the default output and the sinks, then records from the
    // monitor that fits. Only the newest question's listing decides.
    void retarget() {
        if (!context_ || stopping_) return;
        ++generation_;
        auto* op = pa_context_get_server_info(
            context_,
            [](pa_context* c, const pa_server_info* info, void* self) {
                auto* me = static_cast<PulseCapture*>(self);
                me->pendingDefault_ = info && info->default_sink_name ? info->default_sink_name : "";
                me->pendingSession_.reset();
                me->pendingDefaultMonitor_.reset();
                me->pendingSessionSink_ = me->pendingDefaultSink_ = PA_INVALID_INDEX;
                me->sinksAsked_ = me->generation_;
                if (auto* list = pa_context_get_sink_info_list(c, &PulseCapture::sinkListed, self))
                    pa_operation_unref(list);
            },
            this);
        if (op) pa_operation_unref(op);
    }

    static void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* self) {
        auto* me = static_cast<PulseCapture*>(self);
        if (me->sinksAsked_ != me->generation_) return;  // a newer question is under way
        if (eol < 0) {
            me->recordFrom(std::nullopt, PA_INVALID_INDEX);
            return;
        }
        if (eol == 0 && info) {
            const std::string name = info->name ? info->name : "";
            const std::string monitor = info->monitor_source_name ? info->monitor_source_name : "";
            if (!me->options_.sessionSink.empty() && name == me->options_.sessionSink) {
                me->pendingSession_ = monitor;
                me->pendingSessionSink_ = info->index;
            }
            if (name == me->pendingDefault_) {
                me->pendingDefaultMonitor_ = monitor;
                me->pendingDefaultSink_ = info->index;
            }
            return;
        }
        if (!me->options_.source.empty()) {
            me->recordFrom(me->options_.source, PA_INVALID_INDEX);
            return;
        }
        if (me->pendingSession_) {
            me->recordFrom(me->pendingSession_, me->pendingSessionSink_);
        } else {
            me->recordFrom(me->pendingDefaultMonitor_, me->pendingDefaultSink_);
        }
    }

    // `sink`: the output whose monitor `monitor` is, or PA_INVALID_INDEX
    // for a source that is recorded all the time.
    void recordFrom(const std::optional<std::string>& monitor, std::uint32_t sink) {
        if (stopping_ || !context_) return;
        if (!monitor || monitor->empty()) {
            dropStream();
            if (!hasStarted()) settle("there is no sound output to capture");
            return;
        }
        if (stream_ && *monitor == source_) {
            if (sink != sink_) {
                sink_ = sink;
                countPlaying();
            }
            return;
        }
        dropStream();
        source_ = *monitor;
        sink_ = sink;
        stream_ = pa_stream_new(context_, "system sound", &spec_, nullptr);
        if (!stream_) {
            if (!hasStarted()) settle(pulseContextError(context_));
            return;
        }
        pa_stream_set_state_callback(stream_, &PulseCapture::streamState, this);
        pa_stream_set_read_callback(stream_, &PulseCapture::readable, this);
        pa_buffer_attr attr{};
        attr.maxlength = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(pa_usec_t(options_.latencyMs) * PA_USEC_PER_MSEC, &spec_));
        attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
        // DONT_MOVE: when the monitor goes, the stream ends rather than being
        // moved by the server to some other source (a microphone).
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
            const std::string why = pulseContextError(context_);
            dropStream();
            if (!hasStarted()) settle(why);
            return;
        }
        countPlaying();
    }

    // --- resting while nothing plays ---
    //
    // What a monitor records while no program plays into its output is
    // silence, read every few milliseconds. So while no stream plays there
    // (none, or all corked) for `idleAfter`, the record stream is corked and
    // nothing is read or delivered; the moment one plays (the server tells
    // of it when the program opens or resumes its stream, before its first
    // samples are mixed) the stream records again, so no sound waits.

    // Asks which streams play into the recorded output; the newest
    // question's answer decides.
    void countPlaying() {
        if (!context_ || stopping_ || !stream_) return;
        if (sink_ == PA_INVALID_INDEX) {
            setPlaying(true);
            return;
        }
        auto* op = pa_context_get_sink_input_info_list(context_, &PulseCapture::inputListed, this);
        if (!op) {
            setPlaying(true);
            return;
        }
        pa_operation_unref(op);
        ++listings_;
    }

    static void inputListed(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        auto* me = static_cast<PulseCapture*>(self);
        if (eol == 0) {
            if (info && info->sink == me->sink_ && !info->corked) ++me->counted_;
            return;
        }
        // A listing that fails counts as playing: better read silence than
        // miss sound.
        const bool playing = eol < 0 || me->counted_ > 0;
        me->counted_ = 0;
        if (me->listings_ > 0 && --me->listings_ == 0) me->setPlaying(playing);
    }

    void setPlaying(bool playing) {
        if (!stream_) return;
        if (playing) {
            dropIdleTimer();
            if (corked_) cork(false);
            return;
        }
        if (corked_ || idle_) return;
        idle_ = after(options_.idleAfter, [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* self) {
            auto* me = static_cast<PulseCapture*>(self);
            a->time_free(e);
            me->idle_ = nullptr;
            if (!me->stopping_ && me->stream_ && !me->corked_) me->cork(true);
        });
    }

    // A one-shot timer of the loop, `delay` from now; `fired` frees it.
    pa_time_event* after(std::chrono::milliseconds delay, pa_time_event_cb_t fired) {
        timeval tv{};
        pa_timeval_add(pa_gettimeofday(&tv), pa_usec_t(delay.count()) * PA_USEC_PER_MSEC);
        return api()->time_new(api(), &tv, fired, this);
    }

    void cork(bool corked) {
        auto* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr);
        if (!op) return;  // not recording yet: asked again with the next change
        pa_operation_unref(op);
        corked_ = corked;
    }

    void dropIdleTimer() {
        if (!idle_) return;
        api()->time_free(idle_);
        idle_ = nullptr;
    }

    void dropStream() {
        dropIdleTimer();
        corked_ = false;
        sink_ = PA_INVALID_INDEX;
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        source_.clear();
        partial_.clear();
    }

    static void streamState(pa_stream* s, void* self) {
        auto* me = static_cast<PulseCapture*>(self);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY: me->settle(std::nullopt); break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            // The monitor went away (its sink was removed): record from what
            // fits now.
            const std::string why = pulseContextError(me->context_);
            me->dropStream();
            if (!me->hasStarted()) {
                me->settle(why);
                return;
            }
            me->retarget();
            break;
        }
        default: break;
        }
    }

    static void readable(pa_stream* s, std::size_t, void* self) {
        auto* me = static_cast<PulseCapture*>(self);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (data lost in the server) is skipped.
            if (data) me->partial_.append(static_cast<const char*>(data), bytes);
            pa_stream_drop(s);
            me->deliver(s);
        }
    }

    void deliver(pa_stream* s) {
        const std::size_t frames = partial_.size() / bytesPerFrame_;
        if (frames == 0) return;
        SystemAudioCapture::Delivery d;
        d.frames = frames;
        d.buffers.emplace_back(frames * spec_.channels);
        std::memcpy(d.buffers[0].data(), partial_.data(), frames * bytesPerFrame_);
        partial_.erase(0, frames * bytesPerFrame_);
        const auto now = std::chrono::steady_clock::now();
        pa_usec_t latency = 0;
        int negative = 0;
        // The stream's latency: how long the newest sample waited in the
        // server. A monitor reports it negative (its sink renders ahead of
        // playing): then the sample came straight from the render.
        d.newestAt = now;
        if (pa_stream_get_latency(s, &latency, &negative) == 0 && !negative)
            d.newestAt = now - std::chrono::microseconds(latency);
        // Every 5 to 20 ms: while the queue is idle the handler runs here,
        // on this thread that is awake anyway, rather than waking another.
        queue_.runHereOrPost([handler = onSamples_, d = std::move(d)] { handler(d); });
    }

    const LinuxSystemAudioCapture::Options options_;
    common::TaskRunner& queue_;
    const SystemAudioCapture::SamplesHandler onSamples_;
    pa_sample_spec spec_{};
    std::size_t bytesPerFrame_ = 8;

    pa_threaded_mainloop* loop_ = nullptr;
    // On the loop's thread (or under its lock).
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* retry_ = nullptr;
    pa_time_event* idle_ = nullptr;  // corks the stream when it fires
    std::string source_;
    std::uint32_t sink_ = PA_INVALID_INDEX;  // whose monitor source_ is
    bool corked_ = false;
    int listings_ = 0;         // questions about the playing streams not yet answered
    unsigned counted_ = 0;     // playing streams of the answer under way
    std::string partial_;
    bool stopping_ = false;
    bool serverGone_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t sinksAsked_ = 0;
    std::string pendingDefault_;
    std::optional<std::string> pendingSession_;
    std::optional<std::string> pendingDefaultMonitor_;
    std::uint32_t pendingSessionSink_ = PA_INVALID_INDEX;
    std::uint32_t pendingDefaultSink_ = PA_INVALID_INDEX;

    std::mutex startLock_;
    std::condition_variable startChanged_;
    bool started_ = false;
    std::optional<std::string> startError_;

    std::mutex stopLock_;
    bool stopped_ = false;
};

}  // namespace

LinuxSystemAudioCapture::LinuxSystemAudioCapture() : LinuxSystemAudioCapture(Options{}) {}

LinuxSystemAudioCapture::LinuxSystemAudioCapture(Options options) : options_(std::move(options)) {
    if (options_.sessionSink.empty()) options_.sessionSink = LinuxOutputDevices::sessionSinkName;
}

common::StatusOr<std::unique_ptr<SystemAudioCapture::Stream>> LinuxSystemAudioCapture::start(
    const Request& request, common::TaskRunner& queue, SamplesHandler onSamples, EndHandler) {
    if (request.sampleRate <= 0 || request.channels <= 0 || request.channels > int(PA_CHANNELS_MAX)) {
        return common::Status::invalidArgument("no sound format to capture in");
    }
    auto capture = std::make_unique<PulseCapture>(options_, request, queue, std::move(onSamples));
    if (common::Status status = capture->begin(); !status.ok()) return status;
    return std::unique_ptr<Stream>(std::move(capture));
}

}  // namespace tolvane::platform
