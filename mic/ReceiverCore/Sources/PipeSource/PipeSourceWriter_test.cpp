/*
 * Checks the sink and the device locator against a simulated sound server that records what was
 * done to each output unit and can be told to refuse a chosen step. The tests follow a sink's
 * life: set-up, failures during set-up, start and stop, and rendering from the ring into buffers
 * of various layouts. Rendering is judged by the returned flags and samples, the frames left in
 * the ring and the rendered-frame counter. The last test covers the lookup by UID.
 */
#include "PipeSource/PipeSourceWriter.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "PipeSource/SoundSourceLocator.h"
#include "Platform/sim/SimSoundServer.h"

namespace vxl {
namespace {

using tolvane::platform::SimSoundServer;
using Step = SimSoundServer::UnitStep;

const common::Status refused = common::Status::failed("the device refused");

// Each test or table row makes its own, so ring contents, counters and injected failures do not
// carry over. The device is added to hal, so hal must stay declared before it.
struct PipeSourceWriterFixture {
    std::shared_ptr<SimSoundServer> hal = std::make_shared<SimSoundServer>();
    std::shared_ptr<SPSCRing> ring = std::make_shared<SPSCRing>(12000, 2);
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::shared_ptr<AtomicU64> expectAudio = std::make_shared<AtomicU64>(0);
    AudioDeviceID device = hal->addDevice(std::string(microphoneSourceName));

