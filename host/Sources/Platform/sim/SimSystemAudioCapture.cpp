/*
 * Plays a computed tone into the caller's queue, with the elapsed clock time deciding how many
 * chunks are owed. start() builds a Shared state that the returned stream owns; the repeating
 * timer and the capture's list hold it weakly, so dropping the stream ends the capture. Timer
 * ticks, stop() and end() all go through deliverDueLocked(), which keeps chunks in order and free
 * of gaps. Where both locks are needed, the capture's mutex_ is taken before a stream's mutex.
 */
#include "Platform/sim/SimSystemAudioCapture.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane::platform {

// One running capture. `stopped` is read and the queue posted to under
// `mutex`, so nothing reaches the queue once stop() has returned.
struct SimSystemAudioCapture::Shared {
    std::mutex mutex;
    bool stopped = false;
    // Borrowed from the caller of start(), so it must outlive the running capture.
    common::TaskRunner* queue = nullptr;
    SamplesHandler onSamples;
    EndHandler onEnded;
    Request request;
    // Timed deliveries: one chunk every period since `startedAt`.
    const common::Clock* clock = nullptr;
    common::SteadyTime startedAt{};
    common::Duration period{};
    std::size_t chunk = 0;  // 0: none
    Layout layout = Layout::interleaved;
    // Frames posted so far, which is also the tone index of the next chunk. It stays a multiple of
    // `chunk`; deliveries made by hand do not move it.
    std::size_t position = 0;
    common::Timer timer;
    common::SequenceChecker ticking{common::SequenceChecker::detached};  // the timer's ticks run on the capture's sequence

    bool post(std::function<void()> task) {
        std::lock_guard guard(mutex);
        if (stopped) return false;
        queue->post(std::move(task));
        return true;
    }

    // The timer's tick: every chunk that fell due by now, each a delivery of
    // its own, so a tick that comes late (or was skipped while the last one
    // waited) loses nothing.
    void deliverDue() {
        // The check is here and not in deliverDueLocked() because close() calls that one from
        // whichever thread stops the capture.
        TOLVANE_CHECK_SEQUENCE(ticking);
        std::lock_guard guard(mutex);
        deliverDueLocked();
    }

    // Ends the capture after handing over what fell due by now (and, for the
    // system's end, the end handler); false when it had ended. The caller
    // cancels the timer it gets, outside the lock.
    bool close(common::Timer& stopped, const std::string* reason);

private:
    void deliverDueLocked();
};

namespace {

// The caller's handle, and the lasting owner of the shared state. Stopping twice, or stopping and
// then destroying, is harmless: the second close() returns false and leaves the local timer empty.
class SimStream final : public SystemAudioCapture::Stream {
public:
    explicit SimStream(std::shared_ptr<SimSystemAudioCapture::Shared> shared) : shared_(std::move(shared)) {}
    ~SimStream() override { stop(); }
    void stop() override {
        common::Timer timer;
        shared_->close(timer, nullptr);
        timer.cancel();
    }

private:
    std::shared_ptr<SimSystemAudioCapture::Shared> shared_;
};

// Builds one chunk whose first frame is tone index `from`. Interleaved puts channel c of frame j
// at j * channels + c, so with two channels the right sample of frame 7 is at 15. Mono carries
// channel 0 alone whatever `channels` says, and planar makes one buffer per channel.
SystemAudioCapture::Delivery toneChunk(std::size_t from, std::size_t frames, int channels, int rate,
                                       SimSystemAudioCapture::Layout layout) {
    using Layout = SimSystemAudioCapture::Layout;
    SystemAudioCapture::Delivery d;
    d.frames = frames;
    switch (layout) {
        case Layout::interleaved: {
            std::vector<float> buffer(frames * static_cast<std::size_t>(channels));
            for (std::size_t j = 0; j < frames; ++j)
                for (int c = 0; c < channels; ++c)
                    buffer[j * channels + c] = SimSystemAudioCapture::toneSample(from + j, c, rate);
            d.buffers.push_back(std::move(buffer));
            break;
        }
        case Layout::mono: {
            std::vector<float> buffer(frames);
            for (std::size_t j = 0; j < frames; ++j) buffer[j] = SimSystemAudioCapture::toneSample(from + j, 0, rate);
            d.buffers.push_back(std::move(buffer));
            break;
        }
        case Layout::planar:
            for (int c = 0; c < channels; ++c) {
                std::vector<float> buffer(frames);
                for (std::size_t j = 0; j < frames; ++j)
                    buffer[j] = SimSystemAudioCapture::toneSample(from + j, c, rate);
                d.buffers.push_back(std::move(buffer));
            }
            break;
    }
    return d;
}

}  // namespace

// The caller holds `mutex`. A zero `chunk` means no timer was set up, so `clock` is null and
// `period` zero, and the early return keeps both from being used.
void SimSystemAudioCapture::Shared::deliverDueLocked() {
    if (stopped || chunk == 0) return;
    // Counted from the start, not from the last tick, so lateness does not add up. With 480 frames
    // every 10 ms, a first tick at 35 ms gives due = 3 and posts the chunks at 0, 480 and 960.
    const auto due = static_cast<std::size_t>((clock->now() - startedAt) / period);
    for (; position / chunk < due; position += chunk) {
        auto delivery = toneChunk(position, chunk, request.channels, request.sampleRate, layout);
        // The task carries its own copy of the handler and the samples, so it can still run after
        // the stream is gone. Stopping does not withdraw tasks already posted.
        queue->post([handler = onSamples, d = std::move(delivery)] { handler(d); });
    }
}

