#include "HostCore/Streaming/ControlStream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "HostCore/Core/HostError.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "HostCore/Streaming/testing/UdpRelay.h"
#include "common/Log.h"
#include "common/testing/WaitFor.h"

// The time of day as this program reads it with gettimeofday(): the
// system's, moved by what a test stepped it by, the way a step of the system
// clock moves it (a time sync setting it, a virtual machine brought back).
namespace {
std::atomic<std::int64_t> timeOfDayStepUs{0};
}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t us = std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000 + timeOfDayStepUs.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (tz) *static_cast<struct timezone*>(tz) = {};
    return 0;
}

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using common::Bytes;
using common::ByteView;
using testing::ControlTestClient;
using testing::message;
using testing::sealFrame;

// Steps the time of day this program reads by `step` for as long as it
// lives.
class TimeOfDayStep {
public:
    explicit TimeOfDayStep(std::chrono::milliseconds step) : us_(step.count() * 1000) { timeOfDayStepUs += us_; }
    ~TimeOfDayStep() { timeOfDayStepUs -= us_; }
    TimeOfDayStep(const TimeOfDayStep&) = delete;
    TimeOfDayStep& operator=(const TimeOfDayStep&) = delete;

private:
    const std::int64_t us_;
};

const Bytes kKey = *common::fromHex("000102030405060708090a0b0c0d0e0f");
constexpr std::uint32_t kConnectData = 0x1234abcd;

