/*
 * Drives the video sender from its pacing arithmetic up to a real UDP socket. The fixture gives
 * the sender a manual clock, a manual scheduler and a recording sink, so bursts, pauses and
 * keyframe requests come out as exact lists and counts. A typical test closes a gate on the
 * sender's queue, piles frames up, opens it, lets runPaced() play out the pauses, and then reads
 * the sink and the statistics. The loopback test instead uses the system clock and a socket, opens
 * the seals, drops data packets, rebuilds them from parity and compares the frame byte for byte.
 */
#include "HostCore/Media/VideoSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "CReedSolomon/reed_solomon_kernels.h"
#include "CReedSolomon/testing/IsalRebuild.h"
#include "HostCore/Media/testing/RecordingSink.h"
#include "common/Crypto.h"
#include "common/Log.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using common::Bytes;
using common::ByteView;
using namespace std::chrono_literals;

constexpr int kVideoSenderPacketSize = 1392;
// Payload bytes in one packet: 1392 - 16 = 1376. The loopback test sees the same split from the
// other side, as 1408-byte packets whose payload starts at byte 32.
constexpr int kVideoSenderShard = kVideoSenderPacketSize - 16;

using testing::RecordingSink;

// The bytes depend on the seed alone, so a failing run can be repeated with the same data.
// `captureTime` is in media seconds, on the same scale as now().
EncodedFrame senderFrameOf(std::size_t length, double captureTime, bool keyframe = false, unsigned seed = 1) {
    EncodedFrame f;
    f.data.resize(length);
    std::mt19937 rng(seed);
    for (auto& b : f.data) b = std::uint8_t(rng());
    f.isKeyframe = keyframe;
    f.captureTime = captureTime;
    return f;
}

// Holds the send queue until released, so that frames pile up behind it.
class QueueGate {
public:
    // The posted task owns its own copy of the shared future, so it does not touch the gate object
    // once it runs. Work posted after this line waits behind it.
    explicit QueueGate(common::TaskRunner& q) {
        q.post([released = released_.get_future().share()] { released.wait(); });
    }
    // May be called once per gate; a second set_value() on the same promise throws.
    void release() { released_.set_value(); }

private:
    std::promise<void> released_;
};

class VideoSenderTest : public ::testing::Test {
protected:
    // The sender protects frames with 20 percent parity, so 40 data packets get 8 more; `minFec`
    // is the least number of parity packets per frame. Without a key the datagrams stay readable,
    // which sentFrameIndices() needs.
    std::shared_ptr<VideoSender> make(int minFec = 0, std::optional<Bytes> key = std::nullopt) {
        return std::make_shared<VideoSender>(sink, kVideoSenderPacketSize, minFec, 20, std::move(key), buffers,
                                             [this] { ++keyframeRequests; }, clock, scheduler, nullptr);
    }
    // Runs what was posted to the sender; then, while a pause between bursts
    // waits, moves the clock on to its end a microsecond at a time and notes
    // the pause in the sink's events. The sender's queue is held meanwhile,
    // so the burst after the pause waits behind the note.
    void runPaced(VideoSender& sender) {
        for (;;) {
            // Pauses are scheduled by work on the queue, so the queue has to run dry before
            // pending() is read; otherwise a 0 could just mean that the work has not run yet.
            common::waitForPosted(sender.queue());
            if (scheduler.pending() == 0) return;
            QueueGate gate(sender.queue());
            std::chrono::microseconds waited{0};
            // Single-microsecond steps make `waited` the exact pause: one of 4166 us takes 4166
            // steps and is noted as "pause 4166". The one-second bound ends the stepping if the
            // timer is still not due by then.
            while (scheduler.pending() > 0 && waited < 1s) {
                clock.advance(1us);
                ++waited;
            }
            sink->pause(waited);
            gate.release();
        }
    }
    // Lists the frame numbers in the order they went out, one entry for each run of packets with
    // the same number: packets of frames 5, 5, 6 give {5, 6}. Call it after runPaced(), when the
    // queue no longer adds datagrams.
    std::vector<std::uint32_t> sentFrameIndices() {
        std::vector<std::uint32_t> out;
        for (const auto& d : sink->datagrams) {
            // Byte 20 holds the frame index in an unsealed datagram; a sealed one carries it at
            // byte 12, as the loopback test shows.
            const std::uint32_t index = common::loadLE32(d.data() + 20);
            if (out.empty() || out.back() != index) out.push_back(index);
        }
        return out;
    }
    double now() const { return mediaTime(clock); }

