#include "HostCore/Media/CaptureVideoPipeline.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <semaphore>

#include "HostCore/Core/HostError.h"
#include "HostCore/Media/VideoBuffers.h"
#include "HostCore/Media/testing/CaptureTap.h"
#include "HostCore/Media/testing/VideoDecoder.h"
#include "Platform/sim/SimScreenCapture.h"
#include "common/Log.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using platform::CaptureFrameStatus;
using platform::SimScreenCapture;

// The test client's decoder (frames read as the clients read them), as the
// picture sizes each frame yields.
class CaptureVideoPipelineDecoder {
public:
    explicit CaptureVideoPipelineDecoder(VideoCodec codec) : decoder_(codec) {}
    std::vector<std::pair<int, int>> decode(const common::Bytes& frame) {
        std::vector<std::pair<int, int>> out;
        decoder_.decode(frame, [&](const testing::DecodedPicture& p) { out.emplace_back(p.width, p.height); });
        return out;
    }
    int errors() const { return decoder_.errors(); }

private:
    testing::VideoDecoder decoder_;
};

// An encoder that records what it was asked and answers as scripted.
struct FakeEncoders {
    struct Record {
        std::vector<bool> forced;
        std::vector<int> bitrates;
        std::vector<int> frameRates;
        std::vector<std::pair<std::optional<int>, double>> limits;
        std::vector<std::int32_t> statuses;  // next encode results, front first
        std::int32_t refuseControls = 0;
        std::vector<double> times;           // each encode's presentation time
        std::vector<ChangedArea> changes;    // what each encode was told changed
        std::shared_future<void> gate;       // the first encode waits for it, when set
        bool gateUsed = false;
        // When set, every encode waits for a permit: an encoder as slow as
        // the test makes it.
        std::shared_ptr<std::counting_semaphore<1024>> permits;
        int made = 0;
        int failMaking = 0;                  // this many factory calls throw
        std::vector<EncoderPreset> presetsMade;   // each encoder's, as made
        std::vector<EncoderPreset> presetsAsked;  // setPreset's, in order
        std::int32_t refusePreset = 0;            // setPreset's answer
        // Not 0: setPreset is taken, but the encoder built for it cannot be
        // made; the next encode says so with this status.
        std::int32_t failRebuild = 0;
        // When set, every encode runs it (without the record's lock): an
        // encoder that takes time on the test's clock.
        std::function<void()> during;
    };
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<Record> record = std::make_shared<Record>();

    class Encoder final : public VideoEncoder {
    public:
        Encoder(std::shared_ptr<std::mutex> m, std::shared_ptr<Record> r, EncoderPreset preset)
            : m_(std::move(m)), r_(std::move(r)), preset_(preset) {}
        Output encode(const platform::CapturedImage&, double t, bool forced, const ChangedArea& changed) override {
            std::shared_future<void> gate;
            std::shared_ptr<std::counting_semaphore<1024>> permits;
            std::function<void()> during;
            {
                std::lock_guard guard(*m_);
                r_->forced.push_back(forced);
                r_->times.push_back(t);
                r_->changes.push_back(changed);
                if (r_->gate.valid() && !r_->gateUsed) {
                    r_->gateUsed = true;
                    gate = r_->gate;
                }
                permits = r_->permits;
                during = r_->during;
            }
            if (during) during();
            if (gate.valid()) gate.wait();
            if (permits) permits->acquire();
            std::lock_guard guard(*m_);
            Output out{0, AnnexB::Converted{{0, 0, 0, 1, std::uint8_t(forced ? 0x65 : 0x41)}, forced}};
            out.rebuildFailed = std::exchange(rebuildFailed_, std::nullopt);
            if (!r_->statuses.empty()) {
                const auto status = r_->statuses.front();
                r_->statuses.erase(r_->statuses.begin());
                if (status != 0) {
                    out.status = status;
                    out.frame.reset();
                }
            }
            return out;
        }
        std::int32_t setPreset(EncoderPreset preset) override {
            std::lock_guard guard(*m_);
            r_->presetsAsked.push_back(preset);
            if (r_->refusePreset != 0) return r_->refusePreset;
            if (r_->failRebuild != 0)
                rebuildFailed_ = RebuildFailure{r_->failRebuild, preset_};
            else
                preset_ = preset;
            return 0;
        }
        std::int32_t setBitrate(int kbps) override {
            std::lock_guard guard(*m_);
            r_->bitrates.push_back(kbps);
            return r_->refuseControls;
        }
        std::int32_t setExpectedFrameRate(int fps) override {
            std::lock_guard guard(*m_);
            r_->frameRates.push_back(fps);
            return r_->refuseControls;
        }
        std::int32_t setDataRateLimit(std::optional<int> bytes, double seconds) override {
            std::lock_guard guard(*m_);
            r_->limits.emplace_back(bytes, seconds);
            return r_->refuseControls;
        }
        void invalidate() override {}

    private:
        using RebuildFailure = Output::RebuildFailure;
        std::shared_ptr<std::mutex> m_;
        std::shared_ptr<Record> r_;
        EncoderPreset preset_;  // the one it runs at
        std::optional<RebuildFailure> rebuildFailed_;
    };

    VideoEncoderFactory factory() {
        return [m = mutex, r = record](const VideoEncoder::Settings& settings,
                                       common::BufferPool&) -> common::StatusOr<std::unique_ptr<VideoEncoder>> {
            std::lock_guard guard(*m);
            if (r->failMaking > 0) {
                --r->failMaking;
                return HostError::encoderFailed(-12902).asStatus();
            }
            ++r->made;
            r->presetsMade.push_back(settings.preset);
            return std::unique_ptr<VideoEncoder>(std::make_unique<Encoder>(m, r, settings.preset));
        };
    }
    template <class F>
    auto with(F f) {
        std::lock_guard guard(*mutex);
        return f(*record);
    }
};

class CaptureVideoPipelineTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kDisplay = 5;

    void SetUp() override { capture->addDisplay(kDisplay); }
    void TearDown() override {
        if (pipeline) pipeline->stop();
    }

    VideoPipeline::Config config(int fps = 30, VideoCodec codec = VideoCodec::h264, int width = 320,
                                 int height = 240) {
        return {kDisplay, width, height, fps, 2000, codec, 0};
    }

    // Options on the manual clock, without the preset and rate policies
    // (encodes take no time there: the preset and the rate stay).
    CaptureVideoPipeline::Options optionsFor(std::shared_ptr<platform::ScreenCapture> source,
                                             VideoEncoderFactory encoders) {
        CaptureVideoPipeline::Options options;
        options.capture = std::move(source);
        options.frameBuffers = frameBuffers;
        options.encoders = std::move(encoders);
        options.clock = &clock;
        options.scheduler = &scheduler;
        options.presets.reset();
        options.rates.reset();
        return options;
    }

    void make(const VideoPipeline::Config& c, VideoEncoderFactory encoders = softwareVideoEncoders()) {
        auto options = optionsFor(capture, std::move(encoders));
        options.rates = rates;  // unless a test asks
        options.presets = presets;
        VideoPipeline::Observer observer;
        observer.frame = [this](EncodedFrame f) {
            std::lock_guard guard(mutex);
            frames.push_back(std::move(f));
        };
        observer.captureStopped = [this](const std::string& reason) {
            std::lock_guard guard(mutex);
            stopReasons.push_back(reason);
        };
        observer.rateLimit = [this](std::optional<int> fps) {
            std::lock_guard guard(mutex);
            rateLimits.push_back(fps);
        };
        pipeline = std::make_unique<CaptureVideoPipeline>(c, std::move(options), std::move(observer));
    }

    // Moves the clock on a millisecond at a time, letting the capture's and
    // the pipeline's sequences catch up after each step.
    void run(int ms, bool encoder = true) {
        for (int i = 0; i < ms; ++i) {
            clock.advance(1ms);
            capture->drain();
            pipeline->drain(encoder);
        }
    }

    std::vector<EncodedFrame> takeFrames() {
        std::lock_guard guard(mutex);
        return std::exchange(frames, {});
    }

    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<SimScreenCapture> capture = std::make_shared<SimScreenCapture>(scheduler, nullptr, 60);
    std::shared_ptr<common::BufferPool> frameBuffers = std::make_shared<common::BufferPool>();
    std::unique_ptr<CaptureVideoPipeline> pipeline;
    std::mutex mutex;
    std::vector<EncodedFrame> frames;
    std::vector<std::string> stopReasons;
    std::vector<std::optional<int>> rateLimits;
    // The rates the owner was told so far.
    std::vector<std::optional<int>> limits() {
        std::lock_guard guard(mutex);
        return rateLimits;
    }
    std::optional<VideoRatePolicy::Tuning> rates;
    std::optional<VideoPresetPolicy::Tuning> presets;

    struct SlowEncoding;
};

TEST_F(CaptureVideoPipelineTest, EncodesDecodableFramesStartingWithAKeyframe) {
    struct Case {
        const char* name;
        VideoCodec codec;
        int cscMode;
    };
    const Case cases[] = {{"h264", VideoCodec::h264, 0}, {"h264 full range 709", VideoCodec::h264, 3},
                          {"hevc", VideoCodec::hevc, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config(30, c.codec, 320, 240);
        cfg.cscMode = c.cscMode;
        Log::Capture log;
        make(cfg);
        const auto taken = frameBuffers->stats().taken;
        ASSERT_TRUE(pipeline->start().ok());
        EXPECT_TRUE(log.contains(std::string("info [video] capturing display 5 at 320x240 30 fps, ") +
                                 (c.codec == VideoCodec::hevc ? "hevc" : "h264") + " 2000 kbps"));
        run(300);
        pipeline->stop();
        auto got = takeFrames();
        ASSERT_GE(got.size(), 7u);
        EXPECT_TRUE(got.front().isKeyframe);
        CaptureVideoPipelineDecoder decoder(c.codec);
        int pictures = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].timestamp90k, CaptureVideoPipeline::timestamp90k(got[i].captureTime));
            if (i > 0) {
                EXPECT_FALSE(got[i].isKeyframe) << i;
                EXPECT_GT(got[i].captureTime, got[i - 1].captureTime);
            }
            for (auto size : decoder.decode(got[i].data)) {
                EXPECT_EQ(size, std::make_pair(320, 240));
                ++pictures;
            }
        }
        EXPECT_EQ(decoder.errors(), 0);
        EXPECT_GE(pictures, int(got.size()) - 1);
        EXPECT_EQ(pipeline->framesEncoded(), got.size());
        // The frames' buffers came from the pool given, sized for this stream.
        EXPECT_GE(frameBuffers->stats().taken - taken, got.size());
        EXPECT_EQ(frameBuffers->maxBufferBytes(), videoBufferSizing(320, 240, 2000).maxBufferBytes);
        pipeline.reset();
    }
}

TEST_F(CaptureVideoPipelineTest, RefusesToBeMadeWithoutFrameBuffers) {
    CaptureVideoPipeline::Options options;
    options.capture = capture;
    EXPECT_THROW(std::make_unique<CaptureVideoPipeline>(config(), std::move(options), VideoPipeline::Observer{}),
                 std::invalid_argument);
}

TEST_F(CaptureVideoPipelineTest, KeyframeRequestMakesTheNextFrameAKeyframe) {
    make(config());
    ASSERT_TRUE(pipeline->start().ok());
    run(200);
    ASSERT_FALSE(takeFrames().empty());
    pipeline->requestKeyframe();
    run(100);
    auto got = takeFrames();
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(got[0].isKeyframe);
    EXPECT_FALSE(got[1].isKeyframe);
    CaptureVideoPipelineDecoder decoder(VideoCodec::h264);
    EXPECT_EQ(decoder.decode(got[0].data), (std::vector<std::pair<int, int>>{{320, 240}}));
}

