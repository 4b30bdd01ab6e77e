// The host's picture as the GameStream clients people use read and decode
// it, where the encoder's own copy pictures come: the real encoder, the
// packetiser with parity, packets lost, the test client's depacketiser and
// its decoder, which reads each frame as the clients do (parameter sets
// from keyframes only, a picture parameter set in front of any other frame
// removed; testing/ClientFrameReader). Every frame the client hands its
// decoder decodes, to a picture within the encoder's quality of the one
// captured.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostCore/Media/CaptureVideoPipeline.h"
#include "HostCore/Media/VideoEncoder.h"
#include "HostCore/Media/VideoPacketizer.h"
#include "HostCore/Media/testing/ClientFrameReader.h"
#include "HostCore/Media/testing/DesktopClip.h"
#include "HostCore/Media/testing/FrameKind.h"
#include "HostCore/Media/testing/PictureChecks.h"
#include "HostCore/Media/testing/VideoDecoder.h"
#include "HostCore/Media/testing/VideoDepacketizer.h"
#include "Platform/sim/SimScreenCapture.h"
#include "common/Log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrameReader;
using testing::UnitRole;

// What happens on the screen: a pointer moving over a still desktop, a line
// of text typed a letter a frame, a small clock ticking in a corner of a
// still desktop, and a still desktop sent again (the pipeline's repeats).
enum class Content { pointer, typing, clock, still };

const char* nameOf(Content c) {
    return c == Content::pointer ? "pointer" : c == Content::typing ? "typing" : c == Content::clock ? "clock" : "still";
}

class Screen {
public:
    Screen(Content content, const platform::CapturedImage& desktop) : content_(content), desktop_(desktop) {}

    // Picture `i`.
    platform::CapturedImage picture(int i) const {
        platform::CapturedImage image = desktop_;
        switch (content_) {
            case Content::pointer: testing::drawPointer(image, 40 + i * 23, 30 + i * 11); break;
            case Content::typing:
                for (int letter = 0; letter <= i; ++letter) drawGlyph(image, image.width / 4 + letter * 9, image.height / 2, letter);
                break;
            case Content::clock: {
                const int seconds = i / 4;  // a second every fourth picture
                const int digits[6] = {1, 2, 3, seconds / 60 % 10, seconds / 10 % 6, seconds % 10};
                for (int d = 0; d < 6; ++d) drawGlyph(image, image.width - 100 + d * 14, 8, digits[d]);
                break;
            }
            case Content::still: break;
        }
        return image;
    }

private:
    // An 8x14 glyph of its own for `code`, dark on a light cell.
    static void drawGlyph(platform::CapturedImage& image, int x0, int y0, int code) {
        auto& luma = image.planes[0];
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool ink = (testing::clipHash(std::uint32_t(code * 977 + (y / 2) * 7 + x / 2)) & 3) == 0;
                luma.bytes[std::size_t(y0 + y) * std::size_t(luma.stride) + std::size_t(x0 + x)] = ink ? 30 : 220;
            }
    }

    Content content_;
    const platform::CapturedImage& desktop_;
};

// The client's end: frames put together from the packets that arrive, a
// frame lost beyond repair noticed by the gap in the frame numbers, after
// which the client drops frames until a keyframe and asks the host for one
// (its IDR request).
class Client {
public:
    Client(int packetSize, VideoCodec codec) : depacketizer_(packetSize), decoder_(codec) {}

    // Hands the frames the packets complete to the decoder; `onPicture`
    // gets each decoded picture with its frame number.
    void receive(const VideoPackets& packets, const std::vector<bool>& lost,
                 const std::function<void(std::uint32_t, const testing::DecodedPicture&)>& onPicture) {
        for (std::size_t k = 0; k < packets.size(); ++k)
            if (!lost[k]) depacketizer_.receive(packets[k]);
        for (auto& frame : depacketizer_.takeFrames()) {
            if (last_ && frame.frameIndex != *last_ + 1) {
                waiting_ = true;
                asked_ = true;
            }
            last_ = frame.frameIndex;
            if (waiting_ && !frame.isKeyframe) {
                ++dropped_;
                continue;
            }
            waiting_ = false;
            const int pictures = decoder_.decode(
                frame.data, [&](const testing::DecodedPicture& p) { onPicture(frame.frameIndex, p); });
            EXPECT_EQ(pictures, 1) << "frame " << frame.frameIndex;
            ++decoded_;
        }
    }
    // The IDR request, taken.
    bool takeRequest() { return std::exchange(asked_, false); }