// What the stream's callbacks reported, in order; filled on the control thread.
class Recorder {
public:
    void add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        cv_.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    ControlStream::Observer observer() {
        ControlStream::Observer s;
        s.start = [this] { add("start"); };
        s.keyframeRequest = [this] { add("keyframe"); };
        s.input = [this](const InputEvent& e) { add(describe(e)); };
        s.qualityReport = [this](const QualityReport& q) {
            add("quality window " + std::to_string(q.windowMs) + " lost " + std::to_string(q.framesLost));
        };
        s.clipboard = [this](ByteView p) { add("clipboard " + common::hex(p)); };
        s.extension = [this](std::uint16_t t, ByteView p) {
            char type[8];
            std::snprintf(type, sizeof type, "%04x", t);
            add(std::string("extension ") + type + " " + common::hex(p));
        };
        s.ended = [this](const std::string& reason, bool dropped) {
            add("ended " + reason + (dropped ? " (dropped)" : ""));
        };
        s.silence = [this] { add("silence"); };
        return s;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

Bytes inputMessage(std::uint32_t kind, const Bytes& body) {
    common::ByteWriter w;
    w.le16(0x0206).le16(static_cast<std::uint16_t>(8 + body.size())).zeros(4).le32(kind).bytes(body);
    return w.take();
}

// A quality report: version, window length and lost frames set, 24 bytes.
Bytes qualityPayload(std::uint16_t version, std::uint16_t windowMs, std::uint16_t lost) {
    QualityReport r;
    r.windowMs = windowMs;
    r.framesLost = lost;
    Bytes b = r.encode();
    common::storeLE16(b.data(), version);
    return b;
}

std::shared_ptr<ControlStream> makeStream(std::uint16_t port = 0, ControlStream::Observer observer = {},
                                          common::Clock& clock = common::systemClock()) {
    return std::make_shared<ControlStream>(port, kKey, kConnectData, std::move(observer), clock);
}

// ---- Input parsing -------------------------------------------------------

TEST(ControlStreamParseInput, EventKindsAndBodies) {
    struct Case {
        const char* name;
        Bytes message;
        std::optional<InputEvent> expected;
    };
    const Case cases[] = {
        {"key down", inputMessage(3, {0x00, 0x41, 0x00, 0x02}), input::Key{0x41, true, 0x02}},
        {"key up, bytes 0 and 2 unread", inputMessage(4, {0xEE, 0x5B, 0xEE, 0x08}), input::Key{0x5B, false, 0x08}},
        {"key code 0", inputMessage(3, {0, 0, 0, 0}), std::nullopt},
        {"key code 0xFF", inputMessage(3, {0, 0xFF, 0, 0}), std::nullopt},
        {"key body of 3 bytes", inputMessage(3, {0, 0x41, 0}), std::nullopt},
        {"absolute pointer", inputMessage(5, {0x01, 0x00, 0xFF, 0xFE, 0xAB, 0xCD, 0x07, 0x80, 0x04, 0x38}),
         input::MouseAbsolute{256, -2, 1920, 1080}},
        {"absolute pointer of 9 bytes", inputMessage(5, {1, 0, 0, 2, 0, 0, 7, 0x80, 4}), std::nullopt},
        {"relative pointer", inputMessage(7, {0xFF, 0xFE, 0x00, 0x05}), input::MouseRelative{-2, 5}},
        {"relative pointer of 3 bytes", inputMessage(7, {0xFF, 0xFE, 0x00}), std::nullopt},
        {"button down", inputMessage(8, {0x03}), input::MouseButton{3, true}},
        {"button up", inputMessage(9, {0x01, 0x99}), input::MouseButton{1, false}},
        {"button without body", inputMessage(9, {}), std::nullopt},
        {"vertical scroll", inputMessage(0x0A, {0xFF, 0x88}), input::ScrollVertical{-120}},
        {"horizontal scroll", inputMessage(0x55000001, {0x00, 0x78}), input::ScrollHorizontal{120}},
        {"scroll of 1 byte", inputMessage(0x0A, {0x00}), std::nullopt},
        {"text with a zero byte", inputMessage(0x17, {0x68, 0x00, 0x69}), input::Text{"hi"}},
        {"text in UTF-8", inputMessage(0x17, {0xC3, 0xA9, 0xE2, 0x82, 0xAC}), input::Text{"\xC3\xA9\xE2\x82\xAC"}},
        {"text of zero bytes only", inputMessage(0x17, {0, 0, 0}), std::nullopt},
        {"empty text", inputMessage(0x17, {}), std::nullopt},
        {"broken UTF-8", inputMessage(0x17, {0x68, 0xC3}), std::nullopt},
        {"unknown kind", inputMessage(0x06, {0, 0, 0, 0}), std::nullopt},
        {"message of 11 bytes", Bytes{0x06, 0x02, 0, 0, 0, 0, 0, 0, 3, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlStream::parseInput(c.message), c.expected) << c.name;
    }
}

// ---- Frames and dispatch, without a network ---------------------------------

TEST(ControlStreamFrames, NonceLayout) {
    const auto n = ControlStream::nonce(0x01020304, 'H');
    EXPECT_EQ(common::hex(n), "040302010000000000004843");
    EXPECT_EQ(common::hex(ControlStream::nonce(7, 'C')), "070000000000000000004343");
}

TEST(ControlStreamFrames, RoutesEachMessageType) {
    Recorder r;
    auto stream = makeStream(0, r.observer());
    std::uint32_t seq = 0;
    auto feed = [&](const Bytes& m) { return stream->receive(sealFrame(kKey, seq++, m)); };

    Bytes lost = message(0x0301, Bytes{5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0});
    Log::Capture log;
    EXPECT_TRUE(feed(message(0x0307, {})));
    EXPECT_TRUE(feed(message(0x0200, {})));
    EXPECT_TRUE(feed(message(0x0302, {})));
    EXPECT_TRUE(feed(lost));
    lost.pop_back();  // 15 bytes: still a keyframe request, but nothing to log
    EXPECT_TRUE(feed(lost));
    EXPECT_TRUE(feed(inputMessage(3, {0, 0x41, 0, 0})));
    EXPECT_TRUE(feed(inputMessage(0x99, {0, 0x41, 0, 0})));  // unknown kind: ignored
    Bytes quality = qualityPayload(1, 250, 3);
    EXPECT_TRUE(feed(message(0x5201, quality)));
    EXPECT_TRUE(feed(message(0x5201, qualityPayload(2, 250, 3))));  // another version: ignored
    quality.pop_back();
    EXPECT_TRUE(feed(message(0x5201, quality)));  // 23 bytes: ignored
    EXPECT_TRUE(feed(message(0x5210, Bytes{1, 2, 3})));
    EXPECT_TRUE(feed(message(0x5211, Bytes{4})));
    EXPECT_TRUE(feed(message(0x52ee, Bytes{})));   // unknown extension still reaches the session
    EXPECT_TRUE(feed(message(0x0400, Bytes{7})));  // ignored
    EXPECT_TRUE(feed(message(0x0109, Bytes{1, 2, 3, 4})));
    EXPECT_TRUE(feed(message(0x0109, {})));

    EXPECT_EQ(r.lines(), (std::vector<std::string>{
                             "start",
                             "keyframe",
                             "keyframe",
                             "keyframe",
                             "key(vk:65 down:true modifiers:0)",
                             "quality window 250 lost 3",
                             "clipboard 010203",
                             "extension 5211 04",
                             "extension 52ee ",
                             "ended client ended the session",
                         }));
    EXPECT_TRUE(log.contains("info [control] start"));
    EXPECT_TRUE(log.contains("info [control] client asked for a keyframe"));
    EXPECT_TRUE(log.contains("info [control] client lost frames 5...9, sending a keyframe"));
    EXPECT_EQ(log.count("client lost frames"), 1u);
    EXPECT_EQ(log.count("session ended: client ended the session"), 1u);
}

TEST(ControlStreamFrames, RefusesBadFramesAndLogsOnlyTheFirstOfEachKind) {
    Recorder r;
    auto stream = makeStream(0, r.observer());
    const Bytes start = message(0x0307, {});
    const Bytes wrongKey = *common::fromHex("ffeeddccbbaa99887766554433221100");
    Log::Capture log;

    EXPECT_FALSE(stream->receive(Bytes{0x01}));                          // too short
    EXPECT_FALSE(stream->receive(Bytes{0x02, 0x00, 0, 0, 0, 0, 0, 0}));  // not kind 1
    Bytes frame27(27, 0);
    frame27[0] = 1;
    common::storeLE32(frame27.data() + 4, 50);
    EXPECT_FALSE(stream->receive(frame27));                         // too short to open
    EXPECT_FALSE(stream->receive(sealFrame(wrongKey, 1, start)));   // wrong key
    EXPECT_FALSE(stream->receive(sealFrame(kKey, 2, start, 'H')));  // host's own direction
    Bytes oversized = sealFrame(kKey, 3, message(0x5210, Bytes(65535, 0)));
    oversized.push_back(0);
    EXPECT_FALSE(stream->receive(oversized));
    EXPECT_EQ(stream->rejected(), 6u);
    EXPECT_EQ(stream->replays(), 0u);

    const Bytes good = sealFrame(kKey, 50, start);
    EXPECT_TRUE(stream->receive(good));
    EXPECT_FALSE(stream->receive(good));     // the same frame again
    EXPECT_FALSE(stream->receive(frame27));  // a used number is refused before any decryption
    EXPECT_EQ(stream->replays(), 2u);
    EXPECT_EQ(stream->rejected(), 6u);
    EXPECT_EQ(r.lines(), std::vector<std::string>{"start"});

    EXPECT_EQ(log.count("[control] ignoring an unencrypted control message"), 1u);
    EXPECT_EQ(log.count("could not decrypt"), 0u);  // one counter serves both kinds
    EXPECT_EQ(log.count("was already used"), 1u);
    EXPECT_TRUE(
        log.contains("WARN [control] ignoring a control message whose sequence number 50 was already used (a replay)"));
}

TEST(ControlStreamFrames, ReplayWindowAcrossOrderJumpsAndRestarts) {
    int starts = 0;
    auto stream = makeStream(0, {.start = [&] { ++starts; }});
    const Bytes start = message(0x0307, {});
    struct Step {
        std::uint32_t seq;
        bool accepted;
    };
    const Step steps[] = {
        {10, true},   {8, true},     {9, true},     {8, false},    // out of order within the window
        {5000, true}, {904, false},  {905, true},   {905, false},  // 4096 below the highest is too old
        {9200, true}, {5100, false},                               // a jump of 4096 forgets the rest
        {0, false},   {1, false},                                  // a client starting again from 0
        {9199, true}, {9201, true},  {9200, false},
    };
    int expectedStarts = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(stream->receive(sealFrame(kKey, step.seq, start)), step.accepted) << step.seq;
        if (step.accepted) ++expectedStarts;
    }
    EXPECT_EQ(starts, expectedStarts);
    EXPECT_EQ(stream->replays(), 7u);
}

TEST(ControlStreamFrames, ReplayWindowForgetsBitsBetweenOldAndNewHighest) {
    ReplayWindow w;
    ASSERT_TRUE(w.accept(4096 + 10));  // owns the same bit as 10
    ASSERT_TRUE(w.accept(100));
    ASSERT_TRUE(w.accept(4096 + 100 + 5));  // the bits of 4207..4200 are cleared on the way
    EXPECT_TRUE(w.accept(4096 + 100 + 1));
    EXPECT_FALSE(w.accept(100));  // now too old
    EXPECT_FALSE(w.accept(4096 + 10));
}

// ---- Over the network -------------------------------------------------------

struct Running {
    std::uint16_t port = testing::freeUdpPort();
    std::shared_ptr<ControlStream> stream;
    Recorder r;

    explicit Running(common::Clock& clock = common::systemClock(), std::optional<std::string> expect = std::nullopt) {
        stream = makeStream(port, r.observer(), clock);
        if (expect) stream->expectClient(*expect);
        EXPECT_TRUE(stream->start().ok());
    }
    ~Running() { stream->stop(false); }
};

TEST(ControlStreamNetwork, ClientMessagesBecomeCallbacksAndTerminationCarriesTheCode) {
    Log::Capture log;
    Running host;
    EXPECT_TRUE(log.contains("info [control] listening on UDP " + std::to_string(host.port)));

    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(host.port, kConnectData));

    client.send(0x0307);
    client.send(0x0206, ByteView(inputMessage(3, {0, 0x41, 0, 0x02})).subspan(4));
    client.send(0x0206, ByteView(inputMessage(7, {0, 3, 0xFF, 0xFF})).subspan(4));
    client.send(0x0206, ByteView(inputMessage(8, {1})).subspan(4));
    client.send(0x0206, ByteView(inputMessage(0x0A, {0, 120})).subspan(4));
    client.send(0x0206, ByteView(inputMessage(0x17, {'o', 'k'})).subspan(4));
    client.send(0x5201, qualityPayload(1, 500, 7));
    // A frame delivered twice is refused the second time.
    const Bytes frame = sealFrame(kKey, client.nextSeq(), message(0x0302, {}));
    client.sendFrame(frame);
    client.sendFrame(frame);
    client.setNextSeq(client.nextSeq() + 1);
    client.send(0x5221, Bytes{1, 0, 0, 0});

    ASSERT_TRUE(host.r.waitFor(9));
    client.service(50ms);
    EXPECT_EQ(host.r.lines(), (std::vector<std::string>{
                                  "start",
                                  "key(vk:65 down:true modifiers:2)",
                                  "mouseRelative(dx:3 dy:-1)",
                                  "mouseButton(id:1 down:true)",
                                  "scrollVertical(120)",
                                  "text(ok)",
                                  "quality window 500 lost 7",
                                  "keyframe",
                                  "extension 5221 01000000",
                              }));
    EXPECT_EQ(host.stream->replays(), 1u);
    EXPECT_TRUE(log.contains("info [control] client connected"));

    host.stream->send(0x5230, Bytes{1});
    auto first = client.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 0u);
    EXPECT_EQ(first->type, 0x5230);
    EXPECT_EQ(first->payload, Bytes{1});

