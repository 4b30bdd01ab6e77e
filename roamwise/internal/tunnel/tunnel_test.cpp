// Both ends of a tunnel over an in-memory pipe that can lose or reorder
// payloads, with real TCP and UDP sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "common/Crypto.h"
#include "common/testing/PortReservations.h"
#include "roamwise/internal/tunnel/tunnel.h"

namespace roamwise::tunnel {
namespace {

using namespace std::chrono_literals;

// One end of a pipe: what it sends is handed to the other end's handler on
// a delivery thread, one payload at a time (as a session's read task does).
class PipeEnd : public Sender {
public:
    ~PipeEnd() override { stop(); }
    Error Send(ByteView payload) override {
        Bytes p(payload.begin(), payload.end());
        std::vector<Bytes> out;
        if (filter) {
            std::lock_guard lock(filterMu_);
            out = filter(std::move(p));
        } else {
            out.push_back(std::move(p));
        }
        // A tunnel's detached dial may send after the test and its other end
        // are gone: then nothing arrives anywhere.
        const auto other = peer.lock();
        if (!other) return {};
        std::lock_guard lock(other->mu_);
        for (auto& o : out) other->queue_.push_back(std::move(o));
        other->cv_.notify_all();
        return {};
    }
    void SetHandler(std::function<void(ByteView)> h) override {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
    }
    void start() {
        thread_ = std::thread([this] {
            for (;;) {
                Bytes p;
                std::function<void(ByteView)> h;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                    if (stop_) return;
                    p = std::move(queue_.front());
                    queue_.pop_front();
                    h = handler_;
                }
                if (h) h(p);
                ++delivered;
            }
        });
    }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::weak_ptr<PipeEnd> peer;
    // Payloads handed to this end's handler so far.
    std::atomic<int> delivered{0};
    // What goes across for each payload sent: none (lost), it, or more.
    std::function<std::vector<Bytes>(Bytes)> filter;

private:
    std::mutex filterMu_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Bytes> queue_;
    std::function<void(ByteView)> handler_;
    bool stop_ = false;
    std::thread thread_;
};

// The lines are shared with the log function: a tunnel's detached dial may
// still log after the test that made it has ended.
struct Lines {
    struct Shared {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    LogFunc func() {
        return [shared = shared](const std::string& l) {
            std::lock_guard lock(shared->mu);
            shared->lines.push_back(l);
        };
    }
    std::size_t count(const std::string& l) {
        std::lock_guard lock(shared->mu);
        return std::size_t(std::count(shared->lines.begin(), shared->lines.end(), l));
    }
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

std::shared_ptr<net::TCPConn> dialLocal(const net::AddrPort& a) {
    auto c = net::DialTCP(a, 2s);
    EXPECT_TRUE(c.ok()) << c.err;
    return c.value;
}

Bytes readAll(net::TCPConn& c) {
    Bytes out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = c.Read(buf);
        if (!n.ok() || n.value == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n.value));
    }
}

bool isDataFrame(const Bytes& p) {
    return p.size() > StreamHeader && p[0] == PayloadStream && (p[5] & (FlagSYN | FlagFIN | FlagRST)) == 0;
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        laptopEnd->peer = macEnd;
        macEnd->peer = laptopEnd;
        laptopEnd->start();
        macEnd->start();
    }
    void TearDown() override { closeAll(); }
    // Ends both tunnels and the pipe; tests whose filters or clocks live in
    // the test body call it (through Closer) before those go away.
    void closeAll() {
        if (client) client->Close();
        if (host) host->Close();
        laptopEnd->stop();
        macEnd->stop();
        laptopEnd->filter = nullptr;
        macEnd->filter = nullptr;
    }
    struct Closer {
        TunnelTest* t;
        ~Closer() { t->closeAll(); }
    };
    void open(std::vector<Forward> macSide, std::vector<Forward> laptopSide, common::Clock& clock = common::systemClock(),
              common::Scheduler& scheduler = common::systemScheduler()) {
        auto h = Tunnel::Host(macEnd, macSide, "", "", 0, 0, macLog.func(), clock, scheduler);
        ASSERT_TRUE(h.ok()) << h.err;
        host = h.value;
        auto c = Tunnel::Client(laptopEnd, laptopSide, "", "", 0, 0, lapLog.func(), clock, scheduler);
        ASSERT_TRUE(c.ok()) << c.err;
        client = c.value;
    }

    std::shared_ptr<PipeEnd> laptopEnd = std::make_shared<PipeEnd>();
    std::shared_ptr<PipeEnd> macEnd = std::make_shared<PipeEnd>();
    Lines macLog, lapLog;
    std::shared_ptr<Tunnel> host, client;
};

