#include "roamwise/internal/peer/testing/harness.h"

#include <algorithm>
#include <stdexcept>

#include "common/Crypto.h"

namespace roamwise::peer::testing {

using namespace std::chrono_literals;

LogFunc LogSink::func() {
    return [this](const std::string& line) {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
    };
}

std::vector<std::string> LogSink::lines() {
    std::lock_guard lock(mu_);
    return lines_;
}

bool LogSink::has(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::size_t LogSink::count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return std::size_t(std::count_if(lines_.begin(), lines_.end(),
                                     [&](const std::string& l) { return l.starts_with(prefix); }));
}

ByteView Datagram::body() const { return data.size() > 5 ? ByteView(data).subspan(5) : ByteView(); }

RawUDP::RawUDP() {
    auto c = net::UDPConn::Listen(net::AddrPort{net::IP::V4(127, 0, 0, 1), 0}, false);
    if (!c.ok()) throw std::runtime_error(c.err.text());
    conn_ = std::move(c.value);
}

void RawUDP::send(ByteView d, const net::AddrPort& to) { (void)conn_->WriteTo(d, to); }

std::optional<Datagram> RawUDP::recv(std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> buf(65536);
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + wait);
    net::AddrPort from;
    auto n = conn_->ReadFrom(buf, from);
    if (!n.ok()) return std::nullopt;
    buf.resize(n.value);
    return Datagram{std::move(buf), from};
}

std::optional<Datagram> RawUDP::recvType(std::uint8_t type, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto d = recv(left);
        if (!d) return std::nullopt;
        if (d->type() == type) return d;
    }
}

void RawUDP::drain() {
    while (recv(std::chrono::milliseconds(20))) {
    }
}

bool pumpUntil(common::ManualClock& clock, const std::function<bool()>& done, common::Duration limit,
               common::Duration step) {
    common::Duration moved{0};
    for (;;) {
        // Let the sockets deliver what the last step sent.
        for (int i = 0; i < 8; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(100us);
        }
        if (moved >= limit) return false;
        clock.advance(step);
        moved += step;
    }
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

std::vector<net::Interface> oneInterface(const char* ip) {
    net::Interface itf;
    itf.Name = "eth0";
    itf.Up = true;
    itf.Addrs.push_back(*net::IP::Parse(ip));
    return {itf};
}

noise::Keypair testKey(std::uint8_t n) {
    std::array<std::uint8_t, 32> priv{};
    priv.fill(n);
    return noise::KeypairFromPrivate(priv).value;
}

// ---- MiniServer ----

void MiniServer::replayLast() {
    std::lock_guard lock(mu_);
    if (!lastRelayed_.empty()) sock_.send(lastRelayed_, lastRelayedTo_);
}

MiniServer::MiniServer() {
    thread_ = std::thread([this] { loop(); });
}

MiniServer::~MiniServer() {
    stop_ = true;
    thread_.join();
}

void MiniServer::loop() {
    while (!stop_) {
        auto d = sock_.recv(50ms);
        if (d) handle(*d);
    }
}

void MiniServer::handle(const Datagram& d) {
    auto send = [&](std::uint8_t type, const auto& rec, std::string_view magic, const net::AddrPort& to) {
        auto dg = wire::encodeJSON(type, rec, magic);
        if (dg.ok()) sock_.send(dg.value, to);
    };
    if (d.data.size() < 5) return;
    const std::string_view magic(reinterpret_cast<const char*>(d.data.data()), 4);
    if (magic == wire::MagicRelay && d.data[4] == wire::TypeRelayData) {
        if (dropRelay) return;
        auto rd = wire::ParseRelayData(d.data);
        if (!rd.ok()) return;
        const std::string id = common::hex(rd.value.session);
        std::lock_guard lock(mu_);
        auto& r = relays_[id];
        if (r.bound.size() < 2 || std::find(r.bound.begin(), r.bound.end(), d.from) == r.bound.end()) return;
        const net::AddrPort to = r.bound[0] == d.from ? r.bound[1] : r.bound[0];
        ++relayed;
        lastRelayed_ = d.data;
        lastRelayedTo_ = to;
        sock_.send(d.data, to);
        return;
    }
    if (magic == wire::MagicRelay && d.data[4] == wire::TypeAllocate) {
        wire::Allocate a;
        if (wire::Unmarshal(d.body(), a)) return;
        ++allocations;
        const std::string cookie = "c-" + d.from.String();
        if (a.Cookie != cookie) {
            send(wire::TypeAllocated, wire::Allocated{a.Session, false, false, cookie, {}}, wire::MagicRelay, d.from);
            return;
        }
        std::vector<net::AddrPort> tell;
        {
            std::lock_guard lock(mu_);
            auto& r = relays_[a.Session];
            if (std::find(r.bound.begin(), r.bound.end(), d.from) == r.bound.end() && r.bound.size() < 2)
                r.bound.push_back(d.from);
            tell = r.bound.size() == 2 ? r.bound : std::vector<net::AddrPort>{d.from};
        }
        const bool ready = tell.size() == 2;
        for (const auto& to : tell)
            send(wire::TypeAllocated, wire::Allocated{a.Session, ready, true, "", {}}, wire::MagicRelay, to);
        return;
    }
    if (magic != wire::MagicRendezvous) return;
    if (d.data[4] == wire::TypeRegister) {
        wire::Register r;
        if (wire::Unmarshal(d.body(), r)) return;
        {
            std::lock_guard lock(mu_);
            devices_[r.Token] = Device{d.from, r.Local};
        }
        send(wire::TypeRegistered, wire::Registered{d.from.String(), {}}, wire::MagicRendezvous, d.from);
        return;
    }
    if (d.data[4] == wire::TypeConnect) {
        wire::Connect c;
        if (wire::Unmarshal(d.body(), c)) return;
        std::optional<Device> mac, laptop;
        {
            std::lock_guard lock(mu_);
            if (auto it = devices_.find(c.Peer); it != devices_.end()) mac = it->second;
            if (auto it = devices_.find(c.Token); it != devices_.end()) laptop = it->second;
        }
        if (!mac || !laptop) {
            send(wire::TypeError, wire::MakeError(wire::codes::MacOffline), wire::MagicRendezvous, d.from);
            return;
        }
        auto offer = [&](const std::string& device, const Device& dev) {
            if (candidates) return candidates(device);
            std::vector<std::string> out{dev.addr.String()};
            out.insert(out.end(), dev.local.begin(), dev.local.end());
            return out;
        };
        const std::string session = common::hex(common::crypto::randomBytes(16));
        wire::Peer toLaptop{session, c.Peer, true, offer(c.Peer, *mac), "", "ticket-l", "", "", {}};
        wire::Peer toMac{session, c.Token, false, offer(c.Token, *laptop), "", "ticket-m", "", "", {}};
        send(wire::TypePeer, toMac, wire::MagicRendezvous, mac->addr);
        send(wire::TypePeer, toLaptop, wire::MagicRendezvous, laptop->addr);
    }
}

}  // namespace roamwise::peer::testing
