#include "Platform/sim/SimSystemAudioCapture.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "common/TaskRunner.h"

namespace tolvane::platform {

// One running capture. `stopped` is read and the queue posted to under
// `mutex`, so nothing reaches the queue once stop() has returned.
struct SimSystemAudioCapture::Shared {
    std::mutex mutex;
    bool stopped = false;
    common::TaskRunner* queue = nullptr;
    SamplesHandler onSamples;
    EndHandler onEnded;
    Request request;
    std::size_t position = 0;
    common::Timer timer;

    bool post(std::function<void()> task) {
        std::lock_guard guard(mutex);
        if (stopped) return false;
        queue->post(std::move(task));
        return true;
    }
};

namespace {

class SimStream final : public SystemAudioCapture::Stream {
public:
    explicit SimStream(std::shared_ptr<SimSystemAudioCapture::Shared> shared) : shared_(std::move(shared)) {}
    ~SimStream() override { stop(); }
    void stop() override {
        common::Timer timer;
        {
            std::lock_guard guard(shared_->mutex);
            shared_->stopped = true;
            timer = std::move(shared_->timer);
        }
        timer.cancel();
    }

private:
    std::shared_ptr<SimSystemAudioCapture::Shared> shared_;
};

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

SimSystemAudioCapture::SimSystemAudioCapture(common::Scheduler& scheduler) : scheduler_(scheduler) {}

SimSystemAudioCapture::~SimSystemAudioCapture() = default;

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
    if (chunk > 0 && request.sampleRate > 0) {
        const auto period = std::chrono::microseconds(static_cast<std::int64_t>(chunk) * 1000000 / request.sampleRate);
        std::lock_guard guard(shared->mutex);
        shared->timer = common::Timer::every(
            scheduler_, period, common::bindWeak(std::weak_ptr<Shared>(shared), [chunk, layout](Shared* s) {
                std::lock_guard guard(s->mutex);
                if (s->stopped) return;
                auto delivery = toneChunk(s->position, chunk, s->request.channels, s->request.sampleRate, layout);
                s->position += chunk;
                s->queue->post([handler = s->onSamples, d = std::move(delivery)] { handler(d); });
            }));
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
    {
        std::lock_guard guard(s->mutex);
        if (s->stopped) return false;
        if (s->onEnded) s->queue->post([handler = s->onEnded, reason] { handler(reason); });
        s->stopped = true;
        timer = std::move(s->timer);
    }
    timer.cancel();
    return true;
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
        std::lock_guard streamGuard(s->mutex);
        if (!s->stopped) ++n;
    }
    return n;
}

}  // namespace tolvane::platform
