#pragma once
// Two agents, a host ("mac", key 1) and a laptop ("laptop", key 2), that
// meet through a MiniServer on 127.0.0.1, and the tunnels over their
// session.

#include <future>

#include "roamwise/internal/peer/testing/harness.h"
#include "roamwise/internal/tunnel/tunnel.h"

namespace roamwise::peer::testing {

class AgentPair {
public:
    // Manual time when `clock` is given, else the real clock.
    explicit AgentPair(common::ManualClock* clock = nullptr) : clock_(clock) {
        if (clock_) scheduler_ = std::make_unique<common::ManualScheduler>(*clock_);
    }
    ~AgentPair() { close(); }

    void close() {
        if (clientTunnel) clientTunnel->Close();
        if (hostTunnel) hostTunnel->Close();
        if (laptop) laptop->Close();
        if (mac) mac->Close();
        clientTunnel.reset();
        hostTunnel.reset();
        laptop.reset();
        mac.reset();
        std::lock_guard lock(mu_);
        macSession_.reset();
    }

    common::Clock& clock() { return clock_ ? static_cast<common::Clock&>(*clock_) : common::systemClock(); }
    common::Scheduler& scheduler() { return scheduler_ ? static_cast<common::Scheduler&>(*scheduler_) : common::systemScheduler(); }

    Config config(const std::string& token, std::uint8_t self, std::uint8_t other, LogSink& log) {
        Config c;
        c.Server = server.addrText();
        c.Token = token;
        c.Static = testKey(self);
        const auto peer = testKey(other);
        c.PeerStatic.assign(peer.Public.begin(), peer.Public.end());
        c.IPv4Only = true;
        c.ListenAddr = "127.0.0.1:0";
        c.Logf = log.func();
        c.Clock = &clock();
        c.Scheduler = &scheduler();
        c.Interfaces = [] { return oneInterface("127.0.0.1"); };
        return c;
    }

    Error start(const std::function<void(Config&)>& tweak = {}) {
        Config m = config("mac", 1, 2, macLog);
        Config l = config("laptop", 2, 1, lapLog);
        if (tweak) {
            tweak(m);
            tweak(l);
        }
        auto a = Agent::NewAgent(m);
        if (!a.ok()) return a.err;
        mac = a.value;
        mac->OnSession([this](std::shared_ptr<Session> s) {
            std::lock_guard lock(mu_);
            macSession_ = s;
        });
        auto b = Agent::NewAgent(l);
        if (!b.ok()) return b.err;
        laptop = b.value;
        if (!waitFor([&] { return !mac->Observed().empty(); })) return Error::New("the Mac never registered");
        return {};
    }

    // The laptop's session; the clock is moved meanwhile when it is manual.
    Result<std::shared_ptr<Session>> connect(common::Duration limit = std::chrono::seconds(10)) {
        auto ctx = clock_ ? gocompat::Context::Background()
                          : gocompat::Context::WithTimeout(gocompat::Context::Background(), limit);
        auto fut = std::async(std::launch::async, [&] { return laptop->Connect(ctx, "mac"); });
        if (clock_) pumpUntil(*clock_, [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
        if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready && clock_) ctx->cancel();
        return fut.get();
    }

    std::shared_ptr<Session> macSide() {
        waitFor([&] {
            std::lock_guard lock(mu_);
            return macSession_ != nullptr;
        });
        std::lock_guard lock(mu_);
        return macSession_;
    }

    // Tunnels over the session: the host sends to `macForwards`' ports on
    // 127.0.0.1, the laptop listens on ephemeral ports of the same channels.
    Error tunnels(const std::shared_ptr<Session>& laptopSide, const std::shared_ptr<Session>& macSideSession,
                  const std::vector<tunnel::Forward>& macForwards) {
        std::vector<tunnel::Forward> listen = macForwards;
        for (auto& f : listen) f.Port = 0;
        auto h = tunnel::Tunnel::Host(tunnel::MakeSender(macSideSession), macForwards, "", "", 0, 0, macLog.func(),
                                      clock(), scheduler());
        if (!h.ok()) return h.err;
        hostTunnel = h.value;
        auto c = tunnel::Tunnel::Client(tunnel::MakeSender(laptopSide), listen, "", "", 0, 0, lapLog.func(), clock(),
                                        scheduler());
        if (!c.ok()) return c.err;
        clientTunnel = c.value;
        return {};
    }

    MiniServer server;
    LogSink macLog, lapLog;
    std::shared_ptr<Agent> mac, laptop;
    std::shared_ptr<tunnel::Tunnel> hostTunnel, clientTunnel;

private:
    common::ManualClock* clock_;
    std::unique_ptr<common::ManualScheduler> scheduler_;
    std::mutex mu_;
    std::shared_ptr<Session> macSession_;
};

}  // namespace roamwise::peer::testing