    // Declared before the scheduler, which takes the clock in its constructor.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<common::BufferPool> buffers = std::make_shared<common::BufferPool>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // Atomic because the sender's callback may count on another thread than the one that checks
    // it.
    std::atomic<int> keyframeRequests{0};
};

// Checks the three results of pacing(): how many packets go at once, how many seconds the rest may
// take, and the length of each pause. The pause is the budget divided by the number of 16-packet
// bursts after the first, cut to whole microseconds. For 100 packets at 20 Mbit/s, 84 remain after
// the first 16, which makes 6 bursts; 27.84 ms over 6 pauses is 4640 us.
TEST(VideoSenderPacing, BudgetsAndPauses) {
    struct Case {
        const char* name;
        std::size_t n;
        int fps, kbps;
        double credit;
        // Packets that go before the first pause. It is 16 without credit, and with credit as many
        // whole packets as the credit covers, but at least 16 and at most 64 or the whole frame.
        std::size_t first;
        double budget;
        std::int64_t pauseUs;
    };
    // 1392 bytes are 11,136 bits, or 278.4 us at 40 Mbit/s.
    const double at40Mbit = 1392 * 8.0 / 40e6;  // one packet's time at twice 20 Mbit/s
    const Case cases[] = {
        {"16 packets go at once", 16, 60, 20000, 0, 16, 0, 0},
        {"17 packets: one pause of the budget", 17, 60, 0, 0, 16, 1.0 / 120, 8333},
        {"48 packets: two half pauses", 48, 60, 0, 0, 16, 1.0 / 120, 4166},
        {"100 packets at 20 Mbit/s", 100, 60, 20000, 0, 16, 100 * at40Mbit, 4640},
        {"17 packets at 20 Mbit/s: their time at twice the rate, not half an interval", 17, 60, 20000, 0, 16,
         17 * at40Mbit, 4732},
        {"capped at three intervals", 2000, 60, 1000, 0, 16, 3.0 / 60, 403},
        {"no bit rate: half an interval", 2000, 30, 0, 0, 16, 1.0 / 60, 134},
        {"below 2 fps: one-second interval", 17, 1, 0, 0, 16, 0.5, 500000},
        // One interval at twice 20 Mbit/s is 83,333 bytes: 59 whole packets.
        {"a quiet link takes 48 packets at once", 48, 60, 20000, 1e9, 48, 0, 0},
        {"credit beyond one interval's is cut to it", 100, 60, 20000, 1e9, 59,
         (100 * 1392 - 250000.0 / 3) / 5e6, 3724},
        {"credit short of a burst: the burst goes all the same", 100, 60, 20000, 5000, 16,
         (100 * 1392 - 5000) / 5e6, 4473},
        {"at most four bursts at once, whatever the rate", 100, 60, 100000, 1e9, 64, (100 - 64) * 1392 / 25e6,
         668},
        {"a link still paying for the frame before gives no credit", 17, 60, 20000, -50000, 16, 17 * at40Mbit,
         4732},
        {"no bit rate: no credit", 17, 60, 0, 1e9, 16, 1.0 / 120, 8333},
    };
    for (const Case& c : cases) {
        // The packet size here is 1392 for every case, so byte credits turn into packets by that
        // number: 83,333 / 1392 is 59.87, hence the 59 in the table.
        const auto p = VideoSender::pacing(c.n, 1392, c.fps, c.kbps, c.credit);
        EXPECT_EQ(p.first, c.first) << c.name;
        EXPECT_NEAR(p.budget, c.budget, 1e-9) << c.name;
        EXPECT_EQ(p.pause.count(), c.pauseUs) << c.name;
    }
}

