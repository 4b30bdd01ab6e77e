/*
 * Drives SystemAudioPipeline with a simulated capture, simulated displays and a clock moved by
 * hand, and checks the Opus packets, log lines and errors that come out. On the common path, make
 * builds a pipeline over the fixture's simulators, start opens the capture, advancing the clock or
 * calling deliver feeds it sound, and stop ends it before the packets are examined. The recording
 * callback stores into the fixture, so a pipeline has to be destroyed before its fixture, and the
 * tests declare the fixture first. Packet counts follow from 48 samples per channel in a
 * millisecond.
 */
#include "HostCore/Media/AudioPipeline.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <mutex>

#include "HostCore/Core/HostError.h"
#include "HostCore/Media/OpusEncoder.h"
#include "Platform/sim/SimDisplays.h"
#include "Platform/sim/SimSystemAudioCapture.h"
#include "common/Log.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using platform::SimSystemAudioCapture;
using Delivery = platform::SystemAudioCapture::Delivery;

// Decodes Opus packets back to interleaved stereo.
class Decoder {
public:
    Decoder() {
        int status = 0;
        decoder_ = opus_decoder_create(48000, 2, &status);
    }
    ~Decoder() { opus_decoder_destroy(decoder_); }
    // Samples per channel, or a negative libopus error.
    int decode(const common::Bytes& packet, std::vector<float>& into) {
        // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can last, so
        // the buffer fits any valid packet.
        std::vector<float> pcm(5760 * 2);
        const int n = opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                                        5760, 0);
        // n counts samples per channel, so 2 * n floats are kept: a 240-sample packet adds 480. An
        // error adds nothing to the output.
        if (n > 0) into.insert(into.end(), pcm.begin(), pcm.begin() + 2 * n);
        return n;
    }

private:
    OpusDecoder* decoder_ = nullptr;
};

// Zero crossings per second of one channel of interleaved stereo.
double crossingsPerSecond(const std::vector<float>& pcm, int channel, std::size_t skip) {
    int crossings = 0;
    std::size_t frames = pcm.size() / 2;
    // Each step compares a frame with the one before it, starting at the pair skip and skip + 1,
    // which makes frames - skip - 1 pairs. With 9600 frames and a skip of 960 that is 8639 pairs,
    // about 0.18 s. pcm must hold more than skip + 1 frames.
    for (std::size_t j = skip + 1; j < frames; ++j) {
        if ((pcm[2 * (j - 1) + channel] < 0) != (pcm[2 * j + channel] < 0)) ++crossings;
    }
    return crossings * 48000.0 / double(frames - skip - 1);
}

// Members are built in this order because the scheduler needs the clock and the capture needs the
// scheduler. packets and sequences grow together under the mutex, so equal indexes belong to the
// same packet.
struct AudioPipelineFixture {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<SimSystemAudioCapture> capture = std::make_shared<SimSystemAudioCapture>(scheduler);
    std::shared_ptr<platform::SimDisplays> displays = std::make_shared<platform::SimDisplays>();
    std::mutex mutex;
    std::vector<common::Bytes> packets;
    std::vector<std::string> sequences;  // the label of the sequence each packet came on

    // A pipeline whose packets are recorded, or go to `packet` when given.
    std::unique_ptr<SystemAudioPipeline> make(int frameSamples, int bitrate = 96000,
                                              std::function<void(const common::Bytes&)> packet = nullptr) {
        if (!packet) {
            packet = [this](const common::Bytes& bytes) {
                std::lock_guard guard(mutex);
                packets.push_back(bytes);
                // The cast gives null when the current runner is not a sequence, or when there is
                // none; the label is then "(none)", which fails the label check instead of
                // crashing.
                const auto* sequence = dynamic_cast<const common::Sequence*>(common::TaskRunner::current());
                sequences.push_back(sequence ? sequence->label() : "(none)");
            };
        }
        return std::make_unique<SystemAudioPipeline>(frameSamples, bitrate,
                                                     AudioPipeline::Observer{.packet = std::move(packet)}, capture,
                                                     displays);
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return packets.size();
    }
};

// One buffer with left and right alternating. Passing the number of frames already delivered as
// `from` lets the next delivery carry on the tone where the last one ended.
Delivery interleaved(std::size_t frames, std::size_t from = 0) {
    Delivery d;
    d.frames = frames;
    d.buffers.emplace_back();
    for (std::size_t j = 0; j < frames; ++j)
        for (int c = 0; c < 2; ++c) d.buffers[0].push_back(SimSystemAudioCapture::toneSample(from + j, c, 48000));
    return d;
}

