// Feeds arbitrary datagrams to the server's datagram entry point (the
// shared socket's dispatch: rendezvous, enrolment, signed requests,
// allocation and relay data). The first input byte picks one of four
// senders so that relay bindings can meet; the rest is the datagram.
// The store holds one pairing-code account with a host and a laptop whose
// tokens the seed corpus uses; the clock stands still.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/server/server.h"

namespace {

using namespace roamwise::server;

struct Fixture {
    common::ManualClock clock{common::WallTime(std::chrono::seconds(1767225600))};
    common::ManualScheduler scheduler{clock};
    std::unique_ptr<Server> server;

    Fixture() {
        Config cfg;
        cfg.UDPAddrs = {"127.0.0.1:0"};
        cfg.TestPairing = true;
        cfg.Secret = common::Bytes(32, 0x42);
        cfg.SessionCapBps = 50'000'000;
        cfg.Canary = common::toBytes("canary");
        cfg.Logf = [](const std::string&) {};
        server = std::move(Server::New(cfg, clock, scheduler).value);
        if (server->Start()) std::abort();
        Store& s = server->store();
        std::lock_guard lock(s.mu);
        s.Accounts["acct_fuzz"] = Account{"acct_fuzz", "", std::string(32, 'a')};
        Device mac;
        mac.ID = "dev_mac";
        mac.Account = "acct_fuzz";
        mac.Role = "host";
        mac.Key = std::string(64, '1');
        s.Devices[mac.ID] = mac;
        Device laptop = mac;
        laptop.ID = "dev_laptop";
        laptop.Role = "client";
        laptop.Key = std::string(64, '2');
        s.Devices[laptop.ID] = laptop;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    if (size == 0) return 0;
    const Addr sender{0x7f000001, std::uint16_t(9 + (data[0] & 3))};
    f.server->HandleDatagram(0, common::ByteView(data + 1, size - 1), sender);
    return 0;
}