// The link's credit as the sender keeps it: a frame after a quiet link goes
// at once, the one right behind it is paced for what the first one took, and
// a quiet second later the link takes a whole frame at once again.
TEST_F(VideoSenderTest, AQuietLinkSendsAFrameAtOnceAndTheNextOnePaysForIt) {
    auto sender = make();
    // The rate matters here: without one the sender gives no credit, and even the first frame
    // would be split into bursts of 16.
    sender->update(60, 20000);
    const auto frame = senderFrameOf(40 * kVideoSenderShard - 8, now());  // 40 data + 8 parity packets
    {
        // Both frames are queued before either is handled, so no time passes on the manual clock
        // between them and the second gets no fresh credit.
        QueueGate gate(sender->queue());
        sender->send(frame);
        sender->send(frame);
        gate.release();
    }
    runPaced(*sender);
    // Credit grows with the clock, and one second is far more than the 16.7 ms needed to fill one
    // interval's worth at 60 fps.
    clock.advance(1s);
    sender->send(frame);
    runPaced(*sender);

    // The second frame: 83,333 bytes of credit less the first frame's 66,816
    // leave 16,517, less than its first burst; the other 50,299 bytes take
    // 10.06 ms at 40 Mbit/s, over two pauses.
    std::vector<std::string> expected(48 + 16, "send");
    for (int burst = 0; burst < 2; ++burst) {
        expected.push_back("pause 5029");
        expected.insert(expected.end(), 16, "send");
    }
    expected.insert(expected.end(), 48, "send");
    EXPECT_EQ(sink->events, expected);
}

// Six frames wait behind the gate. The first is taken with 5 behind it and is dropped, which
// starts the wait for a keyframe; 2 to 4 are dropped because they are not one. Frame 5 is a
// keyframe and ends the wait, so 6 can follow.
TEST_F(VideoSenderTest, BacklogDropsUntilAKeyframeAndAsksOnce) {
    auto sender = make();
    Log::Capture log;
    {
        QueueGate gate(sender->queue());
        for (int i = 0; i < 4; ++i) sender->send(senderFrameOf(100, now()));
        sender->send(senderFrameOf(100, now(), true));
        sender->send(senderFrameOf(100, now()));
        gate.release();
    }
    runPaced(*sender);
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_TRUE(log.contains("WARN [video] the network fell behind (5 frames waiting); dropping frames until a keyframe"));
    // Dropped frames still use up their numbers, so the gap before 5 is visible to the client.
    EXPECT_EQ(log.count("fell behind"), 1u);
    // Frames 1-4 dropped; the client sees 5 and 6.
    EXPECT_EQ(sentFrameIndices(), (std::vector<std::uint32_t>{5, 6}));
    const auto stats = sender->takeStats();
    EXPECT_EQ(stats.dropped, 4);
    EXPECT_EQ(stats.frames, 2);
    EXPECT_EQ(stats.idr, 1);
    EXPECT_FALSE(sender->awaitingKeyframe());
    // Every frame's buffer, dropped or sent, went back to the pool; one of
    // them grew into the packet buffer.
    EXPECT_EQ(buffers->stats().spares, 5u);
}

// Pins the threshold from both sides. Of three queued frames the first sees 2 waiting and is sent;
// of four the first sees 3 waiting and is dropped, and the other three fall with it as they are
// not keyframes.
TEST_F(VideoSenderTest, ThreeWaitingDropsTwoWaitingSends) {
    auto sender = make();
    {
        QueueGate gate(sender->queue());
        for (int i = 0; i < 3; ++i) sender->send(senderFrameOf(100, now()));
        gate.release();
    }
    runPaced(*sender);
    EXPECT_EQ(keyframeRequests, 0);
    EXPECT_EQ(sentFrameIndices(), (std::vector<std::uint32_t>{1, 2, 3}));

    {
        QueueGate gate(sender->queue());
        for (int i = 0; i < 4; ++i) sender->send(senderFrameOf(100, now()));
        gate.release();
    }
    runPaced(*sender);
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_EQ(sender->takeStats().dropped, 4);  // the first with 3 waiting, the rest awaiting the keyframe
}