TEST(SystemAudioPipeline, TonePacketsDecodeBackToTheToneAtEachFrameLength) {
    for (const int frameSamples : {240, 480, 960}) {
        SCOPED_TRACE(frameSamples);
        AudioPipelineFixture f;
        auto pipeline = f.make(frameSamples);
        ASSERT_TRUE(pipeline->start(1).ok());
        f.clock.advance(200ms);  // 20 deliveries of 10 ms: 9600 samples per channel
        pipeline->stop();

        // 9600 samples divide evenly by each length, giving 40, 20 and 10 packets with no partial
        // frame left at the stop.
        ASSERT_EQ(f.count(), std::size_t(9600 / frameSamples));
        Decoder decoder;
        std::vector<float> pcm;
        // One decoder takes the packets in order, because Opus keeps state from one packet to the
        // next. The expected size comes out as 12000 * 240 / 48000 = 60 bytes, then 120 and 240
        // bytes for the longer frames.
        for (const auto& packet : f.packets) {
            // Constant bit rate: every packet carries 96000 bit/s of its length.
            EXPECT_EQ(packet.size(), std::size_t(96000 / 8 * frameSamples / 48000));
            EXPECT_EQ(decoder.decode(packet, pcm), frameSamples);
        }
        ASSERT_EQ(pcm.size(), std::size_t(2 * 9600));
        // The tone comes back: 440 Hz on the left, 660 Hz on the right
        // (880 and 1320 zero crossings a second), past the coder's delay.
        EXPECT_NEAR(crossingsPerSecond(pcm, 0, 960), 880, 45);
        // Over the 0.18 s measured, one crossing more or less shifts the result by about 5.6 a
        // second, so a tolerance of 65 allows for some eleven crossings.
        EXPECT_NEAR(crossingsPerSecond(pcm, 1, 960), 1320, 65);
        for (const auto& label : f.sequences) EXPECT_EQ(label, "audio.capture");
    }
}

TEST(SystemAudioPipeline, PartialFramesWaitForTheNextDelivery) {
    struct Case {
        const char* name;
        std::vector<std::size_t> deliveries;  // samples per channel
        std::size_t packets;
    };
    // 1000 is 4 * 240 + 40. The 40 left over and 200 more make exactly one frame, while 199 more
    // stop one sample short at 239. In the last case 100 + 100 + 40 fills the first frame and 240
    // is the second.
    const Case cases[] = {
        {"1000 samples: four frames, 40 left over", {1000}, 4},
        {"then 200 more complete the fifth", {1000, 200}, 5},
        {"199 more do not", {1000, 199}, 4},
        {"small deliveries add up", {100, 100, 40, 240}, 2},
    };
    for (const auto& c : cases) {
        AudioPipelineFixture f;
        // The clock stands still in this test, so the samples come from the deliver calls alone
        // and their sizes are exact.
        f.capture->setChunkFrames(0);
        auto pipeline = f.make(240);
        ASSERT_TRUE(pipeline->start(1).ok());
        std::size_t from = 0;
        for (const auto frames : c.deliveries) {
            ASSERT_TRUE(f.capture->deliver(interleaved(frames, from))) << c.name;
            from += frames;
        }
        pipeline->stop();
        EXPECT_EQ(f.count(), c.packets) << c.name;
    }
}

TEST(SystemAudioPipeline, EveryLayoutOfDeliveriesGivesTheSamePackets) {
    using Layout = SimSystemAudioCapture::Layout;
    std::vector<std::vector<common::Bytes>> results;
    // Each layout gets a new fixture and pipeline, so both encoders start from the same state and
    // equal samples must give equal bytes.
    for (const auto layout : {Layout::interleaved, Layout::planar}) {
        AudioPipelineFixture f;
        f.capture->setLayout(layout);
        auto pipeline = f.make(480);
        ASSERT_TRUE(pipeline->start(1).ok());
        f.clock.advance(50ms);
        pipeline->stop();
        results.push_back(f.packets);
    }
    // 50 ms are 2400 samples, or five frames of 480. Checking the size first keeps two empty
    // results from passing as equal.
    ASSERT_EQ(results[0].size(), 5u);
    EXPECT_EQ(results[0], results[1]);
}