    // The client keeps servicing its end while the host stops, as a real one does.
    auto stopping = std::async(std::launch::async, [&] { host.stream->stop(true, 0x80030023); });
    auto termination = client.receive();
    stopping.wait();
    ASSERT_TRUE(termination);
    EXPECT_EQ(termination->seq, 1u);
    EXPECT_EQ(termination->type, 0x0109);
    EXPECT_EQ(common::hex(termination->payload), "80030023");
    EXPECT_TRUE(client.waitForDisconnect());
    EXPECT_EQ(client.badFrames(), 0);
}

TEST(ControlStreamNetwork, DatagramsStayWithin900BytesAndAreMarkedExpedited) {
    Running host;
    testing::UdpRelay relay(host.port);
    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(relay.port(), kConnectData));
    client.send(0x0200);
    client.service(50ms);
    host.stream->send(0x5220, Bytes(5000, 0x5A));
    auto big = client.receive();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->payload, Bytes(5000, 0x5A));
    EXPECT_GT(relay.largestFromTarget(), 800u);
    EXPECT_LE(relay.largestFromTarget(), 900u);
    EXPECT_EQ(relay.tosFromTarget(), 0xB8);
}

TEST(ControlStreamNetwork, HandshakesWithOtherConnectDataNeverTakeASlot) {
    // From the client's own address (a tunnel, a shared NAT): more such
    // handshakes than there are slots.
    Log::Capture log;
    Running host(common::systemClock(), "127.0.0.1");
    const std::uint32_t wrongs[] = {77, kConnectData + 1, 1, 0xFFFFFFFF, 77, 77};
    std::vector<std::unique_ptr<ControlTestClient>> refused;
    for (const std::uint32_t wrong : wrongs) {
        refused.push_back(std::make_unique<ControlTestClient>(kKey, "127.0.0.1"));
        EXPECT_FALSE(refused.back()->connect(host.port, wrong, 300ms)) << wrong;
    }
    EXPECT_GE(host.stream->refusedHandshakes(), std::size(wrongs));
    // One line for the lot, naming the address and what it presented.
    EXPECT_EQ(log.count("WARN [control] refusing a control handshake from 127.0.0.1: its connect data "), 1u);
    EXPECT_TRUE(
        log.contains("WARN [control] refusing a control handshake from 127.0.0.1: its connect data 77 is not the session's"));

    ControlTestClient client(kKey, "127.0.0.1");
    ASSERT_TRUE(client.connect(host.port, kConnectData, 1000ms));
    client.send(0x0307);
    EXPECT_TRUE(host.r.waitFor(1));
}