// A request is repeated once a full second has gone by since the last one, and then only when
// another frame arrives. At 900 ms nothing happens, at 1000 ms the second request goes out, and
// 500 ms after that the count stays at 2.
TEST_F(VideoSenderTest, AsksAgainWhenTheKeyframeNeverComes) {
    auto sender = make();
    {
        QueueGate gate(sender->queue());
        for (int i = 0; i < 4; ++i) sender->send(senderFrameOf(100, now()));
        gate.release();
    }
    runPaced(*sender);
    ASSERT_EQ(keyframeRequests, 1);

    Log::Capture log;
    // The wait is measured on the manual clock, so it has to be moved by hand; the small frames
    // here go in a single burst or are dropped, and runPaced() adds no time of its own.
    clock.advance(900ms);
    sender->send(senderFrameOf(100, now()));
    runPaced(*sender);
    EXPECT_EQ(keyframeRequests, 1);
    clock.advance(100ms);
    sender->send(senderFrameOf(100, now()));
    runPaced(*sender);
    EXPECT_EQ(keyframeRequests, 2);
    EXPECT_EQ(log.count("asking the encoder again"), 1u);
    clock.advance(500ms);
    sender->send(senderFrameOf(100, now()));
    runPaced(*sender);
    EXPECT_EQ(keyframeRequests, 2);
    EXPECT_TRUE(sink->datagrams.empty());

    sender->send(senderFrameOf(100, now(), true));
    runPaced(*sender);
    EXPECT_FALSE(sink->datagrams.empty());
}

// With no client a frame is neither sent nor counted as dropped, and it takes no frame number, so
// the first frame a client gets can still be number 1.
TEST_F(VideoSenderTest, FramesWithoutAClientLeaveNoTrace) {
    auto sender = make();
    sink->client = false;
    sender->send(senderFrameOf(100, now()));
    runPaced(*sender);
    EXPECT_EQ(sender->packetizer().frameIndex, 0u);
    const auto stats = sender->takeStats();
    EXPECT_EQ(stats.frames + stats.dropped, 0);
    EXPECT_EQ(sender->bytesSentTotal(), 0);
    // Its buffer went back to the pool for the encoder to take again.
    EXPECT_EQ(buffers->stats().spares, 1u);
}