TEST(SystemAudioPipeline, InterleavedFloats) {
    struct Case {
        const char* name;
        Delivery delivery;
        std::optional<std::vector<float>> expected;
    };
    // The deliveries read as frames, buffers, readable. Missing samples become zeros as long as
    // there is a buffer to read, so the output keeps its length of frames * 2; only an unreadable
    // delivery or one without buffers yields nullopt.
    const Case cases[] = {
        {"one interleaved buffer is taken as it is", {2, {{1, 2, 3, 4}}, true}, std::vector<float>{1, 2, 3, 4}},
        {"a longer interleaved buffer is cut to the frames", {1, {{1, 2, 3, 4}}, true}, std::vector<float>{1, 2}},
        {"a mono buffer goes to both channels", {3, {{1, 2, 3}}, true}, std::vector<float>{1, 1, 2, 2, 3, 3}},
        {"a short mono buffer leaves silence", {3, {{1, 2}}, true}, std::vector<float>{1, 1, 2, 2, 0, 0}},
        {"one buffer per channel is interleaved", {2, {{1, 2}, {5, 6}}, true}, std::vector<float>{1, 5, 2, 6}},
        {"a channel without data is silent", {2, {{1, 2}, {}}, true}, std::vector<float>{1, 0, 2, 0}},
        {"an unreadable delivery gives nothing", {2, {{1, 2, 3, 4}}, false}, std::nullopt},
        {"no buffers give nothing", {2, {}, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemAudioPipeline::interleavedFloats(c.delivery, 2), c.expected) << c.name;
    }
}

TEST(SystemAudioPipeline, UnreadableDeliveriesAreDropped) {
    AudioPipelineFixture f;
    f.capture->setChunkFrames(0);
    auto pipeline = f.make(240);
    ASSERT_TRUE(pipeline->start(1).ok());
    // The bad delivery holds two whole frames. Had its samples been used, 480 + 240 would make
    // three packets instead of one.
    Delivery bad = interleaved(480);
    bad.readable = false;
    ASSERT_TRUE(f.capture->deliver(bad));
    ASSERT_TRUE(f.capture->deliver(interleaved(240)));
    pipeline->stop();
    EXPECT_EQ(f.count(), 1u);
}

TEST(SystemAudioPipeline, CapturesThroughTheGivenDisplayOrTheFirstActiveOne) {
    AudioPipelineFixture f;
    const auto second = f.displays->addMonitor("Side", 1280, 720);
    auto pipeline = f.make(480);
    ASSERT_TRUE(pipeline->start(second).ok());
    // No display has the number 4242, so this start falls back to display 1. It also comes without
    // a stop in between, which checks that a second start does not leave two captures running.
    ASSERT_TRUE(pipeline->start(4242).ok());
    pipeline->stop();
    const auto requests = f.capture->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].displayID, second);
    EXPECT_EQ(requests[1].displayID, 1u);
    EXPECT_EQ(requests[1].sampleRate, 48000);
    EXPECT_EQ(requests[1].channels, 2);
    EXPECT_TRUE(requests[1].excludesOwnProcess);
    // Starting again replaced the first capture.
    EXPECT_EQ(f.capture->running(), 0);
}

TEST(SystemAudioPipeline, StartFailures) {
    struct Case {
        const char* name;
        int frameSamples;
        int bitrate;
        bool noDisplays;
        std::optional<std::string> captureRefusal;
        std::string expected;  // what() of the error
        bool captureAsked;
    };
    // The first three cases fail before the capture is asked for anything, which captureAsked
    // records; only the last gets as far as the capture, and its text is passed on unchanged. 500
    // samples at 48 kHz are about 10.4 ms, which is not an Opus frame length.
    const Case cases[] = {
        {"a refused bit rate", 960, 0, false, std::nullopt,
         "This computer's sound can't be sent: the Opus encoder refused 0 kbps CBR (error -1). Connect again. If sound "
         "stays off, restart Korvel.",
         false},
        {"a frame length Opus does not have", 500, 96000, false, std::nullopt,
         "This computer's sound can't be sent: could not create the Opus encoder (error -1). Connect again. If sound "
         "stays off, restart Korvel.",
         false},
        {"no display", 480, 96000, true, std::nullopt,
         "There's no display to capture this computer's sound from. Connect again so Korvel can make its display, or wake "
         "a display on this computer.",
         false},
        {"the capture refuses", 480, 96000, false, "Connection refused", "Connection refused", true},
    };
    for (const auto& c : cases) {
        AudioPipelineFixture f;
        // Display 1 is the one asked for and also the fallback, so removing it leaves start with
        // nothing to choose.
        if (c.noDisplays) f.displays->removeDisplay(1);
        f.capture->failStarts(c.captureRefusal);
        auto pipeline = f.make(c.frameSamples, c.bitrate);
        const common::Status status = pipeline->start(1);
        EXPECT_FALSE(status.ok()) << c.name << ": started";
        EXPECT_EQ(status.message(), c.expected) << c.name;
        EXPECT_EQ(f.capture->requests().size(), c.captureAsked ? 1u : 0u) << c.name;
        EXPECT_EQ(f.capture->running(), 0) << c.name;
        pipeline->stop();
        // 100 ms would bring ten packets of 480 samples if a failed start had left a capture
        // running. The stop before it also shows that stopping after a failed start does no harm.
        f.clock.advance(100ms);
        EXPECT_EQ(f.count(), 0u) << c.name;
    }
}