    std::unique_ptr<PipeSourceWriter> make() { return std::make_unique<PipeSourceWriter>(hal, device, ring, counters, expectAudio); }
    // Writes samples 1, 2, 3 and so on, so frame 0 is the pair 1 and 2, and a lost, repeated or
    // swapped sample shows up as a wrong number.
    void fillRing(int frames) {
        std::vector<float> v(std::size_t(2 * frames));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i + 1);
        ASSERT_EQ(ring->push(v.data(), frames), frames);
    }
};

TEST(PipeSourceWriter, SetsUpAnOutputUnitForTheDeviceInTheFixedFormat) {
    PipeSourceWriterFixture f;
    auto sink = f.make();
    const auto units = f.hal->units();
    ASSERT_EQ(units.size(), 1u);
    const auto& u = units[0];
    using Scope = SoundServer::Scope;
    // Bus 0 is the playing side and bus 1 the recording side; the sink only plays, so recording is
    // switched off.
    EXPECT_EQ(u.enableIO.at({Scope::output, 0}), true);
    EXPECT_EQ(u.enableIO.at({Scope::input, 1}), false);
    EXPECT_EQ(u.device, f.device);
    ASSERT_TRUE(u.format);
    // The input scope of bus 0 is the side the render callback feeds, so the format set there
    // describes what the callback delivers.
    EXPECT_EQ(u.formatScope, std::make_pair(Scope::input, 0u));
    EXPECT_EQ(u.format->sampleRate, 48000.0);
    EXPECT_EQ(u.format->formatID, 0x6C70636Du);  // 'lpcm'
    EXPECT_EQ(u.format->formatFlags, 9u);        // float, packed, interleaved
    // Two channels of 4-byte floats make 8 bytes a frame, and a packet holds one frame.
    EXPECT_EQ(u.format->bytesPerPacket, 8u);
    EXPECT_EQ(u.format->framesPerPacket, 1u);
    EXPECT_EQ(u.format->bytesPerFrame, 8u);
    EXPECT_EQ(u.format->channelsPerFrame, 2u);
    EXPECT_EQ(u.format->bitsPerChannel, 32u);
    EXPECT_EQ(u.maximumFrames, 4096u);
    EXPECT_TRUE(u.hasCallback);
    EXPECT_TRUE(u.initialized);
    EXPECT_FALSE(u.running);
    EXPECT_EQ(sink->deviceID(), f.device);
}

// Refuses one set-up step at a time. The constructor must name that step, pass on the status and
// leave no unit undisposed.
TEST(PipeSourceWriter, EachFailingStepNamesItselfAndDisposesOfTheUnit) {
    struct Case {
        Step step;
        const char* text;
    };
    const Case cases[] = {
        {Step::create, "make the output unit failed: the device refused"},
        {Step::enableIO, "enable output failed: the device refused"},
        {Step::currentDevice, "bind virtual device failed: the device refused"},
        {Step::streamFormat, "set the stream format failed: the device refused"},
        {Step::maximumFrames, "set the frame limit failed: the device refused"},
        {Step::renderCallback, "set the render callback failed: the device refused"},
        {Step::initialize, "initialize the output unit failed: the device refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PipeSourceWriterFixture f;
        // Set before make(), because all of these steps run inside the constructor.
        f.hal->failUnitStep(c.step, refused);
        try {
            f.make();
            ADD_FAILURE() << "no error";
        } catch (const PipeSourceWriterError& e) {
            EXPECT_EQ(e.kind(), PipeSourceWriterError::Kind::refused);
            EXPECT_EQ(e.description(), c.text);
            EXPECT_EQ(e.status(), refused);
        }
        // A loop rather than an index, so the check does not depend on a unit having been created.
        for (const auto& u : f.hal->units()) EXPECT_TRUE(u.disposed);
    }
}

// Differs from a refused create step: the kind is noOutputUnit and the text is fixed, with no
// status behind it.
TEST(PipeSourceWriter, WithoutOutputUnitsTheComponentIsMissing) {
    PipeSourceWriterFixture f;
    f.hal->setOutputUnitAvailable(false);
    try {
        f.make();
        ADD_FAILURE() << "no error";
    } catch (const PipeSourceWriterError& e) {
        EXPECT_EQ(e.kind(), PipeSourceWriterError::Kind::noOutputUnit);
        EXPECT_EQ(e.description(), "the sound server offers no output unit");
    }
}

TEST(PipeSourceWriter, StartsOnceStopsWhenStartedAndDisposesWhenReleased) {
    PipeSourceWriterFixture f;
    auto sink = f.make();
    sink->stop();  // never started: nothing
    EXPECT_EQ(f.hal->units()[0].stops, 0);
    sink->start();
    // A second start() on a running sink does not reach the unit, so the count below stays at 1.
    sink->start();
    EXPECT_EQ(f.hal->units()[0].starts, 1);
    EXPECT_TRUE(f.hal->units()[0].running);
    sink->stop();
    sink->stop();
    EXPECT_EQ(f.hal->units()[0].stops, 1);
    // Starting after a stop is allowed; the sink is then released while running, so the destructor
    // itself has to stop the unit.
    sink->start();
    sink.reset();
    // The simulated server keeps its record of the unit after the sink is gone, which is what
    // makes these checks possible.
    const auto u = f.hal->units()[0];
    EXPECT_FALSE(u.running);
    EXPECT_FALSE(u.initialized);
    EXPECT_TRUE(u.disposed);

    PipeSourceWriterFixture g;
    // Construction still succeeds here, because only the start step is refused.
    g.hal->failUnitStep(Step::start, common::Status::fromErrno("couldn't open the FIFO", ENXIO));
    auto failing = g.make();
    try {
        failing->start();
        ADD_FAILURE() << "no error";
    } catch (const PipeSourceWriterError& e) {
        // ENXIO arrives as notFound, and the system's text for it ends the description.
        EXPECT_EQ(e.status().code(), common::StatusCode::notFound);
        EXPECT_EQ(e.description(), "start the output unit failed: couldn't open the FIFO: No such device or address");
    }
}

TEST(PipeSourceWriter, RendersInterleavedStereoAndMarksEveryOtherLayoutSilent) {
    struct Case {
        const char* name;
        // Number of buffers, channels in each, bytes in each, and whether the buffer list is left
        // out altogether.
        SimSoundServer::Layout layout;
        int filledFrames;  // from the ring; -1: marked silence
    };
    // A frame takes 8 bytes, so 4096 bytes hold the 512 frames asked for, while 2048 bytes hold
    // only 256 and the buffer's size wins over the request. The last two rows are not one buffer
    // of interleaved stereo, so they get zeros and the silence flag.
    const Case cases[] = {
        {"512 frames into 4096 bytes", {1, 2, 4096, false}, 512},
        {"512 frames into 2048 bytes", {1, 2, 2048, false}, 256},
        {"two buffers", {2, 1, 2048, false}, -1},
        {"one channel", {1, 1, 2048, false}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeSourceWriterFixture f;
        f.fillRing(1000);
        auto sink = f.make();
        sink->start();
        const auto r = f.hal->renderOnce(512, c.layout);
        ASSERT_TRUE(r);
        if (c.filledFrames < 0) {
            EXPECT_EQ(r->flags, SoundServer::renderOutputIsSilence);
            for (const auto& b : r->buffers) EXPECT_EQ(b, std::vector<float>(b.size(), 0.0f));
            // A layout that cannot be filled takes nothing from the ring and adds nothing to the
            // counter, so no sound is lost to it.
            EXPECT_EQ(f.ring->occupancyFrames(), 1000);
            EXPECT_EQ(f.counters->framesRendered.value(), 0u);
        } else {
            EXPECT_EQ(r->flags, 0u);
            const auto& b = r->buffers[0];
            ASSERT_EQ(b.size(), std::size_t(2 * c.filledFrames));
            for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], float(i + 1)) << i;
            // Only what fitted is taken: 1000 frames become 488 in the first row and 744 in the
            // second.
            EXPECT_EQ(f.ring->occupancyFrames(), 1000 - c.filledFrames);
            EXPECT_EQ(f.counters->framesRendered.value(), std::uint64_t(c.filledFrames));
        }
    }
}

// Silence marked as such only while nobody sends: an empty ring while
// sound is expected is an underrun, not a rest.
TEST(PipeSourceWriter, AnEmptyRingWhileNoSoundIsExpectedIsMarkedSilence) {
    struct Case {
        const char* name;
        int ringFrames;
        bool expected;
        std::uint32_t flags;
    };
    // The flag needs both conditions, an empty ring and no sound expected. In the last row 100
    // frames are fewer than the 512 asked for, but finding some is enough to keep the flag clear.
    const Case cases[] = {
        {"empty ring, nobody sending", 0, false, SoundServer::renderOutputIsSilence},
        {"empty ring, sound expected", 0, true, 0},
        {"sound in the ring", 100, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeSourceWriterFixture f;
        if (c.ringFrames) f.fillRing(c.ringFrames);
        f.expectAudio->setValue(c.expected ? 1 : 0);
        auto sink = f.make();
        sink->start();
        const auto r = f.hal->renderOnce(512, {1, 2, 4096, false});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->flags, c.flags);
        // The full 512 frames count in every row, even when the ring was empty. The supervisor's
        // stall check relies on this: a device playing silence still shows progress.
        EXPECT_EQ(f.counters->framesRendered.value(), 512u);
    }
}

// With no list there is nowhere to write, so the callback leaves the flags at 0 and the ring's 10
// frames in place.
TEST(PipeSourceWriter, RenderWithoutABufferListDoesNothing) {
    PipeSourceWriterFixture f;
    f.fillRing(10);
    auto sink = f.make();
    sink->start();
    const auto r = f.hal->renderOnce(512, {1, 2, 0, true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(f.ring->occupancyFrames(), 10);
}

TEST(SoundSourceLocator, FindsTheFirstDeviceWithTheUIDAndSkipsUnreadableOnes) {
    auto hal = std::make_shared<SimSoundServer>();
    SoundSourceLocator locator(hal);
    EXPECT_EQ(locator.deviceID("korvel_microphone"), std::nullopt);
    hal->addDevice("BuiltInSpeaker");
    const auto hidden = hal->addDevice("korvel_microphone");
    const auto first = hal->addDevice("korvel_microphone");
    hal->addDevice("korvel_microphone");
    // This device comes first in the list with a matching UID, but as its UID cannot be read the
    // search moves on to the next match. The third match is never chosen.
    hal->setUIDReadable(hidden, false);
    EXPECT_EQ(locator.deviceID("korvel_microphone"), first);
    EXPECT_EQ(locator.deviceID("Missing"), std::nullopt);

    struct Case {
        bool failCount;
        const char* text;
    };
    const auto restarting = common::Status::unavailable("the audio service is restarting");
    // A failing server must throw rather than return nullopt, since the supervisor reports the
    // first as a failed lookup and the second as a missing driver. The text tells whether counting
    // or reading the devices failed.
    for (const Case c : {Case{true, "list audio devices failed: the audio service is restarting"},
                         Case{false, "read audio devices failed: the audio service is restarting"}}) {
        auto failing = std::make_shared<SimSoundServer>();
        failing->addDevice("korvel_microphone");
        c.failCount ? failing->failDeviceCount(restarting) : failing->failReadDevices(restarting);
        try {
            SoundSourceLocator(failing).deviceID("korvel_microphone");
            ADD_FAILURE() << "no error";
        } catch (const AudioDeviceLookupError& e) {
            EXPECT_EQ(e.description(), c.text);
        }
    }
}

}  // namespace
}  // namespace vxl