TEST(ControlStreamNetwork, AClientThatSendsNoConnectDataIsAccepted) {
    Log::Capture log;
    Running host(common::systemClock(), "127.0.0.1");
    ControlTestClient client(kKey, "127.0.0.1");
    ASSERT_TRUE(client.connect(host.port, 0, 1000ms));
    client.send(0x0307);
    ASSERT_TRUE(host.r.waitFor(1));
    EXPECT_EQ(host.r.lines(), std::vector<std::string>{"start"});
    EXPECT_EQ(host.stream->refusedHandshakes(), 0u);
    EXPECT_EQ(log.count("refusing a control handshake"), 0u);
    // It is answered like any client.
    host.stream->send(0x5230, Bytes{1});
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, 0x5230);
}

TEST(ControlStreamNetwork, PeersThatNeverSealAFrameGiveTheirSlotsToTheClient) {
    // Every slot held by a peer that completed its handshake and then sent
    // nothing sealed; the squatters present the session's connect data or
    // none, and so may the client.
    struct Case {
        const char* name;
        std::uint32_t squatterData;
        std::uint32_t clientData;
    };
    const Case cases[] = {
        {"squatters with the session's data, client with none", kConnectData, 0},
        {"squatters with none, client with the session's data", 0, kConnectData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running host(common::systemClock(), "127.0.0.1");
        std::vector<std::unique_ptr<ControlTestClient>> squatters;
        for (std::size_t i = 0; i < ControlStream::peerSlots; ++i) {
            squatters.push_back(std::make_unique<ControlTestClient>(kKey, "127.0.0.1"));
            ASSERT_TRUE(squatters.back()->connect(host.port, c.squatterData, 1000ms));
        }
        // Within their time they keep their slots (once the host has seen
        // their handshakes end).
        for (auto& s : squatters) s->service(50ms);
        ControlTestClient early(kKey, "127.0.0.1");
        EXPECT_FALSE(early.connect(host.port, c.clientData, 300ms));
        ControlTestClient client(kKey, "127.0.0.1");
        ASSERT_TRUE(client.connect(host.port, c.clientData, ControlStream::unprovenTimeout + 3000ms));
        client.send(0x0307);
        ASSERT_TRUE(host.r.waitFor(1));
        EXPECT_EQ(host.r.lines(), std::vector<std::string>{"start"});
    }
}

TEST(ControlStreamNetwork, TheLibraryKeepsItsTimeByOurMonotonicClock) {
    // Holds only while the library calls enet_time_get() through the dynamic
    // linker and so reaches ours. Without it the step test below fails too,
    // by a time-out; this one names the cause.
    EXPECT_TRUE(enetUsesMonotonicClock());
}

TEST(ControlStreamNetwork, AStepOfTheSystemClockEndsNeitherAHandshakeNorAConnection) {
    // The library keeps time by the monotonic clock: the time of day stepped
    // either way, by more than any time-out, while a handshake waits for its
    // answer or while the host waits for the client to acknowledge a
    // message, is no time gone by, on the host's side or the client's.
    for (const std::chrono::milliseconds step : {60000ms, -60000ms}) {
        SCOPED_TRACE(step.count());
        // Nothing from 127.0.0.1 reaches the stream until the step: the
        // client's handshake goes unanswered, and the library resends it
        // (0.5 s, 1.5 s and 3.5 s after the first) through the step.
        Running host(common::systemClock(), "10.11.12.13");
        ControlTestClient client(kKey);
        EXPECT_FALSE(client.connect(host.port, kConnectData, 700ms));
        std::optional<TimeOfDayStep> stepped(std::in_place, step);
        host.stream->expectClient("127.0.0.1");
        ASSERT_TRUE(client.finishConnecting(5s));
        client.send(ControlType::start);
        ASSERT_TRUE(host.r.waitFor(1));

        // The clock steps back the other way while the host waits for the
        // client to acknowledge a message: the client reads nothing for
        // longer than the host waits between two turns.
        host.stream->send(0x5230, Bytes{1});
        stepped.reset();
        std::this_thread::sleep_for(1200ms);
        const auto answer = client.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, 0x5230);
        client.send(ControlType::keyframeRequest);
        // What the client said, and nothing of an end (its silence meanwhile
        // is let be).
        const auto heard = [&] {
            auto lines = host.r.lines();
            std::erase(lines, "silence");
            return lines;
        };
        EXPECT_TRUE(common::testing::waitFor([&] { return heard().size() >= 2; }, 3s));
        EXPECT_EQ(heard(), (std::vector<std::string>{"start", "keyframe"}));
    }
}

