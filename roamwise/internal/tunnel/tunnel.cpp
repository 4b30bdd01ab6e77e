/*
 * Carries datagrams and TCP connections between local sockets and one Sender, each payload marked
 * with its kind and channel. Host and Client open their sockets first and only then install the
 * payload handler and the 20 ms timer. Outgoing datagrams go from udpLoop straight to the Sender,
 * while acceptLoop turns each accepted connection into a stream announced by a SYN. Incoming
 * payloads all enter through handle, which writes datagrams out itself and passes stream frames to
 * handleStream. mu_ guards the shared tables and is released before socket writes and joins, and
 * Close undoes everything.
 */
#include "roamwise/internal/tunnel/tunnel.h"

#include <chrono>

#include "common/Thread.h"
#include "roamwise/internal/tunnel/stream.h"

namespace roamwise::tunnel {

using namespace std::chrono_literals;

// Only the channel number crosses the tunnel, never the port, so both sides must give a service
// the same channel while their ports may differ.
const std::vector<Forward> GameStreamForwards = {
    {1, "tcp", 47984}, {2, "tcp", 47989}, {3, "tcp", 48010}, {4, "udp", 47998},
    {5, "udp", 47999}, {6, "udp", 48000}, {7, "udp", 48111}, {8, "tcp", 48112},
};

namespace {

// Room for bursts that arrive while udpLoop is still sending an earlier datagram.
constexpr int kUDPBuffer = 4 * 1024 * 1024;

void stdLog(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

Tunnel::Tunnel(std::shared_ptr<Sender> sender, bool host, std::vector<Forward> forwards, std::string targetHost,
               std::string listenHost, int offset, int targetOffset, LogFunc logf, common::Clock& clock,
               common::Scheduler& scheduler)
    : sender_(std::move(sender)),
      host_(host),
      targetHost_(targetHost.empty() ? "127.0.0.1" : std::move(targetHost)),
      listenHost_(listenHost.empty() ? "127.0.0.1" : std::move(listenHost)),
      offset_(offset),
      toffset_(targetOffset),
      logf_(logf ? std::move(logf) : LogFunc(stdLog)),
      clock_(clock),
      scheduler_(scheduler) {
    if (forwards.empty()) forwards = GameStreamForwards;
    // Keyed by channel, so of two forwards with the same channel the later one wins.
    for (auto& f : forwards) forwards_[f.Chan] = f;
}

// The loops started by spawn hold a plain pointer to the tunnel, so they have to end before its
// members go away.
Tunnel::~Tunnel() { Close(); }

const Forward* Tunnel::forward(std::uint8_t chan) const {
    auto it = forwards_.find(chan);
    return it == forwards_.end() ? nullptr : &it->second;
}

// Takes mu_, so callers must not hold it. The thread is stored in threads_ for Close to join, and
// the name is kept as a bare pointer, which suits string literals.
void Tunnel::spawn(const char* name, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([name, fn = std::move(fn)] {
        common::setCurrentThreadName(name);
        fn();
    });
}

void Tunnel::startCommon() {
    // Weak references keep the Sender and the timer from holding the tunnel alive. They exist only
    // once a shared_ptr owns the tunnel, so this can't move into the constructor.
    std::weak_ptr<Tunnel> weak = weak_from_this();
    sender_->SetHandler([weak](ByteView payload) {
        if (auto t = weak.lock()) t->handle(payload);
    });
    auto timer = common::Timer::every(scheduler_, 20ms, [weak] {
        if (auto t = weak.lock()) t->timerTick();
    });
    std::lock_guard lock(mu_);
    timer_ = std::move(timer);
}

Result<std::shared_ptr<Tunnel>> Tunnel::Host(std::shared_ptr<Sender> sender, std::vector<Forward> forwards,
                                             std::string targetHost, std::string listenHost, int offset,
                                             int targetOffset, LogFunc logf, common::Clock& clock,
                                             common::Scheduler& scheduler) {
    std::shared_ptr<Tunnel> t(new Tunnel(std::move(sender), true, std::move(forwards), std::move(targetHost),
                                         std::move(listenHost), offset, targetOffset, std::move(logf), clock,
                                         scheduler));
    return startHost(std::move(t));
}

Result<std::shared_ptr<Tunnel>> Tunnel::HostForTesting(std::shared_ptr<Sender> sender, std::vector<Forward> forwards,
                                                       std::string targetHost, common::Clock& clock,
                                                       common::Scheduler& scheduler) {
    std::shared_ptr<Tunnel> t(new Tunnel(std::move(sender), true, std::move(forwards), std::move(targetHost), "", 0,
                                         0, [](const std::string&) {}, clock, scheduler));
    // Must be set before startHost, because openUDP reads it to decide whether to start a thread.
    t->streamsHere_ = true;
    return startHost(std::move(t));
}

Result<std::shared_ptr<Tunnel>> Tunnel::startHost(std::shared_ptr<Tunnel> t) {
    for (const auto& [chan, f] : t->forwards_) {
        // TCP forwards need nothing here: the host dials their port when a SYN arrives.
        if (f.Proto != "udp") continue;
        if (auto err = t->openUDP(f)) {
            t->Close();
            return err;
        }
    }
    t->startCommon();
    return t;
}

Result<std::shared_ptr<Tunnel>> Tunnel::Client(std::shared_ptr<Sender> sender, std::vector<Forward> forwards,
                                               std::string targetHost, std::string listenHost, int offset,
                                               int targetOffset, LogFunc logf, common::Clock& clock,
                                               common::Scheduler& scheduler) {
    std::shared_ptr<Tunnel> t(new Tunnel(std::move(sender), false, std::move(forwards), std::move(targetHost),
                                         std::move(listenHost), offset, targetOffset, std::move(logf), clock,
                                         scheduler));
    for (const auto& [chan, f] : t->forwards_) {
        // A forward with any other protocol is skipped without an error. The first failure closes
        // what the earlier forwards had opened.
        Error err = f.Proto == "tcp" ? t->listenTCP(f) : f.Proto == "udp" ? t->openUDP(f) : Error();
        if (err) {
            t->Close();
            return err;
        }
    }
    t->startCommon();
    return t;
}

Error Tunnel::openUDP(const Forward& f) {
    auto p = std::make_shared<udpPort>();
    p->chan = f.Chan;
    if (host_) {
        // Port 47998 with a target offset of 100 sends to 48098; the laptop's side adds its own
        // offset_ instead.
        p->shownPort = f.Port + toffset_;
        auto addr = net::ResolveAddr(net::JoinHostPort(targetHost_, std::to_string(p->shownPort)), true);
        if (!addr.ok()) return addr.err;
        auto c = net::UDPConn::Dial(addr.value);
        if (!c.ok()) return c.err;
        p->conn = std::move(c.value);
        p->connected = true;
    } else {
        p->shownPort = f.Port + offset_;
        const std::string where = net::JoinHostPort(listenHost_, std::to_string(p->shownPort));
        auto addr = net::ResolveAddr(where, true);
        if (!addr.ok()) return addr.err;
        auto c = net::UDPConn::Listen(addr.value, false);
        if (!c.ok()) return Error::Wrap("listen " + where + ": " + c.err.text(), c.err);
        p->conn = std::move(c.value);
        std::lock_guard lock(mu_);
        // Records the address actually bound, which matters when the port is 0 and the system
        // picks one. The lock ends with this block, before mu_ is taken again below.
        listenAddrs_[f.Chan] = p->conn->LocalAddr();
    }
    p->conn->SetReadBuffer(kUDPBuffer);
    {
        std::lock_guard lock(mu_);
        udp_[f.Chan] = p;
        // Registered before the loop starts, so Close can always end its blocking read. The
        // captured pointer keeps the port alive until then.
        closers_.push_back([p] { p->conn->Close(); });
    }
    if (!streamsHere_) spawn("rw.tun.udp", [this, p] { udpLoop(p); });
    return {};
}

Error Tunnel::listenTCP(const Forward& f) {
    const std::string where = net::JoinHostPort(listenHost_, std::to_string(f.Port + offset_));
    auto addr = net::ResolveAddr(where, true);
    Result<std::unique_ptr<net::TCPListener>> l =
        addr.ok() ? net::TCPListener::Listen(addr.value) : Result<std::unique_ptr<net::TCPListener>>(addr.err);
    if (!l.ok()) return Error::Wrap("listen " + where + ": " + l.err.text(), l.err);
    // Stays valid after the move below: listeners_ takes over the same object and Close doesn't
    // empty that list.
    net::TCPListener* raw = l.value.get();
    {
        std::lock_guard lock(mu_);
        listenAddrs_[f.Chan] = raw->Addr();
        closers_.push_back([raw] { raw->Close(); });
        listeners_.push_back(std::move(l.value));
    }
    spawn("rw.tun.accept", [this, chan = f.Chan, raw] { acceptLoop(chan, raw); });
    return {};
}

void Tunnel::udpLoop(std::shared_ptr<udpPort> p) {
    // The two header bytes sit in front of the read area, so a datagram is sent without copying.
    // The area holds 65535 bytes so that an oversized datagram shows its real length instead of
    // being cut to fit.
    std::vector<std::uint8_t> buf(2 + 65535);
    buf[0] = PayloadUDP;
    buf[1] = p->chan;
    const std::span<std::uint8_t> room(buf.data() + 2, buf.size() - 2);
    for (;;) {
        Result<std::size_t> n;
        if (p->connected) {
            n = p->conn->Read(room);
        } else {
            net::AddrPort from;
            n = p->conn->ReadFrom(room, from);
            if (n.ok()) {
                std::lock_guard lock(p->mu);
                p->lastSender = from;
            }
        }
        // A connected UDP socket can report an earlier send that was refused, for example while
        // the target isn't running yet. Such errors are retried, with a short sleep against
        // spinning; only closing ends the loop.
        if (!n.ok()) {
            if (done() || p->conn->closed()) return;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (n.value > MaxUDPDatagram) {
            Oversize.fetch_add(1, std::memory_order_relaxed);
            // fetch_add returns the old count, so only a port's first oversized datagram is
            // logged. 1420 bytes still pass, 1421 are dropped.
            if (p->oversize.fetch_add(1, std::memory_order_relaxed) == 0)
                logf_("roamwise: dropping " + std::to_string(n.value) + "-byte UDP packets on port " +
                      std::to_string(p->shownPort) + "; the tunnel carries up to " + std::to_string(MaxUDPDatagram) +
                      " (ask for a smaller video packet size)");
            continue;
        }
        (void)sender_->Send(ByteView(buf.data(), n.value + 2));
    }
}

void Tunnel::acceptLoop(std::uint8_t chan, net::TCPListener* l) {
    for (;;) {
        auto c = l->Accept();
        if (!c.ok()) return;
        auto s = std::make_shared<stream>();
        s->chan = chan;
        s->conn = c.value;
        s->synSent = clock_.now();
        {
            // The done() check and the insertion share one lock. Close raises done_ before it
            // collects streams_ under mu_, so a new connection is either seen there or closed
            // here.
            std::lock_guard lock(mu_);
            if (done()) {
                c.value->Close();
                return;
            }
            s->id = nextID_++;
            streams_[s->id] = s;
        }
        sendFrame(*s, FlagSYN, 0, 0, {});
        startStream(s);
    }
}

void Tunnel::handle(ByteView payload) {
    if (payload.size() < 2) return;
    if (payload[0] == PayloadUDP) {
        std::shared_ptr<udpPort> p;
        {
            std::lock_guard lock(mu_);
            auto it = udp_.find(payload[1]);
            if (it == udp_.end()) return;
            p = it->second;
        }
        // May be empty: a two-byte payload is a valid datagram of length zero.
        const ByteView datagram = payload.subspan(2);
        if (p->connected) {
            (void)p->conn->Write(datagram);
            return;
        }
        // Replies go to whoever last sent to this port. Until someone has, incoming datagrams are
        // dropped.
        std::optional<net::AddrPort> to;
        {
            std::lock_guard lock(p->mu);
            to = p->lastSender;
        }
        if (to) (void)p->conn->WriteTo(datagram, *to);
        return;
    }
    if (payload[0] == PayloadStream) handleStream(payload);
}

// Empty on the laptop's side, whose sockets are not connected.
std::map<int, int> Tunnel::LocalUDPPorts() {
    std::lock_guard lock(mu_);
    std::map<int, int> out;
    for (auto& [chan, p] : udp_)
        if (p->connected) out[p->shownPort] = p->conn->LocalAddr().port;
    return out;
}

std::map<std::uint8_t, net::AddrPort> Tunnel::ListenAddrs() {
    std::lock_guard lock(mu_);
    return listenAddrs_;
}

std::size_t Tunnel::streamCount() {
    std::lock_guard lock(mu_);
    return streams_.size();
}

void Tunnel::Close() {
    // Only the first caller goes on; a later one returns at once, without waiting for the teardown
    // to finish.
    if (!done_.raise()) return;
    std::vector<std::function<void()>> closers;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        closers.swap(closers_);
        timer_.cancel();
    }
    for (auto& c : closers) c();
    std::vector<std::shared_ptr<stream>> streams;
    {
        // The streams and threads are taken out under the lock but closed and joined without it.
        // acceptLoop may still need mu_ to notice done(), so joining while holding it would
        // deadlock.
        std::lock_guard lock(mu_);
        for (auto& [id, s] : streams_) streams.push_back(s);
        threads.swap(threads_);
    }
    for (auto& s : streams) closeStream(s);
    for (auto& t : threads) {
        // Close may run on one of the tunnel's own threads, and a thread can't join itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

}  // namespace roamwise::tunnel