// Frames lost before the client was known leave it without a picture to build on. If the first
// frame it gets is a keyframe nothing is asked; if it is a delta frame, one request goes out even
// though three such frames follow.
TEST_F(VideoSenderTest, AClientThatMissedFramesGetsAKeyframeAsked) {
    struct Case {
        const char* name;
        bool missed;          // a frame went before the client's address was known
        bool firstKeyframe;   // the first frame the client gets
        int expected;         // keyframe requests after three frames
    };
    const Case cases[] = {
        {"missed, then a delta frame", true, false, 1},
        {"missed, then a keyframe", true, true, 0},
        {"nothing missed", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases, so the count starts over by hand; the sender is new
        // each time and remembers no missed frame.
        keyframeRequests = 0;
        auto sender = make();
        // The flag is flipped back right after send() without draining the queue, so the case
        // relies on the sender looking at it inside the call.
        sink->client = !c.missed;
        sender->send(senderFrameOf(100, now(), true));
        sink->client = true;
        sender->send(senderFrameOf(100, now(), c.firstKeyframe));
        sender->send(senderFrameOf(100, now()));
        sender->send(senderFrameOf(100, now()));
        runPaced(*sender);
        EXPECT_EQ(keyframeRequests, c.expected);
        EXPECT_EQ(sender->takeStats().dropped, 0);  // the frames still go
    }
}

// The rate change is posted between two equal frames, and each frame must use the values in force
// at its place in the queue. 48 packets make three bursts and two pauses: half an interval is 8333
// us at 60 fps, so 4166 each, and 16,667 us at 30 fps, so 8333 each.
TEST_F(VideoSenderTest, BurstsOfSixteenWithPacingFromTheQueuedValues) {
    auto sender = make();
    const auto frame = senderFrameOf(40 * kVideoSenderShard - 8, now());  // 40 data + 8 parity packets
    {
        QueueGate gate(sender->queue());
        sender->send(frame);
        // A bit rate of 0 leaves out the credit, so the second frame also starts with just 16
        // packets.
        sender->update(30, 0);
        sender->send(frame);
        gate.release();
    }
    runPaced(*sender);
    std::vector<std::string> expected;
    for (const char* pause : {"pause 4166", "pause 8333"}) {  // 60 fps, then 30 fps
        for (int burst = 0; burst < 3; ++burst) {
            for (int i = 0; i < 16; ++i) expected.push_back("send");
            if (burst < 2) expected.push_back(pause);
        }
    }
    EXPECT_EQ(sink->events, expected);
    EXPECT_EQ(sender->fps(), 30);
}

TEST_F(VideoSenderTest, StatisticsAreTakenAndReset) {
    auto sender = make(2);
    // Leaves room for capture times 4 ms and 2 ms back without going before the clock's start.
    clock.advance(10ms);
    sender->send(senderFrameOf(5000, now() - 0.004, true));
    sender->send(senderFrameOf(300, now() - 0.002));
    runPaced(*sender);
    auto stats = sender->takeStats();
    EXPECT_EQ(stats.frames, 2);
    // Counts the encoder's bytes, 5000 + 300, without packet headers, padding or parity.
    EXPECT_EQ(stats.bytes, 5300);
    EXPECT_EQ(stats.idr, 1);
    EXPECT_EQ(stats.maxFrame, 5000);
    EXPECT_EQ(stats.packets, std::int64_t(sink->datagrams.size()));
    // Data plus parity: 5000 bytes and the 8-byte header fill 4 packets of 1376, and 308 bytes fit
    // in one. Twenty percent of either is less than 2 packets, so `minFec` raises the parity to 2.
    EXPECT_EQ(stats.packets, (4 + 2) + (1 + 2));
    ASSERT_EQ(stats.readyMs.size(), 2u);
    // Time from capture to readiness. The frames are small enough to go without pauses, so the
    // clock stands still and the values come out as 4 and 2 ms.
    EXPECT_NEAR(stats.readyMs[0], 4.0, 1e-6);
    EXPECT_NEAR(stats.readyMs[1], 2.0, 1e-6);
    EXPECT_EQ(stats.packetizeUs.size(), 2u);
    EXPECT_EQ(sender->bytesSentTotal(), 5300);

    stats = sender->takeStats();
    EXPECT_EQ(stats.frames + stats.bytes + stats.idr + stats.maxFrame + stats.packets + stats.dropped, 0);
    EXPECT_TRUE(stats.readyMs.empty());
    EXPECT_TRUE(stats.packetizeUs.empty());
    EXPECT_EQ(sender->bytesSentTotal(), 5300);  // never reset
}

// One byte over the limit is enough. The frame is a keyframe that the client now lacks, so
// dropping it must also lead to a request for a new one.
TEST_F(VideoSenderTest, TooLargeFrameIsDroppedAndAKeyframeAsked) {
    auto sender = make();
    Log::Capture log;
    sender->send(senderFrameOf(VideoPacketizer::maxFrameBytes(kVideoSenderPacketSize) + 1, now(), true));
    runPaced(*sender);
    EXPECT_TRUE(sink->datagrams.empty());
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_EQ(sender->takeStats().dropped, 1);
    EXPECT_EQ(log.count("too large to send"), 1u);
}

// ---- Loopback: a real UDP socket, lost packets rebuilt with ISA-L ---------

class UdpSink : public DatagramSink {
public:
    explicit UdpSink(const sockaddr_in& to) : to_(to) { fd_ = ::socket(AF_INET, SOCK_DGRAM, 0); }
    ~UdpSink() override { ::close(fd_); }
    bool hasClient() const override { return true; }
    // Counts each datagram exactly once, as sent or as failed, so the test can wait for the sum of
    // both. A full buffer is retried up to 8 times with up to 2 ms of waiting after each attempt;
    // other errors give up at once.
    void send(ByteView datagram) override {
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                         sizeof to_) >= 0) {
                ++sent;
                return;
            }
            if (errno != ENOBUFS && errno != EAGAIN) break;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 2);
        }
        ++failures;
    }
    // Both counters are read by the test thread while the sender is still sending.
    std::atomic<int> failures{0};
    std::atomic<std::size_t> sent{0};

