// Feeds arbitrary session payloads to the host side of a tunnel, as the peer
// session hands them over (UDP datagrams and stream frames: SYNs that dial
// a local TCP service, data in and out of order, FINs, RSTs, acks), with
// what the local services answer in between, and checks what the tunnel
// sends back: only stream frames of whole headers and at most one segment,
// on the forwarded channel, for streams the input opened (the UDP
// targets' datagrams are not read); and no more streams than the input
// opened. Input: [length, 2 bytes big-endian][payload] records; a payload
// of [0xFF][stream id, 4 bytes big-endian][bytes] is what that stream's
// local service sends (no bytes: it closes its end).
//
// The tunnel starts no threads (Tunnel::HostForTesting): a SYN dials the
// local service at once, what waits for a service is written after every
// record, and its clock is a manual one, so an input takes no real time and
// runs the same way every time. At the end every stream's service closes
// its end and one pass of the retransmission timer runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/tunnel/tunnel.h"

namespace {

using namespace roamwise::tunnel;

// What the tunnel sent towards the laptop.
class Recorder final : public Sender {
public:
    Error Send(ByteView payload) override {
        std::lock_guard lock(mu);
        sent.emplace_back(payload.begin(), payload.end());
        return {};
    }
    void SetHandler(std::function<void(ByteView)>) override {}
    std::mutex mu;
    std::vector<Bytes> sent;
};

int loopbackSocket(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

constexpr std::uint8_t kServiceSends = 0xFF;

// A local TCP service whose connections this thread takes and reads to the
// end after each input, and a UDP port that never answers.
struct Targets {
    int tcp = loopbackSocket(SOCK_STREAM | SOCK_NONBLOCK);
    int udp = loopbackSocket(SOCK_DGRAM);
    Targets() {
        if (::listen(tcp, 256) != 0) std::abort();
    }
    // Takes every connection the input's streams made and lets it go.
    void closeConnections() const {
        for (int c; (c = ::accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            char buf[4096];
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Targets targets;
    auto recorder = std::make_shared<Recorder>();
    const std::vector<Forward> forwards{{1, "tcp", portOf(targets.tcp)}, {2, "udp", portOf(targets.udp)}};
    // The tunnel's timer is never due: the harness runs one pass of it
    // itself, late enough to find every unacknowledged segment late.
    static common::ManualClock timerClock;
    static common::ManualScheduler scheduler(timerClock);
    common::ManualClock clock;
    auto made = Tunnel::HostForTesting(recorder, forwards, "127.0.0.1", clock, scheduler);
    if (!made.ok()) std::abort();
    const auto tunnel = made.value;
    std::set<std::uint32_t> opened;
    for (std::size_t at = 0, n = 0; at + 2 <= size && n < 64; ++n) {
        const std::size_t length = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        const ByteView payload(data + at + 2, length);
        if (length >= 5 && payload[0] == kServiceSends) {
            tunnel->readForTesting(common::loadBE32(payload.data() + 1), payload.subspan(5));
        } else {
            if (length >= StreamHeader && payload[0] == PayloadStream && (payload[5] & FlagSYN) && payload[6] == 1)
                opened.insert(common::loadBE32(payload.data() + 1));
            tunnel->handle(payload);
        }
        tunnel->pumpForTesting();
        at += 2 + length;
    }
    // The services close their ends; what was sent and not acknowledged is
    // sent again when the timer finds it late.
    for (const std::uint32_t id : opened) tunnel->readForTesting(id, {});
    tunnel->pumpForTesting();
    clock.advance(std::chrono::seconds(2));
    tunnel->timerTick();
    if (tunnel->streamCount() > opened.size()) std::abort();
    tunnel->Close();
    targets.closeConnections();

    std::lock_guard lock(recorder->mu);
    for (const auto& p : recorder->sent) {
        if (p.size() < StreamHeader || p.size() > StreamHeader + MaxSegment || p[0] != PayloadStream) std::abort();
        if (p[6] != 1 || !opened.count(common::loadBE32(p.data() + 1))) std::abort();
    }
    return 0;
}