TEST(ControlStreamNetwork, OnlyTheExpectedAddressMayConnect) {
    {
        Log::Capture log;
        Running host(common::systemClock(), "10.11.12.13");
        for (int i = 0; i < 2; ++i) {
            // Its handshake is dropped unanswered.
            ControlTestClient other(kKey);
            EXPECT_FALSE(other.connect(host.port, kConnectData, 300ms));
        }
        EXPECT_GE(host.stream->foreignDatagrams(), 2u);
        EXPECT_EQ(host.stream->refusedPeers(), 0u);
        EXPECT_EQ(log.count("WARN [control] ignoring control datagrams from 127.0.0.1, which is not the client"), 1u);
    }
    Running host(common::systemClock(), "::ffff:127.0.0.1");
    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(host.port, kConnectData));
    client.send(0x0307);
    EXPECT_TRUE(host.r.waitFor(1));
    EXPECT_EQ(host.stream->refusedPeers(), 0u);
    EXPECT_EQ(host.stream->foreignDatagrams(), 0u);
}

TEST(ControlStreamNetwork, ForeignHandshakesLeaveTheClientASlot) {
    for (const int attackers : {4, 40}) {
        SCOPED_TRACE(attackers);
        Running host(common::systemClock(), "127.0.0.1");
        std::vector<std::unique_ptr<testing::HalfOpenClient>> half;
        for (int i = 0; i < attackers; ++i) {
            const std::string source = "127.0.0." + std::to_string(2 + i % 8);
            half.push_back(std::make_unique<testing::HalfOpenClient>(source.c_str(), host.port, kConnectData));
        }
        ASSERT_TRUE(common::testing::waitFor([&] { return host.stream->foreignDatagrams() >= 4u; }, 3000ms));
        ControlTestClient client(kKey, "127.0.0.1");
        ASSERT_TRUE(client.connect(host.port, kConnectData, 1000ms));
        client.send(0x0307);
        ASSERT_TRUE(host.r.waitFor(1));
        EXPECT_EQ(host.r.lines(), std::vector<std::string>{"start"});
    }
}