private:
    sockaddr_in to_;
    int fd_;
};

TEST(VideoSenderLoopback, FrameSurvivesLossThroughParityAndSeal) {
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    const int rcvbuf = 8 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is 0, so the system picks a free one; getsockname() below writes it back into
    // `addr`, which then serves as the sink's target.
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    // Receive concurrently so that the socket buffer never overflows.
    std::mutex receivedLock;
    std::vector<Bytes> received;
    auto receivedCount = [&] {
        std::lock_guard lock(receivedLock);
        return received.size();
    };
    std::atomic<bool> stop{false};
    // Until join() the test uses no ASSERT: returning early would destroy a running std::thread,
    // which ends the whole process.
    std::thread receiver([&] {
        Bytes buffer(2048);
        while (!stop) {
            pollfd p{rx, POLLIN, 0};
            // The 20 ms limit lets the loop see `stop` even when no more packets come.
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(rx, buffer.data(), buffer.size(), 0);
            std::lock_guard lock(receivedLock);
            if (n > 0) received.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    });

    const Bytes key = common::crypto::randomBytes(16);
    auto sink = std::make_shared<UdpSink>(addr);
    // 262,221 bytes plus the 8-byte header need 191 data packets, the last of them only partly
    // filled.
    const auto frame = senderFrameOf(256 * 1024 + 77, mediaTime(common::systemClock()), true, 42);
    std::size_t expectedPackets = 0;
    {
        auto sender = std::make_shared<VideoSender>(sink, kVideoSenderPacketSize, 2, 20, key,
                                                    std::make_shared<common::BufferPool>(), nullptr);
        sender->update(60, 20000);
        sender->send(frame);
        // The packet count is complete once the queued frame has been handled, although later
        // bursts may still be waiting for their time.
        common::waitForPosted(sender->queue());
        expectedPackets = std::size_t(sender->takeStats().packets);
        // Its bursts go out over the pacing budget; the sender drops what it
        // has not sent when it goes.
        EXPECT_TRUE(common::testing::waitFor([&] { return sink->sent.load() + std::size_t(sink->failures.load()) >= expectedPackets; }));
    }
    // Packets already sent may not have been read yet, so the receiver gets up to 2 s to catch up
    // before it is stopped.
    for (int i = 0; i < 200 && receivedCount() < expectedPackets; ++i) std::this_thread::sleep_for(10ms);
    stop = true;
    // Joined before the socket is closed, so the thread never polls a closed descriptor; from here
    // on `received` can be read without the lock.
    receiver.join();
    ::close(rx);
    ASSERT_EQ(sink->failures, 0);
    ASSERT_EQ(received.size(), expectedPackets);

    // Open every seal; group the packets by block.
    common::crypto::AesGcm gcm(key);
    // Shards are keyed by their index, data first and parity after it, so the order in which
    // datagrams arrived does not matter.
    struct Block { int dataShards = 0, parity = 0; std::map<int, Bytes> shards; };
    std::map<int, Block> blocks;
    for (const Bytes& sealed : received) {
        ASSERT_EQ(sealed.size(), std::size_t(kVideoSenderPacketSize + 16 + 32));
        EXPECT_EQ(common::loadLE32(sealed.data() + 12), 1u);  // frame index
        Bytes packet(sealed.size() - 32);
        // A sealed datagram begins with 32 bytes: a 12-byte nonce, the 4-byte frame index and a
        // 16-byte tag. The encrypted packet follows, and no additional data is authenticated.
        ASSERT_TRUE(gcm.open(ByteView(sealed).first(12), {}, ByteView(sealed).subspan(32), sealed.data() + 16,
                             packet.data()));
        // The top 10 bits give the block's data shard count and the next 10 the shard index: (40
        // << 22) | (3 << 12) reads as shard 3 of a block with 40 data shards.
        const std::uint32_t word = common::loadLE32(packet.data() + 28);
        Block& b = blocks[(packet[27] >> 4) & 3];
        b.dataShards = int(word >> 22);
        b.shards[int((word >> 12) & 0x3FF)] = std::move(packet);
    }

    // Lose as many packets of each block as it has parity packets (data
    // packets first), rebuild them, and put the payload back together.
    Bytes payload;
    std::mt19937 rng(3);
    for (auto& [index, b] : blocks) {
        const int f = b.dataShards;
        // Parity is whatever the block holds beyond its data shards, which is right only because
        // the packet count was asserted above.
        b.parity = int(b.shards.size()) - f;
        reed_solomon* rs = reed_solomon_new(f, b.parity);
        ASSERT_NE(rs, nullptr);
        // Copied out because releasing the codec ends the life of its matrix.
        const Bytes matrix(rs->matrix, rs->matrix + f * b.parity);
        reed_solomon_release(rs);

        std::vector<int> lost(f);
        std::iota(lost.begin(), lost.end(), 0);
        std::shuffle(lost.begin(), lost.end(), rng);
        // As many erasures as parity can repair, but no more than there are data shards.
        lost.resize(std::min(f, b.parity));
        std::vector<const std::uint8_t*> shards;
        for (int i = 0; i < f + b.parity; ++i) shards.push_back(b.shards.at(i).data());
        const auto rebuilt = creedsolomon::testing::isalRebuild(matrix.data(), f, b.parity, shards, lost, kVideoSenderPacketSize + 16);
        ASSERT_TRUE(rebuilt);
        for (std::size_t e = 0; e < lost.size(); ++e) {
            const Bytes& original = b.shards.at(lost[e]);
            // Only the payload is compared; the first 32 bytes are the packet's own header and are
            // left out here and when the frame is put together.
            EXPECT_TRUE(std::equal(original.begin() + 32, original.end(), (*rebuilt)[e].begin() + 32))
                << "block " << index << " shard " << lost[e];
            b.shards[lost[e]] = (*rebuilt)[e];  // use the rebuilt one from here on
        }
        // The map runs through the blocks in rising order and this loop through their data shards,
        // so the payload grows in frame order. Parity shards are left out.
        for (int i = 0; i < f; ++i) payload.insert(payload.end(), b.shards.at(i).begin() + 32, b.shards.at(i).end());
    }

    ASSERT_GE(payload.size(), 8u);
    EXPECT_EQ(payload[0], 0x01);
    EXPECT_EQ(payload[3], 2);  // keyframe
    const std::size_t lastShard = common::loadLE32(payload.data() + 4);
    // The header's length field says how much of the last shard is used. Here 191 shards hold
    // 262,816 bytes; less 1376 plus 789 gives 262,229, and without the 8-byte header the original
    // 262,221 remain.
    const std::size_t total = payload.size() - kVideoSenderShard + lastShard;
    const Bytes got(payload.begin() + 8, payload.begin() + std::ptrdiff_t(total));
    EXPECT_EQ(got, frame.data);
}

}  // namespace
}  // namespace tolvane