TEST(SystemAudioPipeline, EncoderErrorsCarryTheLibraryStatus) {
    try {
        // The constructor reports by throwing. -5 bit/s reads as 0 kbps in the text because the
        // message gives whole kilobits.
        OpusEncoder encoder(48000, 2, 960, -5);
        FAIL() << "made";
    } catch (const HostError& e) {
        EXPECT_EQ(e.kind(), HostError::Kind::audioEncoderFailed);
        EXPECT_EQ(e.whatValue(), "the Opus encoder refused 0 kbps CBR");
        EXPECT_EQ(e.status(), OPUS_BAD_ARG);
    }
    OpusEncoder encoder(48000, 2, 480, 96000);
    // 480 samples on two channels are 960 floats. A buffer of any other length is no frame, as the
    // 959 below shows, and gives nullopt without throwing.
    EXPECT_EQ(encoder.encode(std::vector<float>(960)).has_value(), true);
    EXPECT_EQ(encoder.encode(std::vector<float>(959)), std::nullopt);
    EXPECT_GE(encoder.maxPacket(), 1500);
}

TEST(SystemAudioPipeline, LogsFrameLengthAndBitRate) {
    const std::pair<int, const char*> cases[] = {
        {960, "info [audio] capturing system audio, Opus 20 ms frames at 96 kbps"},
        {240, "info [audio] capturing system audio, Opus 5 ms frames at 96 kbps"},
    };
    for (const auto& [frameSamples, line] : cases) {
        AudioPipelineFixture f;
        // The log capture has to exist before start, which writes the line looked for.
        Log::Capture log;
        auto pipeline = f.make(frameSamples);
        ASSERT_TRUE(pipeline->start(1).ok());
        pipeline->stop();
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST(SystemAudioPipeline, StopIsImmediateAndIdempotent) {
    AudioPipelineFixture f;
    auto pipeline = f.make(480);
    pipeline->stop();  // before any start
    ASSERT_TRUE(pipeline->start(1).ok());
    f.clock.advance(30ms);
    pipeline->stop();
    const auto packets = f.count();
    EXPECT_EQ(packets, 3u);
    EXPECT_EQ(f.capture->running(), 0);
    // An empty scheduler shows that the simulated capture left no timer behind, so later clock
    // movement cannot bring sound.
    EXPECT_EQ(f.scheduler.pending(), 0u);
    EXPECT_FALSE(f.capture->deliver(interleaved(480)));
    pipeline->stop();
    f.clock.advance(100ms);
    EXPECT_EQ(f.count(), packets);
    // It starts again afterwards.
    ASSERT_TRUE(pipeline->start(1).ok());
    // 10 ms are exactly one frame of 480, hence packets + 1 after the destruction.
    f.clock.advance(10ms);
    pipeline.reset();  // destruction stops too
    EXPECT_EQ(f.count(), packets + 1);
    EXPECT_EQ(f.capture->running(), 0);
}

TEST(SystemAudioPipeline, CaptureEndingOnItsOwnIsLoggedOnce) {
    AudioPipelineFixture f;
    Log::Capture log;
    auto pipeline = f.make(480);
    ASSERT_TRUE(pipeline->start(1).ok());
    ASSERT_TRUE(f.capture->end("the sound server went away"));
    // 50 ms would have given five packets had the capture still been running. The stop that
    // follows must not log the end a second time.
    f.clock.advance(50ms);
    pipeline->stop();
    EXPECT_TRUE(log.contains("ERROR [audio] capture stopped: the sound server went away"));
    EXPECT_EQ(log.count("capture stopped"), 1u);
    EXPECT_EQ(f.count(), 0u);
}

TEST(SystemAudioPipeline, APacketHandlerMayStopThePipeline) {
    AudioPipelineFixture f;
    SystemAudioPipeline* raw = nullptr;
    int calls = 0;
    // The handler needs the pipeline before make has returned it, so it goes through raw, which is
    // set before start and therefore before any packet. A stop that waited for the delivery in
    // progress would hang here, since it is called from inside that delivery.
    auto pipeline = f.make(240, 96000, [&](const common::Bytes&) {
        ++calls;
        raw->stop();
    });
    raw = pipeline.get();
    ASSERT_TRUE(pipeline->start(1).ok());
    // The second frame is already in hand when the first packet's handler stops the pipeline, and
    // it must still not be reported.
    f.clock.advance(10ms);  // two frames in one delivery
    pipeline->stop();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tolvane