    const testing::VideoDecoder& decoder() const { return decoder_; }
    int decoded() const { return decoded_; }
    int dropped() const { return dropped_; }

private:
    testing::VideoDepacketizer depacketizer_;
    testing::VideoDecoder decoder_;
    std::optional<std::uint32_t> last_;
    bool waiting_ = false;
    bool asked_ = false;
    int decoded_ = 0, dropped_ = 0;
};

// Packets lost from each block, as many as its parity repairs but at most
// one in eight; all of them for a frame `whole`.
std::vector<bool> losses(const VideoPackets& packets, std::size_t frameBytes, int packetSize, bool whole,
                         std::mt19937& rng) {
    std::vector<bool> lost(packets.size(), whole);
    if (whole) return lost;
    const std::size_t shard = std::size_t(packetSize) - 16;
    const std::size_t shards = (8 + frameBytes + shard - 1) / shard;
    const int lastBlock = int(std::min<std::size_t>((shards - 1) / 213, 3));
    std::size_t at = 0;
    for (int b = 0; b <= lastBlock; ++b) {
        const int f = b < lastBlock ? 213 : int(shards) - 213 * lastBlock;
        const int p = VideoPacketizer::parityCount(f, 2, 20);
        const int budget = std::min(p, std::max(1, (f + p) / 8));
        for (int k = 0; k < budget; ++k) lost[at + rng() % std::size_t(f + p)] = true;
        at += std::size_t(f + p);
    }
    return lost;
}

struct StreamRun {
    std::string kinds;  // the encoder's frames: 'k', 'c' (copy picture), 'x'
    double keyframePsnr = 99;  // the coarsest keyframe's, decoded
    double worstPsnr = 99;     // of every picture decoded
    // Copy pictures that do not show their source exactly where it differs
    // from the picture before (they carry those macroblocks uncoded). How
    // closely x264's and x265's own pictures show a change is the rate
    // control's to decide: right after a keyframe at these rates the next
    // picture may get so few bits that a typed letter shows a picture
    // later; the quality floor holds them.
    int notShown = 0;
    int decoded = 0, dropped = 0, errors = 0, removed = 0, keyframesRead = 0;
    int rebuiltAt = -1;  // the picture a rebuilt encoder took first
};

// What happens to a stream: `frames` pictures, a keyframe asked for at
// `askAt` (the client's IDR request), the frame at `lostAt` lost whole (the
// client asks for a keyframe when it notices), packets lost within what
// parity repairs in every other frame, and the preset steps.
struct Script {
    int frames = 18;
    int askAt = 6;
    int lostAt = 11;
    // Preset steps: at which picture, to which preset.
    std::vector<std::pair<int, EncoderPreset>> steps;
    // The first step builds a new encoder aside: the pictures after it come
    // 0.1 s apart until it takes over, so that it does before the loss.
    bool rebuilds = false;
};

// The picture parameter sets a keyframe of the host's stream carries: x264's
// and the copy pictures'; x265's.
std::set<std::uint32_t> keyframeSets(VideoCodec codec) {
    return codec == VideoCodec::h264 ? std::set<std::uint32_t>{0, 1} : std::set<std::uint32_t>{0};
}