TEST_F(CaptureVideoPipelineTest, FrameRateFollowsTheSlots) {
    struct Case {
        const char* name;
        int setTo;     // -1: no change
        int expected;  // frames in one second, the rate the encoder is told
    };
    const Case cases[] = {
        {"configured rate", -1, 30},
        {"lowered", 10, 10},
        {"zero paces at one", 0, 1},
        {"above the configured rate", 120, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEncoders encoders;
        make(config(30), encoders.factory());
        ASSERT_TRUE(pipeline->start().ok());
        run(100);
        if (c.setTo >= 0) pipeline->setFrameRate(c.setTo);
        run(1000);  // settle on the new grid
        takeFrames();
        run(1000);
        const int got = static_cast<int>(takeFrames().size());
        EXPECT_GE(got, c.expected - 1);
        EXPECT_LE(got, c.expected + 1);
        if (c.setTo >= 0) {
            EXPECT_EQ(encoders.with([](auto& r) { return r.frameRates; }), std::vector<int>{c.expected});
        }
        pipeline.reset();
    }
}

TEST_F(CaptureVideoPipelineTest, AMovingPictureGoesAsItArrivesAtTheCapturesPace) {
    // The capture's frame interval is the only clock of a moving picture:
    // every picture goes to the encoder the moment it arrives, none waits
    // for a slot, and a lowered frame rate slows the capture itself.
    struct Case {
        const char* name;
        int setTo;     // -1: no change
        int expected;  // pictures a second
    };
    const Case cases[] = {{"configured rate", -1, 30}, {"lowered", 20, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEncoders encoders;
        std::mutex arrivalsMutex;
        std::vector<double> arrivals;
        auto options = optionsFor(
            std::make_shared<testing::CaptureTap>(
                capture, [&](CaptureFrameStatus status, const std::shared_ptr<const platform::CapturedImage>& image) {
                    if (status != CaptureFrameStatus::complete || !image) return;
                    std::lock_guard guard(arrivalsMutex);
                    arrivals.push_back(mediaTime(clock));
                }),
            encoders.factory());
        pipeline = std::make_unique<CaptureVideoPipeline>(config(30), std::move(options), VideoPipeline::Observer{});
        ASSERT_TRUE(pipeline->start().ok());
        run(200);
        if (c.setTo >= 0) pipeline->setFrameRate(c.setTo);
        run(300);
        encoders.with([](auto& r) { return std::exchange(r.times, {}); });
        run(1000);
        const auto times = encoders.with([](auto& r) { return r.times; });
        EXPECT_GE(int(times.size()), c.expected - 1);
        EXPECT_LE(int(times.size()), c.expected + 1);
        {
            std::lock_guard guard(arrivalsMutex);
            for (const double t : times)
                EXPECT_TRUE(std::find(arrivals.begin(), arrivals.end(), t) != arrivals.end()) << "encoded at " << t;
        }
        // Stopped without the arrivals' lock: the capture's thread takes it while it holds its own.
        pipeline->stop();
        pipeline.reset();
    }
}

// A capture whose pictures come when the test hands them over.
class HandCapture final : public platform::ScreenCapture {
public:
    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override {
        return std::vector<std::uint32_t>{5};
    }
    std::unique_ptr<Stream> makeStream(std::uint32_t, const platform::CaptureSettings&, FrameHandler onFrame,
                                       StopHandler) override {
        struct HandStream final : Stream {
            common::Status start() override { return {}; }
            void stop() override {}
            common::Status updateSettings(const platform::CaptureSettings&) override { return {}; }
            common::Status updateDisplay(std::uint32_t) override { return {}; }
        };
        onFrame_ = std::move(onFrame);
        return std::make_unique<HandStream>();
    }
    void hand() {
        auto image = std::make_shared<platform::CapturedImage>();
        image->width = 16;
        image->height = 16;
        onFrame_(CaptureFrameStatus::complete, std::move(image));
    }

private:
    FrameHandler onFrame_;
};

TEST_F(CaptureVideoPipelineTest, APictureGoesAsItComesUnlessARepeatWentLessThanAQuarterIntervalBefore) {
    // The capture keeps the rate and takes a fresh change just after the
    // picture before: the pipeline hands every picture of the capture on as
    // it comes. Only a picture that comes soon after a repeat (or a keyframe)
    // that the pipeline sent by itself, which the capture does not know of,
    // waits until a quarter interval after that one (its timer runs up to
    // 2 ms early).
    struct Case {
        const char* name;
        bool afterRepeat;  // the picture before is the still screen's first repeat
        int afterMs;       // after the picture before went
        bool waits;        // until a quarter interval after that one; else it goes as it comes
    };
    const double quarterMs = 1000.0 / 30 / 4;
    const Case cases[] = {
        {"just after a captured picture: at once", false, 1, false},
        {"sooner than a quarter interval: at once", false, 3, false},
        {"half an interval: at once", false, 17, false},
        {"just after a repeat: waits for a quarter interval", true, 3, true},
        {"a quarter interval after a repeat: at once", true, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hand = std::make_shared<HandCapture>();
        FakeEncoders encoders;
        auto options = optionsFor(hand, encoders.factory());
        pipeline = std::make_unique<CaptureVideoPipeline>(config(30), std::move(options), VideoPipeline::Observer{});
        ASSERT_TRUE(pipeline->start().ok());
        run(5);
        hand->hand();
        run(1);
        const auto encoded = [&] { return encoders.with([](auto& r) { return r.times; }); };
        ASSERT_EQ(encoded().size(), 1u);
        if (c.afterRepeat) {
            // Still until the first repeat has gone.
            for (int ms = 0; ms < 1000 && encoded().size() < 2; ++ms) run(1);
            ASSERT_EQ(encoded().size(), 2u);
        }
        const double before = encoded().back();
        EXPECT_NEAR(before, mediaTime(clock) - 0.001, 0.0015);
        run(c.afterMs - 1);
        const double handed = mediaTime(clock);
        hand->hand();
        run(20);
        const auto times = encoded();
        ASSERT_EQ(times.size(), c.afterRepeat ? 3u : 2u);
        if (c.waits) {
            EXPECT_LE((times.back() - before) * 1000, quarterMs + 1e-6);
            EXPECT_GE((times.back() - before) * 1000, quarterMs - 2.0 - 1e-6);
            EXPECT_GT(times.back(), handed);
        } else {
            EXPECT_NEAR(times.back(), handed, 1e-9);
        }
        pipeline->stop();
        pipeline.reset();
    }
}

TEST_F(CaptureVideoPipelineTest, StillScreenEncodesOnlyRepeatsAndKeyframesAndAChangeGoesAtOnce) {
    FakeEncoders encoders;
    make(config(30), encoders.factory());
    ASSERT_TRUE(pipeline->start().ok());
    run(300);
    capture->setStill(true);
    run(50);
    const auto moving = takeFrames();
    ASSERT_FALSE(moving.empty());
    const double lastNew = moving.back().captureTime;
    const auto encodesBefore = encoders.with([](auto& r) { return r.forced.size(); });

    // Nothing but repeats of the last picture, at doubling gaps.
    run(12000);
    std::vector<double> expected;
    for (double gap = CaptureVideoPipeline::stillRepeatFirst, at = lastNew + gap; at < mediaTime(clock);
         gap = std::min(2 * gap, CaptureVideoPipeline::stillRepeatLongest), at += gap)
        expected.push_back(at);
    ASSERT_GE(expected.size(), 5u);  // past the longest gap
    const auto still = takeFrames();
    ASSERT_EQ(still.size(), expected.size());
    for (std::size_t i = 0; i < still.size(); ++i) {
        EXPECT_NEAR(still[i].captureTime, expected[i], 0.003) << "repeat " << i;
        EXPECT_FALSE(still[i].isKeyframe);
    }
    EXPECT_EQ(encoders.with([](auto& r) { return r.forced.size(); }) - encodesBefore, still.size());

    // A keyframe asked for on a still screen comes at the next timer run.
    run(100);  // away from a repeat
    const double asked = mediaTime(clock);
    pipeline->requestKeyframe();
    run(10);
    auto key = takeFrames();
    ASSERT_EQ(key.size(), 1u);
    EXPECT_TRUE(key[0].isKeyframe);
    EXPECT_LE(key[0].captureTime - asked, 0.005);

    // The first change after the still period is encoded as it arrives: no
    // slot is taken by repeats. The capture delivers every 1/33 s.
    run(100);
    takeFrames();
    const double changed = mediaTime(clock);
    capture->setStill(false);
    run(40);
    auto after = takeFrames();
    ASSERT_FALSE(after.empty());
    EXPECT_LE(after[0].captureTime - changed, 1.0 / 33 + 0.001);
    EXPECT_FALSE(after[0].isKeyframe);
}

// A capture that delivers a picture when the test says, with the area the
// test says changed.
class HandFedCapture final : public platform::ScreenCapture {
public:
    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override { return std::vector<std::uint32_t>{5}; }
    std::unique_ptr<Stream> makeStream(std::uint32_t, const platform::CaptureSettings&, FrameHandler onFrame,
                                       StopHandler) override {
        std::lock_guard guard(mutex_);
        onFrame_ = std::move(onFrame);
        return std::make_unique<NoStream>();
    }
    void feed(ChangedArea changed) {
        auto image = std::make_shared<platform::CapturedImage>();
        image->width = 320;
        image->height = 240;
        image->changed = std::move(changed);
        FrameHandler onFrame;
        {
            std::lock_guard guard(mutex_);
            onFrame = onFrame_;
        }
        onFrame(platform::CaptureFrameStatus::complete, std::move(image));
    }

private:
    struct NoStream final : Stream {
        common::Status start() override { return {}; }
        void stop() override {}
        common::Status updateSettings(const platform::CaptureSettings&) override { return {}; }
        common::Status updateDisplay(std::uint32_t) override { return {}; }
    };
    std::mutex mutex_;
    FrameHandler onFrame_;
};

// The encoder is told what changed since the picture it encoded before:
// the changes of the pictures skipped while it was busy go with the newest
// one, and a repeat of a still screen changed nowhere.
TEST_F(CaptureVideoPipelineTest, TheEncoderIsToldWhatChangedSinceThePictureItEncodedBefore) {
    auto fed = std::make_shared<HandFedCapture>();
    FakeEncoders encoders;
    std::promise<void> release;
    encoders.with([&](auto& r) { return r.gate = release.get_future().share(); });
    auto options = optionsFor(fed, encoders.factory());
    pipeline = std::make_unique<CaptureVideoPipeline>(config(30), std::move(options), VideoPipeline::Observer{});
    ASSERT_TRUE(pipeline->start().ok());
    const platform::PictureRect a{0, 0, 8, 8}, b{16, 16, 24, 24}, c{32, 0, 40, 8};
    const auto feedThenWait = [&](ChangedArea area) {
        fed->feed(std::move(area));
        run(20, false);
    };
    feedThenWait(std::nullopt);  // the first picture: the encoder holds it
    feedThenWait(std::vector<platform::PictureRect>{a});
    feedThenWait(std::vector<platform::PictureRect>{b});  // takes the place of the one before
    release.set_value();
    pipeline->drain();
    run(20);
    feedThenWait(std::vector<platform::PictureRect>{c});
    run(700);  // a still screen: its picture is repeated
    const auto changes = encoders.with([](auto& r) { return r.changes; });
    ASSERT_GE(changes.size(), 4u);
    EXPECT_EQ(changes[0], std::nullopt);
    EXPECT_EQ(changes[1], (std::vector<platform::PictureRect>{a, b}));
    EXPECT_EQ(changes[2], std::vector<platform::PictureRect>{c});
    EXPECT_EQ(changes[3], std::vector<platform::PictureRect>{});
    EXPECT_EQ(pipeline->takeFramesSkipped(), 1);
}

TEST_F(CaptureVideoPipelineTest, BitrateAndFrameSizeCapReachTheEncoder) {
    FakeEncoders encoders;
    make(config(30), encoders.factory());
    pipeline->setBitrate(1500);  // before start: remembered only
    pipeline->setKeyframeLimit(4000);
    ASSERT_TRUE(pipeline->start().ok());
    pipeline->setBitrate(3000);
    pipeline->setKeyframeLimit(5000);
    pipeline->setKeyframeLimit(std::nullopt);
    pipeline->drain();  // the controls reach the encoder on its sequence, in call order
    EXPECT_EQ(encoders.with([](auto& r) { return r.bitrates; }), std::vector<int>{3000});
    auto limits = encoders.with([](auto& r) { return r.limits; });
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits[0].first, 5000);
    EXPECT_DOUBLE_EQ(limits[0].second, 1.0 / 30);
    EXPECT_EQ(limits[1].first, std::nullopt);

    encoders.with([](auto& r) { return r.refuseControls = -12900; });
    Log::Capture log;
    pipeline->setBitrate(900);
    pipeline->setFrameRate(20);
    pipeline->setKeyframeLimit(100);
    pipeline->drain();
    EXPECT_TRUE(log.contains("WARN [video] encoder refused bitrate 900 kbps (-12900)"));
    EXPECT_TRUE(log.contains("WARN [video] encoder refused frame rate 20 (-12900)"));
    EXPECT_TRUE(log.contains("WARN [video] encoder refused the frame size cap (-12900)"));
}

TEST_F(CaptureVideoPipelineTest, RealEncoderFollowsBitrateChangesAndTheFrameSizeCap) {
    make(config(30, VideoCodec::h264, 640, 360));
    ASSERT_TRUE(pipeline->start().ok());
    // Bytes of one second that starts with a requested keyframe, and the
    // size of that keyframe.
    const auto second = [&] {
        run(500);
        takeFrames();
        pipeline->requestKeyframe();
        run(1000);
        auto got = takeFrames();
        std::size_t bytes = 0;
        for (auto& f : got) bytes += f.data.size();
        EXPECT_TRUE(!got.empty() && got[0].isKeyframe);
        return std::make_pair(bytes, got.empty() ? 0 : got[0].data.size());
    };
    pipeline->setBitrate(4000);
    const auto high = second();
    pipeline->setBitrate(200);
    const auto low = second();
    EXPECT_LT(low.first, high.first);

    pipeline->setBitrate(4000);
    pipeline->setKeyframeLimit(2000);
    const auto capped = second();
    EXPECT_LT(capped.second, high.second);
    EXPECT_LE(capped.second, 2000u * 3 / 2);  // the rate control aims at the cap
    pipeline->setKeyframeLimit(std::nullopt);
    const auto uncapped = second();
    EXPECT_GT(uncapped.second, capped.second);
}

TEST_F(CaptureVideoPipelineTest, BusyEncoderTakesTheNewestPictureAndKeepsAKeyframeRequest) {
    FakeEncoders encoders;
    std::promise<void> release;
    encoders.with([&](auto& r) { return r.gate = release.get_future().share(); });
    make(config(30), encoders.factory());
    ASSERT_TRUE(pipeline->start().ok());
    // The first frame sits in the encoder; one waits behind it, and each
    // newer one takes its place, the older counted as skipped.
    run(100, false);
    pipeline->requestKeyframe();
    run(100, false);
    const int skipped = pipeline->takeFramesSkipped();
    EXPECT_GE(skipped, 4);
    EXPECT_EQ(pipeline->takeFramesSkipped(), 0);
    const double released = mediaTime(clock);
    release.set_value();
    pipeline->drain();
    run(100);
    auto [forced, times] = encoders.with([](auto& r) { return std::make_pair(r.forced, r.times); });
    ASSERT_GE(forced.size(), 3u);
    EXPECT_EQ(forced[0], true);
    EXPECT_EQ(forced[1], true);  // the request made while the encoder was busy goes with the next picture
    EXPECT_EQ(forced[2], false);
    // That picture is the newest one: at most one slot old.
    EXPECT_GE(times[1], released - 1.0 / 30 - 0.002);
}

// Encodes that each take `ms` on the test's clock: the encoder moves the
// clock on a millisecond at a time while the capture keeps delivering. The
// test moves it (step) only while no encode runs or waits to run.
struct CaptureVideoPipelineTest::SlowEncoding {
    SlowEncoding(CaptureVideoPipelineTest& test, int ms) : test(test), ms(ms) {
        encoders.with([this](auto& r) {
            return r.during = [this] {
                for (int i = 0; i < this->ms; ++i) {
                    this->test.clock.advance(1ms);
                    this->test.capture->drain();
                }
            };
        });
    }
    // The pipeline's encoders are this one's: it stops before they go.
    ~SlowEncoding() {
        if (test.pipeline) test.pipeline->stop();
    }
    std::size_t encodes() {
        return encoders.with([](auto& r) { return r.forced.size(); });
    }
    // Moves the clock on a millisecond at a time, `stepMs` times; after
    // each, the encodes (with their own time) until the encoder rests.
    void step(int stepMs) {
        for (int i = 0; i < stepMs; ++i) oneStep(std::nullopt);
    }
    // The same until the clock reached `runMs` on from now (or a little more:
    // an encode may end past it), for an encoder that may never rest.
    void runFor(int runMs) {
        const auto end = test.clock.now() + std::chrono::milliseconds(runMs);
        while (test.clock.now() < end) oneStep(end);
    }
    void oneStep(std::optional<common::SteadyTime> end) {
        test.clock.advance(1ms);
        test.capture->drain();
        // An encode brings the picture that waited behind it, which may
        // bring another: until the encoder rests (or the time is up). A
        // drain ends with the capture's sequence, which may just have handed
        // the encoder a picture: only a second drain without a new encode
        // shows that none is on its way (else the clock would move under it).
        int quiet = 0;
        for (int k = 0; k < 1000 && quiet < 2 && (!end || test.clock.now() < *end); ++k) {
            const auto before = encodes();
            test.pipeline->drain();
            quiet = encodes() == before ? quiet + 1 : 0;
        }
    }
    // Encodes taken since the last call, by their pictures' times.
    std::vector<double> takeTimes() {
        return encoders.with([](auto& r) { return std::exchange(r.times, {}); });
    }

    CaptureVideoPipelineTest& test;
    FakeEncoders encoders;
    std::atomic<int> ms;
};

TEST_F(CaptureVideoPipelineTest, AnEncoderThatCannotKeepTheRateGetsASteadyLowerOneAndTheAskedOneBack) {
    SlowEncoding slow(*this, 17);
    auto& encoders = slow.encoders;
    auto& encodeMs = slow.ms;
    const auto step = [&](int ms) { slow.step(ms); };
    const auto takeTimes = [&] { return slow.takeTimes(); };
    rates = VideoRatePolicy::Tuning{};
    rates->upWindows = 2;  // a quicker return than a session's, to keep the test short
    Log::Capture log;
    make(config(60), encoders.factory());
    ASSERT_TRUE(pipeline->start().ok());

    // 17 ms encodes do not fit 16.7 ms: a lower rate within the first
    // second, though the client asks for a keyframe every 20 frames (only
    // the new encoder's first frames are left unjudged).
    for (int i = 0; i < 3; ++i) {
        pipeline->requestKeyframe();
        step(333);
    }
    step(1);
    ASSERT_EQ(limits().size(), 1u);
    ASSERT_TRUE(limits()[0]);
    const int lowered = *limits()[0];
    EXPECT_EQ(lowered, 50);  // 17 ms fit 20 ms with the margin
    EXPECT_EQ(pipeline->sendRate(), lowered);
    EXPECT_TRUE(log.contains("info [video] the encoder cannot keep 60 fps (encodes took 17.0 ms on average, up to "
                             "17.0 ms): sending a steady 50 fps"));
    EXPECT_EQ(encoders.with([](auto& r) { return r.frameRates; }), std::vector<int>{lowered});

    // At the lowered rate every picture is encoded, one interval after the
    // last: none is skipped, none waits.
    pipeline->takeFramesSkipped();
    takeTimes();
    step(1000);
    const auto times = takeTimes();
    ASSERT_GE(int(times.size()), lowered - 1);
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(times[i] - times[i - 1], 1.0 / lowered, 0.0011) << "frame " << i;
    EXPECT_EQ(pipeline->takeFramesSkipped(), 0);

    // The encodes get cheap: the asked rate comes back, after a run of
    // windows that fit it with a margin, and its frames are even too.
    encodeMs = 4;
    step(2000);
    ASSERT_EQ(limits().size(), 2u);
    EXPECT_EQ(limits()[1], std::nullopt);
    EXPECT_EQ(pipeline->sendRate(), 60);
    EXPECT_TRUE(log.contains("info [video] the encoder keeps up: sending a steady 60 fps (encodes took 4.0 ms "
                             "on average, up to 4.0 ms)"));
    takeTimes();
    step(500);
    const auto full = takeTimes();
    ASSERT_GE(full.size(), 29u);
    for (std::size_t i = 1; i < full.size(); ++i)
        EXPECT_NEAR(full[i] - full[i - 1], 1.0 / 60, 0.0011) << "frame " << i;

    // The owner asks for less than the encoder kept: its rate, and the
    // limit is not told again.
    pipeline->setFrameRate(40);
    step(500);
    EXPECT_EQ(pipeline->sendRate(), 40);
    EXPECT_EQ(limits().size(), 2u);
}

TEST_F(CaptureVideoPipelineTest, AnEncoderTooSlowForTheLowestRateIsToldAsTheRateThatComesOut) {
    SlowEncoding slow(*this, 50);  // 20 encodes a second at most
    rates = VideoRatePolicy::Tuning{};
    rates->upWindows = 2;  // a quicker return than a session's, to keep the test short
    Log::Capture log;
    make(config(60), slow.encoders.factory());
    ASSERT_TRUE(pipeline->start().ok());

    // The capture keeps the lowest rate, half the one asked; the observer
    // hears the rate that comes out of the encoder.
    slow.runFor(5000);
    EXPECT_EQ(pipeline->sendRate(), 30);
    EXPECT_EQ(limits(), (std::vector<std::optional<int>>{30, 20}));
    EXPECT_TRUE(log.contains("info [video] the encoder keeps 20.0 of the 30 fps sent (encodes took 50.0 ms on "
                             "average, up to 50.0 ms): the rate told is 20 fps"));
    // That is what comes: pictures are skipped, and 20 frames a second go.
    takeFrames();
    pipeline->takeFramesSkipped();
    slow.runFor(2000);
    EXPECT_NEAR(double(takeFrames().size()), 2 * 20, 1);
    EXPECT_GE(pipeline->takeFramesSkipped(), 15);

    // The encodes get cheap: the asked rate comes back, and with it the
    // rate told.
    slow.ms = 4;
    slow.runFor(4000);
    EXPECT_EQ(limits(), (std::vector<std::optional<int>>{30, 20, std::nullopt}));
    EXPECT_EQ(pipeline->sendRate(), 60);
}

// Keeps the images a capture hands out in sight, to count those still held.
struct ImageWatch {
    std::mutex mutex;
    std::vector<std::weak_ptr<const platform::CapturedImage>> images;

    testing::CaptureTap::Tap tap() {
        return [this](CaptureFrameStatus, const std::shared_ptr<const platform::CapturedImage>& image) {
            if (!image) return;
            std::lock_guard guard(mutex);
            images.push_back(image);
        };
    }
    std::pair<std::size_t, std::size_t> handedAndAlive() {
        std::lock_guard guard(mutex);
        std::size_t alive = 0;
        for (const auto& image : images) alive += image.expired() ? 0 : 1;
        return {images.size(), alive};
    }
};

TEST_F(CaptureVideoPipelineTest, SlowEncoderDropsFramesWithBoundedDelayAndHoldsNoMore) {
    struct Case {
        const char* name;
        int fps;
        int encodeMs;  // how long each encode takes
    };
    const Case cases[] = {{"twice the interval", 30, 66}, {"five intervals", 60, 83}, {"just over", 30, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEncoders encoders;
        auto permits = std::make_shared<std::counting_semaphore<1024>>(0);
        encoders.with([&](auto& r) { return r.permits = permits; });
        ImageWatch watch;
        // Without the rate policy frames are dropped, as an encoder without it does.
        auto options = optionsFor(std::make_shared<testing::CaptureTap>(capture, watch.tap()), encoders.factory());
        pipeline = std::make_unique<CaptureVideoPipeline>(config(c.fps), std::move(options), VideoPipeline::Observer{});
        ASSERT_TRUE(pipeline->start().ok());
        std::vector<std::size_t> held;
        std::vector<double> released;  // when each encode ended
        for (int second = 0; second < 3; ++second) {
            for (int ms = 0; ms < 1000; ms += c.encodeMs) {
                run(c.encodeMs, false);
                released.push_back(mediaTime(clock));
                permits->release();  // the encode under way ends
                // A picture is always waiting when an encode ends: the next
                // encode starts before the clock moves on (the encoder's
                // thread may lag the test's on a busy machine).
                const std::size_t next = released.size() + 1;
                common::testing::waitFor([&] { return encoders.with([](auto& r) { return r.times.size(); }) >= next; },
                                         std::chrono::seconds(5));
            }
            held.push_back(watch.handedAndAlive().second);
        }
        // The capture never waited: every picture of three seconds came.
        const auto handed = watch.handedAndAlive().first;
        EXPECT_GE(handed, std::size_t(3 * std::min(c.fps, 60) * 9 / 10));
        const auto times = encoders.with([](auto& r) { return r.times; });
        ASSERT_GE(times.size(), released.size() - 1);
        EXPECT_LT(times.size(), handed);
        EXPECT_GT(pipeline->takeFramesSkipped(), 0);
        // The encode that followed each one took a picture at most one slot
        // (and a timer step) older than that moment: the newest, not one that
        // queued.
        for (std::size_t k = 0; k + 1 < times.size() && k < released.size(); ++k)
            EXPECT_GE(times[k + 1], released[k] - 1.0 / c.fps - 0.006) << "encode " << k + 1;
        // What the pipeline holds does not grow with time: the last picture,
        // one waiting for its slot, one waiting for the encoder, the one in it.
        for (std::size_t n : held) EXPECT_LE(n, 4u);
        permits->release(1000);
        pipeline->stop();
        pipeline.reset();
    }
}

TEST_F(CaptureVideoPipelineTest, EncoderFailures) {
    // Other statuses are only counted.
    {
        FakeEncoders encoders;
        encoders.with([](auto& r) { return r.statuses = {-5, -5}; });
        make(config(30), encoders.factory());
        Log::Capture log;
        ASSERT_TRUE(pipeline->start().ok());
        run(200);
        EXPECT_EQ(pipeline->encodeErrors(), 2u);
        EXPECT_TRUE(log.contains("WARN [video] encoding a frame failed (-5), 1 so far"));
        EXPECT_EQ(log.count("encoding a frame failed"), 1u);
        EXPECT_EQ(encoders.with([](auto& r) { return r.made; }), 1);
        auto forced = encoders.with([](auto& r) { return r.forced; });
        ASSERT_GE(forced.size(), 3u);
        EXPECT_TRUE(forced[1]);  // the failed keyframe stays requested
        pipeline.reset();
    }
    // An encoder that stopped working is replaced, with the pacing values.
    {
        FakeEncoders encoders;
        make(config(30), encoders.factory());
        ASSERT_TRUE(pipeline->start().ok());
        pipeline->setBitrate(2500);
        pipeline->setFrameRate(20);
        run(200);
        const auto n = encoders.with([](auto& r) {
            r.statuses = {VideoEncoder::invalidSession};
            return r.forced.size();
        });
        Log::Capture log;
        run(200);
        EXPECT_TRUE(log.contains("WARN [video] the encoder stopped working; starting a new one"));
        EXPECT_EQ(encoders.with([](auto& r) { return r.made; }), 2);
        EXPECT_EQ(encoders.with([](auto& r) { return r.bitrates; }), (std::vector<int>{2500, 2500}));
        EXPECT_EQ(encoders.with([](auto& r) { return r.frameRates; }), (std::vector<int>{20, 20}));
        auto forced = encoders.with([](auto& r) { return r.forced; });
        ASSERT_GT(forced.size(), n + 2);
        EXPECT_FALSE(forced[n]);     // the frame that failed
        EXPECT_TRUE(forced[n + 1]);  // the first frame of the new encoder
        EXPECT_FALSE(forced[n + 2]);
        EXPECT_TRUE(stopReasons.empty());
        pipeline.reset();
    }
    // A replacement that cannot be made ends the stream.
    {
        FakeEncoders encoders;
        make(config(30), encoders.factory());
        ASSERT_TRUE(pipeline->start().ok());
        run(100);
        encoders.with([](auto& r) {
            r.failMaking = 1;
            return r.statuses = {VideoEncoder::invalidSession};
        });
        Log::Capture log;
        run(200);
        EXPECT_EQ(log.count("ERROR [video] could not start a new encoder: "), 1u);
        EXPECT_EQ(stopReasons, std::vector<std::string>{"the video encoder failed"});
        pipeline.reset();
    }
}

// A change of preset that fails (the encoder refuses it, or the encoder
// built for it cannot be made) leaves the pipeline, its policy and a
// replacement at the preset the encoder runs at, said in one line (failures
// within the minute after it are counted for the next). Frames go on from
// the running encoder; the step is tried again after a longer run of cheap
// windows; an encoder that stops working afterwards is replaced at the
// preset it ran at, and the stream ends when no replacement can be made.
TEST_F(CaptureVideoPipelineTest, AFailedPresetChangeLeavesThePresetTheEncoderRunsAt) {
    enum class Then { triedAgain, stops, stopsForGood };
    struct Case {
        const char* name;
        std::int32_t refuse;       // setPreset's answer
        std::int32_t failRebuild;  // the status of the encoder built for it
        const char* line;
        Then then;
        int failures = 1;  // in a row, before the change can be made
    };
    const char* refusedLine =
        "WARN [video] encoder refused preset ultrafast+hex (-12902); it goes on at preset ultrafast";
    const char* failedLine =
        "WARN [video] the encoder could not be built anew (-12); it goes on as it was, at preset ultrafast";
    const Case cases[] = {
        {"refused, tried again", -12902, 0, refusedLine, Then::triedAgain},
        {"rebuild failed, tried again", 0, -12, failedLine, Then::triedAgain},
        {"rebuild failed twice, tried again", 0, -12, failedLine, Then::triedAgain, 2},
        {"rebuild failed, the encoder stops", 0, -12, failedLine, Then::stops},
        {"rebuild failed, the encoder stops and cannot be replaced", 0, -12, failedLine, Then::stopsForGood},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopReasons.clear();
        FakeEncoders encoders;
        encoders.with([&](auto& r) {
            r.refusePreset = c.refuse;
            return r.failRebuild = c.failRebuild;
        });
        const auto asked = [&] { return encoders.with([](auto& r) { return r.presetsAsked; }); };
        // Encodes take no time on the manual clock: every window is cheap
        // and the policy climbs from ultrafast after two windows.
        presets = VideoPresetPolicy::Tuning{};
        presets->upWindows = 2;  // after a failed step slower: four windows
        Log::Capture log;
        make(config(30), encoders.factory());
        ASSERT_TRUE(pipeline->start().ok());
        for (int ms = 0; ms < 5000 && asked().empty(); ms += 10) run(10);
        ASSERT_EQ(asked(), std::vector<EncoderPreset>{EncoderPreset::ultrafastHex});
        run(100);  // a failed rebuild is heard with the next encode
        EXPECT_STREQ(presetName(pipeline->preset()), "ultrafast");
        EXPECT_EQ(log.count(c.line), 1u);
        const auto encoded = pipeline->framesEncoded();
        run(1000);
        EXPECT_GE(pipeline->framesEncoded(), encoded + 25);  // the running encoder goes on
        EXPECT_EQ(asked().size(), 1u);                        // not tried again yet
        switch (c.then) {
            case Then::triedAgain: {
                // The step comes again after four windows, then after eight.
                for (int failure = 2; failure <= c.failures; ++failure) {
                    for (int ms = 0; ms < 8000 && int(asked().size()) < failure; ms += 10) run(10);
                    run(100);
                    EXPECT_EQ(int(asked().size()), failure);
                    EXPECT_STREQ(presetName(pipeline->preset()), "ultrafast");
                }
                encoders.with([](auto& r) {
                    r.refusePreset = 0;
                    return r.failRebuild = 0;
                });
                for (int ms = 0; ms < 8000 && int(asked().size()) <= c.failures; ms += 10) run(10);
                EXPECT_EQ(asked(), std::vector<EncoderPreset>(std::size_t(c.failures) + 1, EncoderPreset::ultrafastHex));
                EXPECT_STREQ(presetName(pipeline->preset()), "ultrafast+hex");
                EXPECT_EQ(log.count(c.line), 1u);  // the first failure's line alone
                break;
            }
            case Then::stops:
            case Then::stopsForGood:
                encoders.with([&](auto& r) {
                    r.failMaking = c.then == Then::stopsForGood ? 1 : 0;
                    return r.statuses = {VideoEncoder::invalidSession};
                });
                run(200);
                if (c.then == Then::stops) {
                    EXPECT_EQ(encoders.with([](auto& r) { return r.presetsMade; }),
                              (std::vector<EncoderPreset>{EncoderPreset::ultrafast, EncoderPreset::ultrafast}));
                    EXPECT_GE(pipeline->framesEncoded(), encoded + 30);
                    EXPECT_TRUE(stopReasons.empty());
                } else {
                    EXPECT_EQ(stopReasons, std::vector<std::string>{"the video encoder failed"});
                }
                break;
        }
        pipeline->stop();
        pipeline.reset();
    }
}

TEST_F(CaptureVideoPipelineTest, StartFailures) {
    struct Case {
        const char* name;
        std::function<void(SimScreenCapture&, FakeEncoders&)> script;
        common::Status status;
    };
    const Case cases[] = {
        {"encoder", [](auto&, FakeEncoders& e) { e.with([](auto& r) { return r.failMaking = 1; }); },
         HostError::encoderFailed(-12902).asStatus()},
        {"display not listed", [](SimScreenCapture& c, auto&) { c.removeDisplay(kDisplay); },
         HostError::displayNotCapturable(kDisplay).asStatus()},
        {"listing", [](SimScreenCapture& c, auto&) { c.failListing("no permission"); },
         common::Status::failed("no permission")},
        {"capture start", [](SimScreenCapture& c, auto&) { c.failNextStart("busy"); }, common::Status::failed("busy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture = std::make_shared<SimScreenCapture>(scheduler, nullptr, 60);
        capture->addDisplay(kDisplay);
        FakeEncoders encoders;
        c.script(*capture, encoders);
        make(config(), encoders.factory());
        EXPECT_EQ(pipeline->start(), c.status);
        EXPECT_EQ(capture->running(), 0);
        pipeline.reset();
    }
}

TEST_F(CaptureVideoPipelineTest, StallsAndOddFramesAreCountedAndReset) {
    capture = std::make_shared<SimScreenCapture>(scheduler, nullptr, 20);  // a frame every 50 ms
    capture->addDisplay(kDisplay);
    capture->stall(200ms);  // before the first callback: not a stall
    FakeEncoders encoders;
    make(config(60), encoders.factory());
    ASSERT_TRUE(pipeline->start().ok());
    run(1000);
    auto none = pipeline->takeCaptureStalls();
    EXPECT_EQ(none.count, 0);

    Log::Capture log;
    capture->stall(120ms);  // the callbacks at +50 and +100 do not come
    run(300);
    auto stalls = pipeline->takeCaptureStalls();
    EXPECT_EQ(stalls.count, 1);
    EXPECT_NEAR(stalls.longestMs, 150, 1);
    EXPECT_TRUE(log.contains("WARN [video] screen capture stalled for 150 ms"));
    auto again = pipeline->takeCaptureStalls();
    EXPECT_EQ(again.count, 0);
    EXPECT_EQ(again.longestMs, 0);

    EXPECT_EQ(pipeline->takeOddFrames(), std::nullopt);
    capture->queueStatuses({CaptureFrameStatus::stopped, CaptureFrameStatus::blank, CaptureFrameStatus::idle,
                            CaptureFrameStatus::blank, CaptureFrameStatus::suspended, CaptureFrameStatus::started});
    run(400);
    EXPECT_EQ(pipeline->takeOddFrames(), "2 blank, 1 suspended, 1 stopped");
    EXPECT_EQ(pipeline->takeOddFrames(), std::nullopt);
}

// After an idle frame the capture may rest until something changes, up to
// its quiet interval: only a longer gap is a stall there. After a picture
// the next callback is due within the interval as before.
TEST_F(CaptureVideoPipelineTest, AGapAfterAnIdleFrameIsAStallOnlyPastTheCapturesQuietInterval) {
    using namespace std::chrono;
    const int quietMs = int(platform::kCaptureQuietInterval * 1000);
    struct Case {
        const char* name;
        bool still;
        int gapMs;  // from the last callback to the next
        int stalls;
    };
    const Case cases[] = {
        {"a still screen's capture resting most of its quiet interval", true, quietMs - 100, 0},
        {"a still screen's capture silent past its quiet interval", true, quietMs + 200, 1},
        {"a moving screen's capture silent for 150 ms", false, 150, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture = std::make_shared<SimScreenCapture>(scheduler, nullptr, 20);  // a frame every 50 ms
        capture->addDisplay(kDisplay);
        FakeEncoders encoders;
        make(config(60), encoders.factory());
        ASSERT_TRUE(pipeline->start().ok());
        capture->setStill(c.still);
        run(500);
        EXPECT_EQ(pipeline->takeCaptureStalls().count, 0);
        capture->stall(milliseconds(c.gapMs - 30));  // the callbacks inside the gap do not come
        run(c.gapMs + 200);
        const auto stalls = pipeline->takeCaptureStalls();
        EXPECT_EQ(stalls.count, c.stalls);
        if (c.stalls) EXPECT_NEAR(stalls.longestMs, c.gapMs, 1);
        pipeline.reset();
    }
}

TEST_F(CaptureVideoPipelineTest, SwitchDisplay) {
    FakeEncoders encoders;
    make(config(30), encoders.factory());
    // Capture not running.
    EXPECT_EQ(pipeline->switchDisplay(kDisplay), HostError::displayNotCapturable(kDisplay).asStatus());
    ASSERT_TRUE(pipeline->start().ok());
    run(200);
    capture->addDisplay(7);

    // Not listed: refused, capture stays.
    EXPECT_EQ(pipeline->switchDisplay(8), HostError::displayNotCapturable(8).asStatus());
    capture->failNextDisplayUpdate("filter refused");
    EXPECT_EQ(pipeline->switchDisplay(7), common::Status::failed("filter refused"));
    EXPECT_EQ(pipeline->config().displayID, kDisplay);
    EXPECT_EQ(capture->displayHistory(), std::vector<std::uint32_t>{kDisplay});

    Log::Capture log;
    const auto before = encoders.with([](auto& r) { return r.forced.size(); });
    EXPECT_TRUE(pipeline->switchDisplay(7).ok());
    EXPECT_TRUE(log.contains("info [video] now capturing display 7"));
    EXPECT_EQ(pipeline->config().displayID, 7u);
    EXPECT_EQ(capture->displayHistory(), (std::vector<std::uint32_t>{kDisplay, 7}));
    run(100);
    auto forced = encoders.with([](auto& r) { return r.forced; });
    ASSERT_GT(forced.size(), before + 1);
    EXPECT_TRUE(forced[before]);
    EXPECT_FALSE(forced[before + 1]);
}

TEST_F(CaptureVideoPipelineTest, PointerSetting) {
    FakeEncoders encoders;
    make(config(30), encoders.factory());
    Log::Capture log;
    pipeline->setShowsCursor(false);  // no stream yet
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(pipeline->start().ok());
    pipeline->setShowsCursor(true);  // already shown
    pipeline->setShowsCursor(false);
    pipeline->setShowsCursor(false);
    pipeline->setShowsCursor(true);
    auto history = capture->settingsHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_TRUE(history[0].showsCursor);
    EXPECT_FALSE(history[1].showsCursor);
    EXPECT_TRUE(history[2].showsCursor);
    EXPECT_EQ(log.count("info [video] client draws its own pointer; hiding this computer's pointer"), 1u);
    EXPECT_EQ(log.count("info [video] drawing this computer's pointer in the stream"), 1u);

    capture->failNextSettingsUpdate("not now");
    pipeline->setShowsCursor(false);
    EXPECT_TRUE(log.contains("WARN [video] could not change the pointer setting: not now"));
}

TEST_F(CaptureVideoPipelineTest, CaptureStartedWithTheConfiguredSettings) {
    FakeEncoders encoders;
    auto cfg = config(60, VideoCodec::hevc, 1280, 720);
    cfg.cscMode = 5;  // full range, Rec. 2020
    make(cfg, encoders.factory());
    ASSERT_TRUE(pipeline->start().ok());
    auto s = capture->settingsHistory().at(0);
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_DOUBLE_EQ(s.minimumFrameInterval, 1.0 / 60);
    EXPECT_TRUE(s.fullRange);
    EXPECT_EQ(s.colorMatrix, platform::CaptureColorMatrix::rec2020);
    EXPECT_EQ(s.queueDepth, 6);
    EXPECT_TRUE(s.showsCursor);
}

TEST_F(CaptureVideoPipelineTest, SystemEndingCaptureStopsFrames) {
    FakeEncoders encoders;
    make(config(30), encoders.factory());
    ASSERT_TRUE(pipeline->start().ok());
    run(200);
    Log::Capture log;
    capture->endStream("display went away");
    run(10);
    EXPECT_TRUE(log.contains("ERROR [video] capture stopped: display went away"));
    EXPECT_EQ(stopReasons, std::vector<std::string>{"display went away"});
    takeFrames();
    run(500);
    EXPECT_TRUE(takeFrames().empty());
}

TEST(CaptureVideoPipeline, Timestamp90kWraps) {
    struct Case {
        double t;
        std::uint32_t expected;
    };
    const Case cases[] = {{0, 0}, {1, 90000}, {0.5, 45000}, {47721.0, 4294890000u}, {47722.0, 12704}};
    for (const auto& c : cases) EXPECT_EQ(CaptureVideoPipeline::timestamp90k(c.t), c.expected) << c.t;
}

}  // namespace
}  // namespace tolvane