TEST(ControlStreamNetwork, StaleHandshakesFromTheClientsAddressMakeRoom) {
    // Every slot taken by a handshake that never completes (a client that
    // restarted, or datagrams forged with its address): the client's next
    // handshake still gets in, with or without an expected address.
    for (const bool expect : {true, false}) {
        SCOPED_TRACE(expect);
        Running host(common::systemClock(), expect ? std::optional<std::string>("127.0.0.1") : std::nullopt);
        std::vector<std::unique_ptr<testing::HalfOpenClient>> half;
        for (std::size_t i = 0; i < ControlStream::peerSlots + 2; ++i) {
            half.push_back(std::make_unique<testing::HalfOpenClient>("127.0.0.1", host.port, kConnectData));
        }
        ControlTestClient client(kKey, "127.0.0.1");
        ASSERT_TRUE(client.connect(host.port, kConnectData, 1000ms));
        client.send(0x0307);
        EXPECT_TRUE(host.r.waitFor(1));
    }
}

TEST(ControlStreamNetwork, MessagesBeforeAPeerAreDiscardedAndSizesAreChecked) {
    Log::Capture log;
    Running host;
    host.stream->send(0x5230, Bytes{9});  // nobody to send it to yet
    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(host.port, kConnectData));
    client.service(50ms);
    client.send(0x0200);
    ASSERT_TRUE(client.receive(100ms) == std::nullopt);

    host.stream->send(0x5210, Bytes(ControlStream::maxPayload, 0xAB));
    host.stream->send(0x5210, Bytes(ControlStream::maxPayload + 1, 0xCD));
    host.stream->send(0x5220, Bytes{2});
    auto big = client.receive();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->seq, 0u);
    EXPECT_EQ(big->payload.size(), ControlStream::maxPayload);
    auto next = client.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, 0x5220);
    EXPECT_EQ(next->seq, 1u);
    EXPECT_TRUE(log.contains("WARN [control] message 0x5210 too long (65512 bytes); dropped"));
}