// `content` through the encoder at `preset` as `script` says, checking each
// frame's start as it leaves the encoder and each picture the client
// decodes.
StreamRun stream(VideoCodec codec, EncoderPreset preset, Content content, const platform::CapturedImage& desktop,
                 const Script& script) {
    constexpr int packetSize = 1392;
    const int width = desktop.width, height = desktop.height;
    const Screen screen(content, desktop);
    common::BufferPool buffers;
    auto encoder =
        softwareVideoEncoders()({width, height, 60, 20000 * height / 1080, codec, 2, preset}, buffers).value();
    VideoPacketizer packetizer(packetSize, 2, 20, std::nullopt, buffers, common::systemClock(), nullptr);
    Client client(packetSize, codec);
    std::mt19937 rng(std::uint32_t(width + int(preset) * 7 + int(content) * 131));
    ClientFrameReader reader(codec);  // what each frame brings, read as the client reads it
    platform::CapturedImage previous, image;
    std::vector<platform::PictureRect> changes;  // the picture's, against the one before
    StreamRun run;
    bool requested = false;
    for (int i = 0; i < script.frames; ++i) {
        previous = std::move(image);
        image = screen.picture(i);
        changes = i > 0 ? testing::changedBlocks(previous, image) : std::vector<platform::PictureRect>{};
        ChangedArea changed = std::nullopt;
        if (i > 0) changed = changes;
        for (const auto& [at, to] : script.steps)
            if (i == at) EXPECT_EQ(encoder->setPreset(to), 0);
        if (script.rebuilds && i > script.steps.front().first && run.rebuiltAt < 0) std::this_thread::sleep_for(100ms);
        const bool forced = i == 0 || i == script.askAt || std::exchange(requested, false);
        const auto out = encoder->encode(image, 1.0 + i / 60.0, forced, changed);
        EXPECT_EQ(out.status, 0) << i;
        if (!out.frame) {
            ADD_FAILURE() << "no frame for picture " << i;
            continue;
        }
        if (out.rebuilt) run.rebuiltAt = i;
        EXPECT_EQ(out.frame->isKeyframe, forced || out.rebuilt) << i;
        run.kinds += codec == VideoCodec::h264 ? testing::frameKind(*out.frame) : (out.frame->isKeyframe ? 'k' : 'x');
        // A keyframe begins with every parameter set the pictures after it
        // refer to (H.264: the sequence parameter set, x264's picture
        // parameter set and the copy pictures'; HEVC: the video, sequence
        // and picture parameter sets); any other frame begins with its slice.
        const auto units = AnnexB::units(out.frame->data);
        EXPECT_FALSE(units.empty());
        if (units.empty()) continue;
        const auto read = reader.read(out.frame->data);
        EXPECT_EQ(read.keyframe, out.frame->isKeyframe) << i;
        if (out.frame->isKeyframe)
            EXPECT_EQ(reader.kept(), keyframeSets(codec)) << i;
        else
            EXPECT_EQ(testing::roleOf(units[0][0], codec), UnitRole::slice) << i;
        EXPECT_EQ(read.unkeptReferences, 0) << i;

        EncodedFrame frame{out.frame->data, out.frame->isKeyframe, 0, 1.0 + i / 60.0};
        ++packetizer.frameIndex;
        const VideoPackets& packets = packetizer.packetize(frame);
        EXPECT_FALSE(packets.empty());
        const auto lost = losses(packets, frame.data.size(), packetSize, i == script.lostAt, rng);
        client.receive(packets, lost, [&](std::uint32_t index, const testing::DecodedPicture& p) {
            EXPECT_EQ(index, std::uint32_t(i) + 1);  // decoded as it came
            const double psnr = testing::lumaPsnr(p, image, 2);
            if (out.frame->isKeyframe) run.keyframePsnr = std::min(run.keyframePsnr, psnr);
            run.worstPsnr = std::min(run.worstPsnr, psnr);
            if (run.kinds.back() == 'c' && !changes.empty() && testing::lumaPsnr(p, image, changes) < 99)
                ++run.notShown;
        });
        requested = client.takeRequest();
    }
    run.decoded = client.decoded();
    run.dropped = client.dropped();
    run.errors = client.decoder().errors();
    run.removed = client.decoder().removedParameterSets();
    run.keyframesRead = client.decoder().keyframes();
    return run;
}

// What every stream of the script shows the client: each frame handed to
// the decoder decodes (all but the frame lost and the one after it, which
// showed the loss), none brings a parameter set to remove, the keyframes
// come where asked, no picture is coarser than the keyframes the rate
// allows, and each copy picture shows what changed in it to the sample.
void expectDecodedThroughout(const StreamRun& run, const Script& script, int keyframes) {
    EXPECT_EQ(run.errors, 0) << run.kinds;
    EXPECT_EQ(run.removed, 0) << run.kinds;
    EXPECT_EQ(run.decoded, script.frames - 2) << run.kinds;
    EXPECT_EQ(run.dropped, 1) << run.kinds;
    EXPECT_EQ(run.keyframesRead, keyframes) << run.kinds;
    ASSERT_EQ(run.kinds.size(), std::size_t(script.frames));
    EXPECT_EQ(run.kinds[std::size_t(script.askAt)], 'k');
    EXPECT_EQ(run.kinds[std::size_t(script.lostAt) + 2], 'k') << run.kinds;
    EXPECT_GT(run.keyframePsnr, 20) << run.kinds;
    EXPECT_GE(run.worstPsnr, run.keyframePsnr - 1) << run.kinds;
    EXPECT_EQ(run.notShown, 0) << run.kinds;
}

const Content contents[] = {Content::pointer, Content::typing, Content::clock, Content::still};

