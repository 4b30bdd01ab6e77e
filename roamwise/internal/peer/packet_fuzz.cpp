// Feeds arbitrary datagrams to an agent's router and to its sessions:
// probes, handshake messages, data packets, relay frames and relay
// answers. The agent is a host with two sessions waiting for a laptop; all
// its traffic stays on 127.0.0.1 and its clock never moves.

#include <cstddef>
#include <cstdint>

#include "roamwise/internal/peer/agent.h"
#include "roamwise/internal/wire/datagram.h"

namespace {

using namespace roamwise;

struct World {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<peer::Agent> agent;
    const gocompat::net::AddrPort server{gocompat::net::IP::V4(127, 0, 0, 1), 9};
    const gocompat::net::AddrPort other{gocompat::net::IP::V4(127, 0, 0, 1), 1};

    World() {
        peer::Config c;
        c.Server = "127.0.0.1:9";
        c.ListenAddr = "127.0.0.1:0";
        c.IPv4Only = true;
        c.Token = "tok";
        std::array<std::uint8_t, 32> own{}, theirs{};
        own.fill(1);
        theirs.fill(2);
        c.Static = noise::KeypairFromPrivate(own).value;
        const auto peerKey = noise::KeypairFromPrivate(theirs).value.Public;
        c.PeerStatic.assign(peerKey.begin(), peerKey.end());
        c.Logf = [](const std::string&) {};
        c.Clock = &clock;
        c.Scheduler = &scheduler;
        c.Interfaces = [] { return std::vector<gocompat::net::Interface>{}; };
        agent = peer::Agent::NewAgent(c).value;
        for (const char* id : {"11111111111111111111111111111111", "22222222222222222222222222222222"}) {
            wire::Peer p{id, "laptop", false, {"127.0.0.1:1"}, "127.0.0.1:9", "ticket", "", "", {}};
            agent->handlePacket(wire::encodeJSON(wire::TypePeer, p, wire::MagicRendezvous).value, server);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World();  // lives for the process
    if (size == 0) return 0;
    if (size > wire::MaxDatagram + 1) size = wire::MaxDatagram + 1;
    // The first byte picks the sender: the relay's address, or another one.
    const bool fromRelay = data[0] & 1;
    const common::ByteView dg(data + 1, size - 1);
    const bool rendezvous = dg.size() >= 4 && std::equal(dg.begin(), dg.begin() + 4, wire::MagicRendezvous.begin());
    // Control datagrams from the server are the wire package's to fuzz;
    // introductions made here could name any address.
    world->agent->handlePacket(dg, fromRelay && !rendezvous ? world->server : world->other);
    return 0;
}
