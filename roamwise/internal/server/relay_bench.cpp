// Relayed throughput against direct throughput on loopback: two agents'
// sockets exchange 1,221-byte datagrams (a 1,200-byte peer packet behind the
// relay header) either straight to each other or through the relay of an
// in-process server that introduced them. The sender sends as fast as it
// can; the rate is what the receiver gets.
//
//   cmake --build --preset default --target roamwise_server_bench &&
//   build/default/roamwise/roamwise_server_bench

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "roamwise/internal/server/server.h"
#include "roamwise/internal/server/testing/raw_agent.h"

namespace {

using namespace roamwise::server;
using namespace roamwise::server::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server and two agents with one session bound on both sides. Members are destroyed in reverse
// order, so the agents go before the server.
struct Path {
    std::unique_ptr<Server> server;
    std::unique_ptr<RawAgent> mac, laptop;
    std::string session;

    Path() {
        Config cfg;
        // Port 0 lets the system choose a free port, so the real address is read back after Start.
        cfg.UDPAddrs = {"127.0.0.1:0"};
        cfg.TestPairing = true;
        cfg.Secret = ::common::Bytes(32, 7);
        cfg.Logf = [](const std::string&) {};
        server = std::move(Server::New(cfg).value);
        if (server->Start()) throw std::runtime_error("server");
        const Addr at = ResolveUDPAddr(server->LocalAddrs()[0]).value;
        mac = std::make_unique<RawAgent>(at);
        laptop = std::make_unique<RawAgent>(at);
        // The host has to enrol first, as a laptop is refused while its code has no host.
        enrol(*mac, true, std::string(64, '1'));
        enrol(*laptop, false, std::string(64, '2'));
        mac->send(mac->registerUnsigned());
        mac->recv();
        laptop->send(laptop->connectUnsigned(mac->device));
        // Both introductions name the same session, but each side allocates with the ticket it was
        // given itself.
        auto forLaptop = peer(*laptop), forMac = peer(*mac);
        session = forLaptop.Session;
        laptop->send(laptop->allocateUnsigned(session, forLaptop.Ticket));
        laptop->recv();
        mac->send(mac->allocateUnsigned(session, forMac.Ticket));
        // The second allocation finds both sides bound, so this is the answer that must say ready.
        // The laptop's earlier one cannot, and is read just to clear it from the socket.
        auto ready = mac->recv();
        if (!ready || ready->body().find("\"ready\":true") == std::string::npos) throw std::runtime_error("relay");
    }
    static void enrol(RawAgent& a, bool asMac, const std::string& key) {
        a.send(RawAgent::enroll(asMac, std::string(32, 'a'), "bench", key, key));
        auto r = a.recv();
        roamwise::wire::Enrolled e;
        if (!r || roamwise::wire::Unmarshal(r->body(), e)) throw std::runtime_error("enrol");
        a.device = e.Device;
        a.setToken(e.Token);
    }
    // Skips other packets until an introduction arrives; when nothing more comes, it throws
    // instead of looping forever.
    static roamwise::wire::Peer peer(RawAgent& a) {
        for (;;) {
            auto r = a.recv();
            if (!r) throw std::runtime_error("no introduction");
            roamwise::wire::Peer p;
            if (r->type == roamwise::wire::TypePeer && !roamwise::wire::Unmarshal(r->body(), p)) return p;
        }
    }
};

Path& path() {
    // Built on the first call and then shared, so both packet sizes run over the same session.
    static Path p;
    return p;
}

struct Run {
    std::int64_t received = 0;
    double seconds = 0;
};

// Sends `count` copies of `datagram` from `from` to `to` while `into`
// counts what arrives; the time runs from the first send to the last
// arrival.
Run blast(const RawAgent& from, const Addr& to, const RawAgent& into, const ::common::Bytes& datagram,
          int count) {
    // Lost datagrams never arrive, so the receiver cannot wait for the full count. It gives up
    // after 200 ms of silence, and since the time stops at the last arrival, that wait is not
    // measured.
    timeval tv{0, 200'000};
    ::setsockopt(into.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Run run;
    Clock::time_point last;
    std::thread receiver([&] {
        std::uint8_t buf[2048];
        while (run.received < count) {
            if (::recv(into.fd(), buf, sizeof buf, 0) < 0) break;
            ++run.received;
            last = Clock::now();
        }
    });
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.ip);
    sa.sin_port = htons(to.port);
    const auto start = Clock::now();
    // Send results are ignored; a datagram that fails here simply counts as not received.
    for (int i = 0; i < count; ++i)
        ::sendto(from.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // The receiver writes run and last without a lock, so they may be read just after the join.
    receiver.join();
    // When nothing arrived, last was never set. One second stands in for it, which gives a rate of
    // 0 and no division by zero.
    run.seconds = run.received ? std::chrono::duration<double>(last - start).count() : 1;
    return run;
}

void BM_RelayVsDirect(benchmark::State& state) {
    Path& p = path();
    const std::size_t packet = std::size_t(state.range(0));
    // The direct run sends the same bytes, relay header included, so both paths carry equal sizes:
    // 1,221 bytes for a 1,200-byte packet.
    const auto datagram =
        roamwise::wire::EncodeRelayData(*::common::fromHex(p.session), ::common::Bytes(packet, 0x5c))
            .value;
    constexpr int count = 20000;
    Run direct, relayed;
    for (auto _ : state) {
        const Run d = blast(*p.laptop, p.mac->addr(), *p.mac, datagram, count);
        // Has to leave from the laptop's own socket, the one bound in the relay. Both runs end at
        // the same receiving socket.
        const Run r = blast(*p.laptop, p.laptop->server(), *p.mac, datagram, count);
        direct.received += d.received;
        direct.seconds += d.seconds;
        relayed.received += r.received;
        relayed.seconds += r.seconds;
        // Reports the measured transfer alone, without thread start or the silent wait at the end.
        state.SetIterationTime(d.seconds + r.seconds);
    }
    const double bits = double(datagram.size()) * 8;
    // Total packets over total time, so a slow iteration weighs by its length. At 1,221 bytes,
    // 100,000 packets per second come to 976.8 Mbit/s.
    const double directPps = double(direct.received) / direct.seconds;
    const double relayPps = double(relayed.received) / relayed.seconds;
    state.counters["direct_Mbit/s"] = directPps * bits / 1e6;
    state.counters["relay_Mbit/s"] = relayPps * bits / 1e6;
    state.counters["direct_pkt/s"] = directPps;
    state.counters["relay_pkt/s"] = relayPps;
    state.counters["relay/direct"] = relayPps / directPps;
    // Ten iterations send 200,000 datagrams through the relay; if 190,000 arrive, the loss is 5
    // percent.
    state.counters["relay_loss_%"] =
        100.0 * (1.0 - double(relayed.received) / double(count * state.iterations()));
}
// Manual timing is what makes the benchmark use the times set in the loop.
BENCHMARK(BM_RelayVsDirect)->Arg(1200)->Arg(400)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