bool SimSystemAudioCapture::Shared::close(common::Timer& ended, const std::string* reason) {
    std::lock_guard guard(mutex);
    if (stopped) return false;
    // Must come before `stopped` is set, or it would return at once and the chunks owed would be
    // lost. The end handler is posted after them, so the caller hears the end last.
    deliverDueLocked();
    if (reason && onEnded) queue->post([handler = onEnded, reason = *reason] { handler(reason); });
    stopped = true;
    ended = std::move(timer);
    return true;
}

SimSystemAudioCapture::SimSystemAudioCapture(common::Scheduler& scheduler)
    : sequence_("sim.audio-capture", common::globalPool(), scheduler) {}

SimSystemAudioCapture::~SimSystemAudioCapture() = default;

// The phase depends on the absolute index alone, so neighbouring chunks join without a jump and a
// test can compute any sample by itself. Every channel but 0 gets 660 Hz, and a rate of zero or
// less counts as 48000 to avoid dividing by zero.
float SimSystemAudioCapture::toneSample(std::size_t index, int channel, int sampleRate) {
    const double hz = channel == 0 ? 440.0 : 660.0;
    const double t = static_cast<double>(index) / static_cast<double>(sampleRate > 0 ? sampleRate : 48000);
    return static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * hz * t));
}

common::StatusOr<std::unique_ptr<SystemAudioCapture::Stream>> SimSystemAudioCapture::start(
    const Request& request, common::TaskRunner& queue, SamplesHandler onSamples, EndHandler onEnded) {
    std::size_t chunk;
    Layout layout;
    {
        std::lock_guard guard(mutex_);
        // Recorded before the failure check, so that refused starts are listed too.
        requests_.push_back(request);
        if (failure_) return common::Status::failed(*failure_);
        chunk = chunkFrames_;
        layout = layout_;
    }
    auto shared = std::make_shared<Shared>();
    shared->queue = &queue;
    shared->onSamples = std::move(onSamples);
    shared->onEnded = std::move(onEnded);
    shared->request = request;
    // Whole microseconds, rounded down: 480 frames at 48000 give 10000, at 44100 they give 10884.
    // Zero leaves the capture without a timer, for deliveries by hand.
    const std::chrono::microseconds period(
        chunk > 0 && request.sampleRate > 0 ? static_cast<std::int64_t>(chunk) * 1000000 / request.sampleRate : 0);
    if (period.count() > 0) {
        // Held until the timer is stored, so a tick that fires at once waits and finds every field
        // set.
        std::lock_guard guard(shared->mutex);
        shared->clock = &sequence_.scheduler().clock();
        shared->startedAt = shared->clock->now();
        shared->period = period;
        shared->chunk = chunk;
        shared->layout = layout;
        shared->timer =
            sequence_.postRepeating(period, common::bindWeak(std::weak_ptr<Shared>(shared), &Shared::deliverDue));
    }
    {
        std::lock_guard guard(mutex_);
        streams_.push_back(shared);
    }
    return std::unique_ptr<Stream>(std::make_unique<SimStream>(shared));
}

void SimSystemAudioCapture::setChunkFrames(std::size_t frames) {
    std::lock_guard guard(mutex_);
    chunkFrames_ = frames;
}

void SimSystemAudioCapture::setLayout(Layout layout) {
    std::lock_guard guard(mutex_);
    layout_ = layout;
}

void SimSystemAudioCapture::failStarts(std::optional<std::string> reason) {
    std::lock_guard guard(mutex_);
    failure_ = std::move(reason);
}

// Finds the newest capture still running; the entries of destroyed streams stay in the list and
// are skipped. The result may be stopped by another thread right after this returns, so callers
// must still heed what post() or close() answers.
std::shared_ptr<SimSystemAudioCapture::Shared> SimSystemAudioCapture::current() const {
    std::lock_guard guard(mutex_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        auto s = it->lock();
        if (!s) continue;
        std::lock_guard streamGuard(s->mutex);
        if (!s->stopped) return s;
    }
    return nullptr;
}

bool SimSystemAudioCapture::deliver(Delivery delivery) {
    auto s = current();
    if (!s) return false;
    return s->post([handler = s->onSamples, d = std::move(delivery)] { handler(d); });
}

bool SimSystemAudioCapture::end(const std::string& reason) {
    auto s = current();
    if (!s) return false;
    common::Timer timer;
    if (!s->close(timer, &reason)) return false;
    timer.cancel();
    return true;
}

void SimSystemAudioCapture::drain() {
    // Waits for the capture's own sequence only; the caller's queue may not have run the
    // deliveries yet.
    common::waitForPosted(sequence_);
}

std::vector<SystemAudioCapture::Request> SimSystemAudioCapture::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

int SimSystemAudioCapture::running() const {
    std::lock_guard guard(mutex_);
    int n = 0;
    for (const auto& weak : streams_) {
        auto s = weak.lock();
        if (!s) continue;
        // Declared after `s`, so the mutex is released before `s` can drop the last reference to
        // it.
        std::lock_guard streamGuard(s->mutex);
        if (!s->stopped) ++n;
    }
    return n;
}

}  // namespace tolvane::platform
