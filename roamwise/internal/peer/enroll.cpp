/*
 * Asks several servers at once for a device token over one temporary UDP socket. The same encoded
 * datagram goes to each resolved address, and a single loop then reads, resends and filters until
 * a usable answer, a refusal or the end of the context decides the result.
 */
#include "roamwise/internal/peer/enroll.h"

#include <algorithm>

#include "roamwise/internal/peer/agent.h"
#include "roamwise/internal/wire/datagram.h"

namespace roamwise::peer {

using namespace std::chrono_literals;

Result<EnrollResult> Enroll(const gocompat::ContextPtr& ctx, const std::vector<std::string>& servers,
                            std::uint8_t type, const std::string& lookup, const std::string& name,
                            const std::string& keyHex, const std::string& tagHex) {
    constexpr auto kRound = 700ms;
    auto addrs = ResolveServers(servers);
    if (!addrs.ok()) return addrs.err;
    auto listened = net::UDPConn::Listen(net::AddrPort{net::IP::V4(0, 0, 0, 0), 0}, false);
    if (!listened.ok()) return listened.err;
    // Shared with the context's hook, which may still be running when this
    // returns.
    std::shared_ptr<net::UDPConn> conn = std::move(listened.value);
    net::UDPConn& c = *conn;

    wire::Enroll rec{lookup, name, keyHex, tagHex};
    auto dg = wire::encodeJSON(type, rec, wire::MagicRendezvous);
    if (!dg.ok()) return dg.err;

    // The context's end wakes the pending read at once.
    const auto hook = ctx->Done().onRaise([conn] { conn->Close(); });
    // Takes the hook off the context on each return path below, as the hook's capture holds a
    // share of the socket.
    struct Unhook {
        const gocompat::ContextPtr& ctx;
        std::uint64_t id;
        ~Unhook() { ctx->Done().remove(id); }
    } unhook{ctx, hook};

    auto sendAll = [&] {
        for (const auto& a : addrs.value) (void)c.WriteTo(dg.value, a);
        return std::chrono::steady_clock::now();
    };
    auto lastSent = sendAll();
    std::vector<std::uint8_t> buf(wire::MaxDatagram);
    for (;;) {
        c.SetReadDeadline(std::chrono::steady_clock::now() + kRound);
        net::AddrPort from;
        auto n = c.ReadFrom(buf, from);
        // Comes before the look at the read result: the hook's Close makes the read fail, and the
        // loop would otherwise take that for a timeout and go on.
        if (ctx->done()) break;
        // Stray packets can keep a read from ever timing out, so the time since the last send
        // decides, not the timeout.
        if (std::chrono::steady_clock::now() - lastSent > kRound) lastSent = sendAll();
        if (!n.ok()) continue;
        const ByteView d(buf.data(), n.value);
        if (std::find(addrs.value.begin(), addrs.value.end(), from) == addrs.value.end()) continue;
        if (d.size() <= 4 || !std::equal(wire::MagicRendezvous.begin(), wire::MagicRendezvous.end(), d.begin()))
            continue;
        const ByteView body = d.subspan(wire::HeaderSize);
        if (d[4] == wire::TypeEnrolled) {
            EnrollResult out;
            // Unmarshal returns an error, so the negation means success. An answer without a token
            // is dropped and the wait goes on.
            if (!wire::Unmarshal(body, out.Enrolled) && !out.Enrolled.Token.empty()) {
                out.Server = from;
                return out;
            }
        } else if (d[4] == wire::TypeError) {
            wire::Error e;
            // A refusal with an unreadable body still ends the enrolment, with empty code and
            // message.
            if (wire::Unmarshal(body, e)) e = {};
            EnrollResult out;
            out.Server = from;
            return {out, ServerError{e.Code, e.Message}.err()};
        }
    }
    return ctx->Err();
}

}  // namespace roamwise::peer