TEST(ControlStreamNetwork, DisconnectEndsOnceAndSilenceIsReported) {
    common::ManualClock clock;
    Log::Capture log;
    Running host(clock);
    {
        ControlTestClient client(kKey);
        ASSERT_TRUE(client.connect(host.port, kConnectData));
        client.send(0x0200);
        // The client goes quiet: no acknowledgements, no pings.
        ASSERT_TRUE(host.r.waitFor(1));
        EXPECT_EQ(host.r.lines().front(), "silence");
        client.service(20ms);
    }
    ASSERT_TRUE(host.r.waitFor(2));
    clock.advance(20s);  // the 15 s rule must not end the stream again
    ControlTestClient late(kKey);
    ASSERT_TRUE(late.connect(host.port, kConnectData));
    late.send(0x0200);
    late.service(100ms);
    EXPECT_EQ(host.r.lines(), (std::vector<std::string>{"silence", "ended client disconnected (dropped)"}));
    EXPECT_TRUE(log.contains("info [control] session ended: client disconnected"));
    EXPECT_EQ(log.count("ms; letting go of held keys"), 1u);
}

TEST(ControlStreamNetwork, FifteenSecondsWithoutAMessageEndTheSession) {
    common::ManualClock clock;
    Running host(clock);
    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(host.port, kConnectData));
    client.send(0x0200);
    client.service(50ms);
    clock.advance(14s);
    client.service(50ms);
    EXPECT_TRUE(host.r.lines().empty());
    clock.advance(2s);
    ASSERT_TRUE(host.r.waitFor(1));
    EXPECT_EQ(host.r.lines(), std::vector<std::string>{"ended client stopped sending pings (dropped)"});
}

TEST(ControlStreamNetwork, AMessageQueuedOnAnotherThreadLeavesAtOnce) {
    Running host;
    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(host.port, kConnectData));
    client.send(0x0200);
    client.service(100ms);
    std::vector<std::chrono::steady_clock::duration> took;
    for (std::uint8_t i = 0; i < 21; ++i) {
        client.service(std::chrono::milliseconds(3 + i % 7));  // at every phase of a 10 ms tick, were there one
        const auto queued = std::chrono::steady_clock::now();
        host.stream->send(0x5230, Bytes{i});
        const auto got = client.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, Bytes{i});
        took.push_back(got->at - queued);
    }
    std::sort(took.begin(), took.end());
    // A loop that looked at its outbox every 10 ms would give about 5 ms.
    EXPECT_LT(took[took.size() / 2], 2ms);
}

TEST(ControlStreamNetwork, TheThreadWakesOnlyForDatagramsAndDeadlines) {
    Running host;
    ASSERT_TRUE(common::testing::waitFor([&] { return host.stream->serviceTurns() > 0; }));
    // Nobody there: nothing is due.
    const auto alone = host.stream->serviceTurns();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(host.stream->serviceTurns() - alone, 2u);

    // A client that says nothing: the library's pings and their answers
    // (each side pings a quiet peer every 100 ms at most), no tick.
    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(host.port, kConnectData));
    client.send(0x0200);
    client.service(200ms);
    const auto quiet = host.stream->serviceTurns();
    const int pingsQuiet = client.pingsReceived();
    client.service(1s);
    EXPECT_LT(host.stream->serviceTurns() - quiet, 50u);  // a 10 ms tick turns 100 times
    EXPECT_TRUE(host.r.lines().empty());  // and the client was never taken for silent
    EXPECT_GE(client.pingsReceived() - pingsQuiet, 5);  // a quiet client is pinged every 100 ms

    // A client that keeps talking (a message every 50 ms, as a client's
    // loss statistics come) is word enough: the host does not ping it, and
    // does not take it for silent.
    const int pingsTalking = client.pingsReceived();
    for (int i = 0; i < 20; ++i) {
        client.send(0x0200);
        client.service(50ms);
    }
    // Pinged every 100 ms, it would be 10. A few may come all the same on a
    // loaded machine: a stall of over 100 ms, of the client's messages or of
    // the host's thread (the library sends what is due before it reads what
    // came), lets one through.
    EXPECT_LE(client.pingsReceived() - pingsTalking, 3);
    EXPECT_TRUE(host.r.lines().empty());
}