struct Shape {
    int width, height;
    EncoderPreset preset;
};

class ClientDecoding : public ::testing::TestWithParam<Shape> {};

// Every content at a preset the policy steps through (CAVLC: ultrafast and
// ultrafast+hex; CABAC: superfast and veryfast), at 720p and 1080p: the
// client decodes every frame it hands its decoder, to the captured picture
// within the encoder's quality, across the keyframe it asked for and after
// the frame it lost; copy pictures come where a little changes, and the
// still screen's repeats go as copy pictures of nothing.
TEST_P(ClientDecoding, EveryFrameOfX264AndTheCopyPicturesDecodes) {
    const Shape shape = GetParam();
    const auto desktop = testing::DesktopClip(shape.width, shape.height).frame(3);
    const Script script;
    for (const Content content : contents) {
        SCOPED_TRACE(nameOf(content));
        const StreamRun run = stream(VideoCodec::h264, shape.preset, content, *desktop, script);
        expectDecodedThroughout(run, script, 3);
        EXPECT_GT(std::count(run.kinds.begin(), run.kinds.end(), 'c'), 3) << run.kinds;
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, ClientDecoding,
                         ::testing::Values(Shape{1280, 720, EncoderPreset::ultrafast},
                                           Shape{1280, 720, EncoderPreset::ultrafastHex},
                                           Shape{1280, 720, EncoderPreset::superfast},
                                           Shape{1280, 720, EncoderPreset::veryfast},
                                           Shape{1920, 1080, EncoderPreset::ultrafast},
                                           Shape{1920, 1080, EncoderPreset::ultrafastHex},
                                           Shape{1920, 1080, EncoderPreset::superfast},
                                           Shape{1920, 1080, EncoderPreset::veryfast}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             std::string name = std::to_string(info.param.height) + "p_" +
                                                presetName(info.param.preset);
                             std::replace(name.begin(), name.end(), '+', '_');
                             return name;
                         });

// The preset policy's steps, in the middle of a stream with copy pictures:
// made in place (ultrafast+hex to ultrafast and back, superfast to veryfast
// and back) the stream goes on without a keyframe; an encoder built anew
// for another preset (ultrafast, opened without sub-pixel refinement, to
// ultrafast+hex; ultrafast+hex to superfast; veryfast to ultrafast) starts
// with a keyframe that carries every parameter set, the copy pictures' too;
// the client decodes every frame throughout.
TEST(ClientDecodingSteps, APresetStepInPlaceSendsNoKeyframeAndARebuiltEncoderStartsWithEverySet) {
    const auto desktop = testing::DesktopClip(1280, 720).frame(3);
    using P = EncoderPreset;
    struct Case {
        P from;
        std::vector<P> to;  // one step every six pictures from the eighth
        bool inPlace;
    };
    const Case cases[] = {
        {P::ultrafastHex, {P::ultrafast, P::ultrafastHex, P::ultrafast}, true},
        {P::superfast, {P::veryfast, P::superfast}, true},
        {P::ultrafast, {P::ultrafastHex}, false},
        {P::ultrafastHex, {P::superfast}, false},
        {P::veryfast, {P::ultrafast}, false},
    };
    for (const Case& c : cases) {
        std::string name = presetName(c.from);
        Script script;
        script.frames = 40;
        script.askAt = 3;
        script.lostAt = 30;
        for (std::size_t k = 0; k < c.to.size(); ++k) {
            script.steps.emplace_back(8 + 6 * int(k), c.to[k]);
            name += std::string(" to ") + presetName(c.to[k]);
        }
        script.rebuilds = !c.inPlace;
        SCOPED_TRACE(name);
        Log::Capture log;
        const StreamRun run = stream(VideoCodec::h264, c.from, Content::pointer, *desktop, script);
        // The rebuilt encoder takes over before the loss.
        expectDecodedThroughout(run, script, c.inPlace ? 3 : 4);
        if (c.inPlace) {
            EXPECT_EQ(run.rebuiltAt, -1) << run.kinds;
            EXPECT_EQ(log.count("did not take preset"), 0u);
        } else {
            EXPECT_GT(run.rebuiltAt, script.steps.front().first) << run.kinds;
            EXPECT_LT(run.rebuiltAt, script.lostAt) << run.kinds;
        }
        EXPECT_GT(std::count(run.kinds.begin(), run.kinds.end(), 'c'), 10) << run.kinds;
    }
}

// x265's stream by the same rule: every keyframe begins with its video,
// sequence and picture parameter sets, no other frame carries one, and the
// client decodes every frame across the keyframe it asked for, the frame it
// lost and the encoder built anew for another preset.
TEST(ClientDecodingSteps, EveryFrameOfX265Decodes) {
    const auto desktop = testing::DesktopClip(1280, 720).frame(3);
    for (const Content content : {Content::pointer, Content::typing}) {
        SCOPED_TRACE(nameOf(content));
        Script script;
        script.frames = 30;
        script.lostAt = 22;
        script.steps = {{8, EncoderPreset::superfast}};
        script.rebuilds = true;
        const StreamRun run = stream(VideoCodec::hevc, EncoderPreset::ultrafast, content, *desktop, script);
        expectDecodedThroughout(run, script, 4);
        EXPECT_GT(run.rebuiltAt, script.steps.front().first) << run.kinds;
    }
}

// The sim capture's frames with its pictures replaced by the screen's (a
// pointer moving over a still desktop), each saying where it changed, as
// a desktop's capture says it.
class ScreenOverSim final : public platform::ScreenCapture {
public:
    ScreenOverSim(std::shared_ptr<platform::ScreenCapture> inner, const platform::CapturedImage& desktop)
        : inner_(std::move(inner)), screen_(Content::pointer, desktop) {}

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override { return inner_->shareableDisplays(); }
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const platform::CaptureSettings& settings,
                                       FrameHandler onFrame, StopHandler onStop) override {
        return inner_->makeStream(
            display, settings,
            [this, onFrame](platform::CaptureFrameStatus status, std::shared_ptr<const platform::CapturedImage> image) {
                if (status == platform::CaptureFrameStatus::complete && image) {
                    auto picture = std::make_shared<platform::CapturedImage>(screen_.picture(n_ % 40));
                    if (n_ > 0) picture->changed = testing::changedBlocks(last_, *picture);
                    last_ = *picture;
                    ++n_;
                    image = std::move(picture);
                }
                onFrame(status, std::move(image));
            },
            std::move(onStop));
    }

private:
    std::shared_ptr<platform::ScreenCapture> inner_;
    Screen screen_;
    int n_ = 0;  // on the capture's sequence
    platform::CapturedImage last_;
};