// A local TCP service that reads everything, then answers with its own
// bytes and closes.
struct Service {
    std::unique_ptr<net::TCPListener> l = net::TCPListener::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    std::future<Bytes> received;
    void answerWith(Bytes reply) {
        received = std::async(std::launch::async, [this, reply] {
            auto c = l->Accept();
            if (!c.ok()) return Bytes{};
            Bytes got = readAll(*c.value);
            (void)c.value->Write(reply);
            (void)c.value->CloseWrite();
            readAll(*c.value);
            return got;
        });
    }
};

TEST_F(TunnelTest, StreamCarriesBytesBothWaysAndEndsOnBothFins) {
    Service svc;
    const Bytes up = common::crypto::randomBytes(700'000);
    const Bytes down = common::crypto::randomBytes(300'000);
    svc.answerWith(down);
    open({{1, "tcp", svc.l->Addr().port}}, {{1, "tcp", 0}});
    auto c = dialLocal(client->ListenAddrs().at(1));
    auto reader = std::async(std::launch::async, [&] { return readAll(*c); });
    ASSERT_FALSE(c->Write(up));
    ASSERT_FALSE(c->CloseWrite());
    EXPECT_EQ(svc.received.get(), up);
    EXPECT_EQ(reader.get(), down);
    EXPECT_TRUE(eventually([&] { return client->streamCount() == 0 && host->streamCount() == 0; }));
}

TEST_F(TunnelTest, StreamEndWaitsForQueuedDataToReachTheLocalConnection) {
    // The host's FIN arrives twice; the second one acknowledges the laptop's
    // FIN again while most of the data still waits for a slow local reader.
    macEnd->filter = [](Bytes p) -> std::vector<Bytes> {
        if (p.size() >= StreamHeader && p[0] == PayloadStream && (p[5] & FlagFIN)) return {p, p};
        return {p};
    };
    auto l = net::TCPListener::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    const Bytes down = common::crypto::randomBytes(8 << 20);
    std::shared_ptr<net::TCPConn> keep;
    auto service = std::async(std::launch::async, [&] {
        auto c = l->Accept();
        if (!c.ok()) return;
        keep = c.value;
        readAll(*c.value);
        (void)c.value->Write(down);
        (void)c.value->CloseWrite();
    });
    open({{1, "tcp", l->Addr().port}}, {{1, "tcp", 0}});
    auto c = dialLocal(client->ListenAddrs().at(1));
    ASSERT_FALSE(c->Write(common::view("x")));
    ASSERT_FALSE(c->CloseWrite());
    // A slow reader keeps the laptop's delivery queue full to the end.
    Bytes got;
    std::vector<std::uint8_t> buf(64 << 10);
    for (;;) {
        auto n = c->Read(buf);
        if (!n.ok() || n.value == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n.value));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down);
    service.get();
}

TEST_F(TunnelTest, AFullLocalQueueIsNotTakenForALostPeer) {
    // The laptop's local reader stops while the host keeps sending: the
    // laptop's queue fills and it drops what comes, answering each resend.
    // Far more resend rounds pass than a silent peer is allowed.
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    Closer closer{this};
    auto l = net::TCPListener::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    const Bytes down = common::crypto::randomBytes(16 << 20);
    auto service = std::async(std::launch::async, [&] {
        auto c = l->Accept();
        if (!c.ok()) return;
        (void)c.value->Write(down);
        (void)c.value->CloseWrite();
        readAll(*c.value);
    });
    open({{1, "tcp", l->Addr().port}}, {{1, "tcp", 0}}, clock, scheduler);
    auto c = dialLocal(client->ListenAddrs().at(1));
    int last = -1;
    ASSERT_TRUE(eventually([&] {
        const int now = macEnd->delivered.load();
        const bool still = now == last;
        last = now;
        std::this_thread::sleep_for(50ms);
        return still;
    }));
    for (int i = 0; i < 100; ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(5ms);
    }
    auto reader = std::async(std::launch::async, [&] { return readAll(*c); });
    for (int i = 0; i < 500 && reader.wait_for(5ms) != std::future_status::ready; ++i) clock.advance(20ms);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    const Bytes got = reader.get();
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down);
    c->Close();
    service.get();
}