// The session stops the stream from its own calls (an input that ends it,
// say): the peer that sent the first sealed frame is gone with the host.
TEST(ControlStreamNetwork, AStreamStoppedFromItsObserversFirstCallEndsCleanly) {
    const std::uint16_t port = testing::freeUdpPort();
    std::weak_ptr<ControlStream> self;
    std::atomic<int> starts{0};
    ControlStream::Observer observer;
    observer.start = [&] {
        ++starts;
        if (auto stream = self.lock()) stream->stop(false);
    };
    auto stream = makeStream(port, std::move(observer));
    self = stream;
    ASSERT_TRUE(stream->start().ok());
    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(port, kConnectData));
    client.send(0x0307);
    EXPECT_TRUE(common::testing::waitFor([&] { return starts.load() == 1; }));
    client.send(0x0307);  // nobody there any more
    client.service(100ms);
    stream->stop(false);
    EXPECT_EQ(starts.load(), 1);
}

TEST(ControlStreamNetwork, ALaterClientReplacesTheCurrentOne) {
    Log::Capture log;
    Running host;
    ControlTestClient first(kKey);
    ASSERT_TRUE(first.connect(host.port, kConnectData));
    first.send(0x0200);
    first.service(50ms);
    ControlTestClient second(kKey);
    ASSERT_TRUE(second.connect(host.port, kConnectData));
    second.setNextSeq(1);
    second.send(0x0307);
    ASSERT_TRUE(host.r.waitFor(1));
    EXPECT_TRUE(first.waitForDisconnect());
    EXPECT_TRUE(log.contains("info [control] new control connection replaces the old one"));
    host.stream->send(0x5230, Bytes{0});
    EXPECT_TRUE(second.receive());
}

TEST(ControlStreamNetwork, EndsBeforeTheHostSequenceNumberWouldWrap) {
    const std::uint16_t port = testing::freeUdpPort();
    Recorder r;
    auto stream = makeStream(port, r.observer());
    stream->setNextSequenceForTesting(0xFFFFFFFE);
    ASSERT_TRUE(stream->start().ok());
    ControlTestClient client(kKey);
    client.expectHostSeq(0xFFFFFFFE);
    ASSERT_TRUE(client.connect(port, kConnectData));
    client.send(0x0200);
    client.service(50ms);
    for (std::uint8_t i = 0; i < 3; ++i) stream->send(0x5230, Bytes{i});

    auto a = client.receive();
    auto b = client.receive();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->seq, 0xFFFFFFFEu);
    EXPECT_EQ(b->seq, 0xFFFFFFFFu);
    EXPECT_FALSE(client.receive(200ms));  // the third would have reused nonce 0
    EXPECT_TRUE(client.waitForDisconnect());
    ASSERT_TRUE(r.waitFor(1));
    EXPECT_EQ(r.lines(), std::vector<std::string>{"ended control stream used up its sequence numbers (dropped)"});

    // A client that tries again is not taken on.
    ControlTestClient again(kKey);
    ASSERT_TRUE(again.connect(port, kConnectData));
    again.setNextSeq(1);
    again.send(0x0200);
    EXPECT_TRUE(again.waitForDisconnect());
    stream->stop(true, 1);
    EXPECT_EQ(client.badFrames(), 0);
}

TEST(ControlStreamNetwork, StopWithoutAClientReturnsAndABusyPortFailsAtOnce) {
    const std::uint16_t port = testing::freeUdpPort();
    auto stream = makeStream(port);
    ASSERT_TRUE(stream->start().ok());
    const auto before = std::chrono::steady_clock::now();
    stream->stop(true, 0x80030023);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

    // Held by something else than a stream of this process: no waiting.
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto second = makeStream(port);
    const auto tried = std::chrono::steady_clock::now();
    EXPECT_EQ(second->start(), HostError::controlBindFailed(port).asStatus());
    EXPECT_LT(std::chrono::steady_clock::now() - tried, ControlStream::portReleaseWait);
    ::close(other);
}

TEST(ControlStreamNetwork, ANewStreamWaitsForTheEndingOneToLetGoOfThePort) {
    const std::uint16_t port = testing::freeUdpPort();
    auto ending = makeStream(port);
    ASSERT_TRUE(ending->start().ok());
    auto next = makeStream(port);
    auto starting = std::async(std::launch::async, [&] { return next->start(); });
    // Still waiting while the old stream holds the port.
    EXPECT_EQ(starting.wait_for(50ms), std::future_status::timeout);
    ending->stop(false);
    EXPECT_TRUE(starting.get().ok());
    ControlTestClient client(kKey);
    ASSERT_TRUE(client.connect(port, kConnectData));
    next->stop(false);
}

}  // namespace
}  // namespace tolvane