// The software encoder with faults a test sets: a hook run inside each
// encode once the picture is written (so a keyframe asked for there comes
// while the encoder writes the picture), and the encoder stopping working
// at a given encode, as an encoder the pipeline must replace.
struct Faults {
    std::mutex mutex;
    std::function<void(char kind)> whileWriting;  // the kind of picture written
    int failAt = -1;                               // encodes counted over every encoder made
    int encodes = 0;
    int made = 0;
};

class FaultyEncoder final : public VideoEncoder {
public:
    FaultyEncoder(std::unique_ptr<VideoEncoder> inner, std::shared_ptr<Faults> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    using VideoEncoder::encode;
    Output encode(const platform::CapturedImage& image, double t, bool forced, const ChangedArea& changed) override {
        std::function<void(char)> hook;
        {
            std::lock_guard guard(faults_->mutex);
            if (faults_->encodes++ == faults_->failAt) return {invalidSession, std::nullopt};
            hook = faults_->whileWriting;
        }
        Output out = inner_->encode(image, t, forced, changed);
        if (hook && out.frame) hook(testing::frameKind(*out.frame));
        return out;
    }
    std::int32_t setBitrate(int kbps) override { return inner_->setBitrate(kbps); }
    std::int32_t setExpectedFrameRate(int fps) override { return inner_->setExpectedFrameRate(fps); }
    std::int32_t setDataRateLimit(std::optional<int> bytes, double seconds) override {
        return inner_->setDataRateLimit(bytes, seconds);
    }
    void invalidate() override { inner_->invalidate(); }

private:
    std::unique_ptr<VideoEncoder> inner_;
    std::shared_ptr<Faults> faults_;
};

// The capture pipeline with copy pictures coming, and the faults a client
// must get over: a keyframe asked for while a copy picture is being written
// comes as the next frame; an encoder that stops working mid-session is
// replaced, and the replacement's first frame is a keyframe with every
// parameter set. The client decodes every frame, none refers to a parameter
// set it has not kept, none brings one to remove.
TEST(ClientDecodingFaults, AKeyframeAskedWhileACopyPictureIsWrittenAndAnEncoderRestartDecodeInTheClient) {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    auto sim = std::make_shared<platform::SimScreenCapture>(scheduler, nullptr, 60);
    sim->addDisplay(5);
    const auto desktop = testing::DesktopClip(640, 368).frame(3);
    auto faults = std::make_shared<Faults>();
    CaptureVideoPipeline::Options options;
    options.capture = std::make_shared<ScreenOverSim>(sim, *desktop);
    options.frameBuffers = std::make_shared<common::BufferPool>();
    options.clock = &clock;
    options.scheduler = &scheduler;
    options.presets.reset();
    options.rates.reset();
    options.encoders = [faults](const VideoEncoder::Settings& settings,
                                common::BufferPool& buffers) -> common::StatusOr<std::unique_ptr<VideoEncoder>> {
        auto made = softwareVideoEncoders()(settings, buffers);
        if (!made.ok()) return made.status();
        std::lock_guard guard(faults->mutex);
        ++faults->made;
        return std::unique_ptr<VideoEncoder>(std::make_unique<FaultyEncoder>(std::move(*made), faults));
    };
    std::mutex mutex;
    std::string kinds;
    testing::VideoDecoder decoder(VideoCodec::h264);
    ClientFrameReader reader(VideoCodec::h264);
    int pictures = 0, wrongStarts = 0;
    CaptureVideoPipeline pipeline({5, 640, 368, 60, 20000, VideoCodec::h264, 0}, std::move(options),
                                  {.frame = [&](EncodedFrame f) {
                                      std::lock_guard guard(mutex);
                                      const auto read = reader.read(f.data);
                                      if (read.keyframe != f.isKeyframe ||
                                          (f.isKeyframe && reader.kept() != std::set<std::uint32_t>{0, 1}))
                                          ++wrongStarts;
                                      kinds += f.isKeyframe ? 'k' : testing::frameKind({f.data, false});
                                      pictures += decoder.decode(f.data);
                                  }});
    const auto run = [&](int ms) {
        for (int i = 0; i < ms; ++i) {
            clock.advance(1ms);
            sim->drain();
            pipeline.drain();
        }
    };
    const auto taken = [&] {
        std::lock_guard guard(mutex);
        return kinds;
    };
    ASSERT_TRUE(pipeline.start().ok());
    run(300);
    const std::string first = taken();
    ASSERT_GT(std::count(first.begin(), first.end(), 'c'), 3) << first;

    // A keyframe asked for while a copy picture is written.
    std::atomic<bool> asked{false};
    {
        std::lock_guard guard(faults->mutex);
        faults->whileWriting = [&](char kind) {
            if (kind == 'c' && !asked.exchange(true)) pipeline.requestKeyframe();
        };
    }
    const std::size_t before = taken().size();
    run(200);
    {
        std::lock_guard guard(faults->mutex);
        faults->whileWriting = nullptr;
    }
    ASSERT_TRUE(asked);
    const std::string afterAsk = taken().substr(before);
    const auto copyAt = afterAsk.find('c');
    ASSERT_NE(copyAt, std::string::npos) << afterAsk;
    ASSERT_LT(copyAt + 1, afterAsk.size());
    EXPECT_EQ(afterAsk[copyAt + 1], 'k') << afterAsk;
    EXPECT_GT(std::count(afterAsk.begin() + std::ptrdiff_t(copyAt) + 2, afterAsk.end(), 'c'), 3) << afterAsk;

    // The encoder stops working mid-session.
    const std::size_t beforeFailure = taken().size();
    {
        std::lock_guard guard(faults->mutex);
        faults->failAt = faults->encodes + 3;
    }
    run(300);
    {
        std::lock_guard guard(faults->mutex);
        EXPECT_EQ(faults->made, 2);
    }
    const std::string afterFailure = taken().substr(beforeFailure);
    const auto restarted = afterFailure.find('k');
    ASSERT_NE(restarted, std::string::npos) << afterFailure;
    EXPECT_EQ(std::count(afterFailure.begin(), afterFailure.end(), 'k'), 1) << afterFailure;
    EXPECT_GT(std::count(afterFailure.begin() + std::ptrdiff_t(restarted), afterFailure.end(), 'c'), 3) << afterFailure;
    pipeline.stop();

    std::lock_guard guard(mutex);
    EXPECT_EQ(wrongStarts, 0) << kinds;
    EXPECT_EQ(decoder.errors(), 0) << kinds;
    EXPECT_EQ(decoder.removedParameterSets(), 0);
    EXPECT_EQ(pictures, int(kinds.size()));
}

}  // namespace
}  // namespace tolvane