TEST_F(TunnelTest, LostAndReorderedFramesStillDeliverInOrder) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    int dataFrames = 0;
    std::optional<Bytes> held;
    Closer closer{this};
    // The 3rd data frame is lost once; the 5th arrives after the 6th.
    laptopEnd->filter = [&](Bytes p) -> std::vector<Bytes> {
        if (!isDataFrame(p)) return {p};
        const int n = ++dataFrames;
        if (n == 3) return {};
        if (n == 5) {
            held = p;
            return {};
        }
        if (n == 6 && held) return {p, *held};
        return {p};
    };
    Service svc;
    svc.answerWith({});
    open({{1, "tcp", svc.l->Addr().port}}, {{1, "tcp", 0}}, clock, scheduler);
    const Bytes up = common::crypto::randomBytes(MaxSegment * 12);
    auto c = dialLocal(client->ListenAddrs().at(1));
    // One segment per write, so that frames and segments match.
    for (std::size_t off = 0; off < up.size(); off += MaxSegment) {
        ASSERT_FALSE(c->Write(ByteView(up).subspan(off, MaxSegment)));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(c->CloseWrite());
    auto& got = svc.received;
    for (int i = 0; i < 200 && got.wait_for(5ms) != std::future_status::ready; ++i) clock.advance(20ms);
    ASSERT_EQ(got.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(got.get(), up);
    EXPECT_GT(dataFrames, 12);  // something was sent twice
}

TEST_F(TunnelTest, ThreeDuplicateAcknowledgementsResendAtOnceAndOnlyOnce) {
    // Time stands still: only duplicate acknowledgements can bring a resend.
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    std::atomic<int> firstSeen{0};
    Closer closer{this};
    laptopEnd->filter = [&](Bytes p) -> std::vector<Bytes> {
        if (isDataFrame(p) && common::loadBE32(p.data() + 7) == 0 && ++firstSeen == 1) return {};  // lost once
        return {p};
    };
    Service svc;
    svc.answerWith({});
    open({{1, "tcp", svc.l->Addr().port}}, {{1, "tcp", 0}}, clock, scheduler);
    const Bytes up = common::crypto::randomBytes(MaxSegment * 8);
    auto c = dialLocal(client->ListenAddrs().at(1));
    for (std::size_t off = 0; off < up.size(); off += MaxSegment) {
        ASSERT_FALSE(c->Write(ByteView(up).subspan(off, MaxSegment)));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(c->CloseWrite());
    ASSERT_EQ(svc.received.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(svc.received.get(), up);
    EXPECT_EQ(firstSeen.load(), 2);  // sent, lost, resent once
}

TEST_F(TunnelTest, SendWindowStopsTheReaderUntilAcknowledged) {
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> holdAcks{true};
    Closer closer{this};
    laptopEnd->filter = [&](Bytes p) -> std::vector<Bytes> {
        // How far the data reaches (resent segments do not move it).
        if (isDataFrame(p)) {
            const std::size_t end = common::loadBE32(p.data() + 7) + (p.size() - StreamHeader);
            std::size_t cur = sent.load();
            while (end > cur && !sent.compare_exchange_weak(cur, end)) {
            }
        }
        return {p};
    };
    macEnd->filter = [&](Bytes p) -> std::vector<Bytes> {
        if (holdAcks) return {};  // everything from the host is lost while held
        return {p};
    };
    Service svc;
    svc.answerWith({});
    open({{1, "tcp", svc.l->Addr().port}}, {{1, "tcp", 0}});
    auto c = dialLocal(client->ListenAddrs().at(1));
    const Bytes up = common::crypto::randomBytes(2 * SendWindow);
    auto writer = std::async(std::launch::async, [&] {
        (void)c->Write(up);
        (void)c->CloseWrite();
    });
    ASSERT_TRUE(eventually([&] { return sent.load() >= SendWindow - MaxSegment; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(sent.load(), SendWindow);
    holdAcks = false;  // acknowledgements flow again: the rest follows
    EXPECT_EQ(svc.received.get(), up);
    writer.get();
}

TEST_F(TunnelTest, UnreachableMacPortClosesTheLaptopsConnection) {
    auto probe = net::TCPListener::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    const int port = probe->Addr().port;
    probe.reset();  // nothing listens there now
    open({{1, "tcp", port}}, {{1, "tcp", 0}});
    auto c = dialLocal(client->ListenAddrs().at(1));
    auto done = std::async(std::launch::async, [&] { return readAll(*c); });
    ASSERT_EQ(done.wait_for(4s), std::future_status::ready);
    EXPECT_TRUE(done.get().empty());
    EXPECT_EQ(macLog.count("roamwise: can't reach the host on port " + std::to_string(port) + ": dial tcp 127.0.0.1:" +
                           std::to_string(port) + ": connect: connection refused"),
              1u);
    EXPECT_TRUE(eventually([&] { return client->streamCount() == 0 && host->streamCount() == 0; }));
}

TEST_F(TunnelTest, MacOpensStreamsOnlyForTcpForwards) {
    Service svc;
    open({{1, "tcp", svc.l->Addr().port}, {4, "udp", 9}}, {{1, "tcp", 0}});
    auto syn = [&](std::uint32_t id, std::uint8_t chan) {
        Bytes f(StreamHeader, 0);
        f[0] = PayloadStream;
        common::storeBE32(f.data() + 1, id);
        f[5] = FlagSYN;
        f[6] = chan;
        host->handle(f);
    };
    syn(100, 4);  // a "udp" forward
    syn(101, 9);  // no forward
    Bytes dataOnly(StreamHeader + 3, 0);
    dataOnly[0] = PayloadStream;
    common::storeBE32(dataOnly.data() + 1, 102);
    dataOnly[6] = 1;
    host->handle(dataOnly);  // not a SYN: dropped
    host->handle(Bytes{PayloadStream, 0, 0});  // short
    EXPECT_EQ(host->streamCount(), 0u);
    syn(103, 1);
    EXPECT_EQ(host->streamCount(), 1u);
}

TEST_F(TunnelTest, UdpDatagramsCrossUpToTheirLimit) {
    auto target = net::UDPConn::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    auto local = net::UDPConn::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    const int port = target->LocalAddr().port;
    open({{4, "udp", port}}, {{4, "udp", 0}});
    const auto listen = client->ListenAddrs().at(4);
    auto recv = [](net::UDPConn& c, std::chrono::milliseconds wait) -> std::optional<Bytes> {
        std::vector<std::uint8_t> buf(70000);
        c.SetReadDeadline(std::chrono::steady_clock::now() + wait);
        net::AddrPort from;
        auto n = c.ReadFrom(buf, from);
        if (!n.ok()) return std::nullopt;
        buf.resize(n.value);
        return buf;
    };
    // Before any local client has sent, the host's datagrams have nowhere to go.
    ASSERT_EQ(host->LocalUDPPorts().count(port), 1u);
    const net::AddrPort hostSock{net::IP::V4(127, 0, 0, 1), std::uint16_t(host->LocalUDPPorts().at(port))};
    (void)target->WriteTo(common::view("early"), hostSock);
    ASSERT_TRUE(eventually([&] { return laptopEnd->delivered.load() == 1; }));

    const Bytes largest(MaxUDPDatagram, 0x42);
    (void)local->WriteTo(largest, listen);
    auto there = recv(*target, 2000ms);
    ASSERT_TRUE(there);
    EXPECT_EQ(*there, largest);
    (void)target->WriteTo(common::view("reply"), hostSock);
    auto back = recv(*local, 2000ms);
    ASSERT_TRUE(back);
    EXPECT_EQ(common::toString(*back), "reply");

    const Bytes tooBig(MaxUDPDatagram + 1, 0x43);
    (void)local->WriteTo(tooBig, listen);
    (void)local->WriteTo(tooBig, listen);
    ASSERT_TRUE(eventually([&] { return client->Oversize.load() == 2; }));
    EXPECT_FALSE(recv(*target, 100ms));
    // The laptop names its forward's port plus the offset (0 + 0 here).
    const std::string line = "roamwise: dropping 1421-byte UDP packets on port 0"
                             "; the tunnel carries up to 1420 (ask for a smaller video packet size)";
    EXPECT_EQ(lapLog.count(line), 1u);
}

TEST(Tunnel, ClientWithoutForwardsListensOnTheGameStreamPorts) {
    auto end = std::make_shared<PipeEnd>();
    end->peer = end;
    // An offset whose ports are this test process's, so that parallel tests
    // do not meet.
    std::vector<std::uint16_t> ports;
    for (const auto& f : GameStreamForwards) ports.push_back(std::uint16_t(f.Port));
    const int offset = common::testing::reservedPortOffset(ports);
    auto c = Tunnel::Client(end, {}, "", "", offset, 0, [](const std::string&) {});
    ASSERT_TRUE(c.value) << c.err;
    auto addrs = c.value->ListenAddrs();
    ASSERT_EQ(addrs.size(), GameStreamForwards.size());
    for (const auto& f : GameStreamForwards) {
        EXPECT_EQ(addrs.at(f.Chan).port, f.Port + offset) << int(f.Chan);
        EXPECT_EQ(addrs.at(f.Chan).ip, net::IP::V4(127, 0, 0, 1));
    }
    c.value->Close();
    // A port that cannot be listened on closes the tunnel with the error.
    auto taken = net::TCPListener::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    auto d = Tunnel::Client(end, {{1, "tcp", taken->Addr().port}}, "", "", 0, 0, [](const std::string&) {});
    ASSERT_TRUE(d.err);
    const std::string where = "127.0.0.1:" + std::to_string(taken->Addr().port);
    EXPECT_EQ(d.err.text(), "listen " + where + ": listen tcp " + where + ": bind: address already in use");
}

}  // namespace
}  // namespace roamwise::tunnel
