// The cryptographic half of a session: the handshake carried in packets
// 0x22 and 0x23, key pairs and their receiver indexes, rekeying, and the
// data packets 0x30.

#include <algorithm>

#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/peer/agent.h"
#include "roamwise/internal/peer/session.h"
#include "roamwise/internal/wire/labels.h"

namespace roamwise::peer {

using namespace std::chrono_literals;

namespace {

// Answered handshakes that may wait for their first data packet; a fifth pushes out the oldest.
constexpr std::size_t kAnsweredMax = 4;
// Ephemeral keys remembered to refuse their reuse; the oldest is forgotten first.
constexpr std::size_t kSpentMax = 256;
// How long packets under a replaced key pair are still accepted, which covers those in flight
// during a rekey.
constexpr auto kPrevKeep = 30s;
// Requests are ignored until the current pair is older than this, so a repeated or late one does
// not discard keys just agreed.
constexpr auto kRekeyRequestMinAge = 250ms;

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    std::array<std::uint8_t, 4> b;
    common::storeBE32(b.data(), v);
    return b;
}

// Four zero bytes, then the big-endian counter exactly as it stands in the packet header: counter
// 5 gives eleven zero bytes and 05.
std::array<std::uint8_t, noise::AEAD::NonceSize> nonceFor(const std::uint8_t* counter8) {
    std::array<std::uint8_t, noise::AEAD::NonceSize> n{};
    std::copy(counter8, counter8 + 8, n.begin() + 4);
    return n;
}

}  // namespace

// On failure localIdx stays registered with the agent; giving it back is up to the caller.
gocompat::Result<std::shared_ptr<keypair>> newKeypair(const noise::Key32& send, const noise::Key32& recv,
                                                       std::uint32_t localIdx, std::uint32_t remoteIdx,
                                                       common::SteadyTime now) {
    auto s = noise::NewAEAD(send);
    if (!s.ok()) return s.err;
    auto r = noise::NewAEAD(recv);
    if (!r.ok()) return r.err;
    auto kp = std::make_shared<keypair>();
    kp->send = std::move(s.value);
    kp->recv = std::move(r.value);
    kp->localIdx = localIdx;
    kp->remoteIdx = remoteIdx;
    kp->created = now;
    return kp;
}

// Both sides mix this into the handshake, so a message made for another session id does not open.
Bytes Session::prologue() const {
    Bytes p = common::toBytes(wire::labels::NoisePrologue);
    common::append(p, p_.id);
    return p;
}

// ---- the handshake ----

void Session::sendHS1() {
    auto a = agent_.lock();
    if (!a) return;
    Bytes packet;
    {
        std::lock_guard lock(mu_);
        // A pending handshake is repeated byte for byte. The responder answers identical bytes
        // from its memory, whereas a new message 1 would replace hs_, the only state able to read
        // a reply to the first.
        if (hs_) {
            packet = hs1_;
        } else if (!cur_ || rekeying_) {
            const std::uint32_t idx = a->newIdx(shared_from_this());
            hs_.emplace(true, prologue(), static_, p_.peerStatic);
            // The index travels as the handshake payload. The other side puts it into its data
            // packets, where handleData uses it to find the key pair.
            const auto idxBytes = be32(idx);
            auto msg = hs_->WriteMessage1(idxBytes);
            if (!msg.ok()) {
                a->dropIdx(idx);
                hs_.reset();
                return;
            }
            pendingIdx_ = idx;
            // Type byte, 16-byte session id, then the handshake message from offset 17.
            hs1_.clear();
            hs1_.push_back(PktHandshake1);
            common::append(hs1_, p_.id);
            common::append(hs1_, msg.value);
            packet = hs1_;
        } else {
            return;
        }
        lastHS1_ = now();
    }
    writePath(packet);
}

// Answers message 1 as the responder. The new key pair is only parked in answered_; handleData
// promotes it when a data packet opens under it, which proves that the initiator holds the same
// keys.
void Session::handleHS1(ByteView packet, const net::AddrPort& from, bool viaRelay) {
    // 49 bytes reach to the end of the ephemeral key: 1 for the type, 16 for the id, 32 for the
    // key at offsets 17 to 48.
    if (p_.initiator || packet.size() < 49 || !std::equal(p_.id.begin(), p_.id.end(), packet.begin() + 1)) return;
    noise::Key32 ephemeral;
    std::copy(packet.begin() + 17, packet.begin() + 49, ephemeral.begin());
    {
        std::unique_lock lock(mu_);
        for (const auto& a : answered_) {
            // An exact repeat means that message 2 may have been lost, so the stored one goes out
            // again and the key pair stays the same.
            if (std::equal(a.hs1.begin(), a.hs1.end(), packet.begin(), packet.end())) {
                const bool ok = replies_.take(now());
                const Bytes hs2 = a.hs2;
                lock.unlock();
                if (ok) writeVia(hs2, from, viaRelay);
                return;
            }
        }
        // A known ephemeral key in a packet that is not an exact repeat is dropped here, before
        // any key agreement and without counting in Rejected.
        if (std::find(spent_.begin(), spent_.end(), ephemeral) != spent_.end()) return;
    }
    auto a = agent_.lock();
    if (!a) return;
    noise::Handshake hs(false, prologue(), static_, p_.peerStatic);
    auto payload = hs.ReadMessage1(packet.subspan(17));
    if (!payload.ok() || payload.value.size() != 4) {
        ++Rejected;
        return;
    }
    const std::uint32_t remoteIdx = common::loadBE32(payload.value.data());
    // From here on each failure must give idx back to the agent.
    const std::uint32_t idx = a->newIdx(shared_from_this());
    auto msg2 = hs.WriteMessage2(be32(idx));
    if (!msg2.ok()) {
        a->dropIdx(idx);
        return;
    }
    const auto [sendKey, recvKey] = hs.TransportKeys().value;
    auto kp = newKeypair(sendKey, recvKey, idx, remoteIdx, now());
    if (!kp.ok()) {
        a->dropIdx(idx);
        return;
    }
    Bytes hs2;
    hs2.push_back(PktHandshake2);
    common::append(hs2, p_.id);
    common::append(hs2, msg2.value);
    bool ok;
    {
        std::lock_guard lock(mu_);
        // Data under the evicted pair's index no longer finds keys, so its initiator has to begin
        // a new handshake.
        if (answered_.size() >= kAnsweredMax) {
            a->dropIdx(answered_.front().kp->localIdx);
            answered_.pop_front();
        }
        answered_.push_back({Bytes(packet.begin(), packet.end()), hs2, kp.value});
        if (spent_.size() >= kSpentMax) spent_.pop_front();
        // Recorded only after message 1 has opened, so packets that fail to open cannot push real
        // keys out of the list.
        spent_.push_back(ephemeral);
        hs1_.assign(packet.begin(), packet.end());
        // The key pair is kept even when no reply may go out now; the initiator's repeat is then
        // answered from answered_.
        ok = replies_.take(now());
    }
    if (ok) writeVia(hs2, from, viaRelay);
}

// Completes the initiator's pending handshake and makes its key pair current at once, without the
// parking that handleHS1 needs.
void Session::handleHS2(ByteView packet) {
    if (!p_.initiator || packet.size() <= 16 || !std::equal(p_.id.begin(), p_.id.end(), packet.begin() + 1)) return;
    bool first;
    std::vector<std::string> logs;
    {
        std::lock_guard lock(mu_);
        // Success clears hs_, so a second copy of message 2 ends here.
        if (!hs_ || (cur_ && !rekeying_)) return;
        auto payload = hs_->ReadMessage2(packet.subspan(17));
        if (!payload.ok() || payload.value.size() != 4) {
            // hs_ stays in place, so the genuine message 2 can still complete the handshake after
            // a forged one.
            ++Rejected;
            return;
        }
        const auto [sendKey, recvKey] = hs_->TransportKeys().value;
        auto kp = newKeypair(sendKey, recvKey, pendingIdx_, common::loadBE32(payload.value.data()), now());
        if (!kp.ok()) return;
        first = !cur_;
        promoteLocked(kp.value, logs);
        hs_.reset();
        hs1_.clear();
        rekeying_ = false;
        // The index now belongs to the new key pair and is no longer pending.
        pendingIdx_ = 0;
    }
    // Lines gathered under mu_ are written after its release, so logging never holds up the
    // session.
    for (const auto& l : logs) log(l);
    // The responder switches to the new keys only when a packet opens under them; this one makes
    // that happen even if there is no other data to send.
    const std::uint8_t keepalive[1] = {CtlKeepalive};
    (void)Send(keepalive);
    if (first) markEstablished();
}

// Call with mu_ held. With pairs A, B and C promoted in turn, C's promotion gives A's index back
// to the agent, keeps B for receiving and sends under C.
void Session::promoteLocked(std::shared_ptr<keypair> kp, std::vector<std::string>& logs) {
    auto a = agent_.lock();
    if (prev_ && a) a->dropIdx(prev_->localIdx);
    const bool had = cur_ != nullptr;
    prev_ = std::move(cur_);
    prevUntil_ = now() + kPrevKeep;
    cur_ = std::move(kp);
    // The first key pair is not a rekey and is neither counted nor logged.
    if (had) {
        ++rekeys_;
        logs.push_back("roamwise: session " + shortID() + " rekeyed (" + std::to_string(rekeys_) + ")");
    }
}

// Call with mu_ held. Only clears the last attempt and sets the flag that lets sendHS1 build a
// fresh message 1; data goes on under the current pair meanwhile.
void Session::startRekeyLocked() {
    rekeying_ = true;
    hs_.reset();
    hs1_.clear();
    // An unfinished attempt gives its index back, but the index of the pair in use must stay
    // registered.
    if (pendingIdx_ != 0 && (!cur_ || pendingIdx_ != cur_->localIdx)) {
        if (auto a = agent_.lock()) a->dropIdx(pendingIdx_);
    }
    pendingIdx_ = 0;
}

// ---- data ----

Error Session::Send(ByteView payload) {
    std::shared_ptr<keypair> kp;
    {
        std::lock_guard lock(mu_);
        // The shared copy keeps the ciphers alive if a rekey replaces the pair while this packet
        // is being sealed.
        kp = cur_;
    }
    if (!kp) return ErrNotEstablished;
    if (payload.size() > MaxPayload)
        return Error::New("roamwise: payload " + std::to_string(payload.size()) + " > " + std::to_string(MaxPayload));
    // The atomic step gives concurrent senders different counters and so different nonces, as the
    // AEAD requires. A number is spent even if the write fails later.
    const std::uint64_t counter = kp->ctr.fetch_add(1, std::memory_order_relaxed);
    if (counter >= MaxCounter) return ErrKeyWornOut;
    std::uint8_t header[DataHeaderSize];
    header[0] = PktData;
    common::storeBE32(header + 1, kp->remoteIdx);
    common::storeBE64(header + 5, counter);
    // The header is authenticated along with the payload, so a changed index or counter makes Open
    // fail.
    const Bytes sealed = kp->send->Seal(nonceFor(header + 5), payload, ByteView(header, DataHeaderSize));
    Bytes packet;
    packet.reserve(DataHeaderSize + sealed.size());
    packet.insert(packet.end(), header, header + DataHeaderSize);
    common::append(packet, sealed);
    lastSend_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wallNow().time_since_epoch()).count(),
                    std::memory_order_relaxed);
    TxBytes.fetch_add(std::int64_t(payload.size()), std::memory_order_relaxed);
    if (!writePath(packet)) return ErrNotEstablished;
    return {};
}

void Session::handleData(ByteView packet, const net::AddrPort& from, bool viaRelay) {
    if (packet.size() <= DataHeaderSize + noise::AEAD::Overhead - 1) return;  // 28 bytes or fewer
    const std::uint32_t idx = common::loadBE32(packet.data() + 1);
    const std::uint64_t counter = common::loadBE64(packet.data() + 5);
    std::shared_ptr<keypair> kp;
    bool fromAnswered = false;
    {
        std::lock_guard lock(mu_);
        if (cur_ && cur_->localIdx == idx) {
            kp = cur_;
        } else if (prev_ && prev_->localIdx == idx && now() < prevUntil_) {
            kp = prev_;
        } else {
            for (const auto& a : answered_) {
                if (a.kp->localIdx == idx) {
                    kp = a.kp;
                    fromAnswered = true;
                    break;
                }
            }
        }
    }
    // An unknown or expired index is dropped without counting in Rejected.
    if (!kp) return;
    auto plain = kp->recv->Open(nonceFor(packet.data() + 5), packet.subspan(DataHeaderSize),
                                packet.first(DataHeaderSize));
    if (!plain) {
        ++Rejected;
        return;
    }
    std::vector<std::string> logs;
    {
        std::lock_guard lock(mu_);
        // Checked only after the packet has opened, so a forged counter cannot move the window.
        if (!kp->replay.check(counter)) {
            ++Rejected;
            return;
        }
        // mu_ was free during decryption, so another thread may have promoted or evicted this
        // pair. Promoting it twice would make it current and previous at once.
        if (fromAnswered && std::any_of(answered_.begin(), answered_.end(),
                                        [&](const answeredHS& a) { return a.kp == kp; })) {
            auto a = agent_.lock();
            for (const auto& other : answered_)
                if (other.kp != kp && a) a->dropIdx(other.kp->localIdx);
            answered_.clear();
            promoteLocked(kp, logs);
        }
        // The responder takes its path from each packet that opens and is not a replay; the
        // initiator only notes that its direct path is alive.
        if (!p_.initiator) {
            setPathLocked(viaRelay, from, logs);
        } else if (!viaRelay && path_ == pathKind::direct && from == direct_) {
            lastDirectRx_ = now();
        }
    }
    for (const auto& l : logs) log(l);
    // Follows the promotion and the path update, so keys and route are in place by then. It runs
    // for each accepted packet, so markEstablished must bear repeated calls.
    if (!p_.initiator) markEstablished();
    RxBytes.fetch_add(std::int64_t(plain->size()), std::memory_order_relaxed);
    RxPkts.fetch_add(1, std::memory_order_relaxed);

    const Bytes& payload = *plain;
    // One-byte payloads with other values fall through to the handler as ordinary data.
    if (payload.size() == 1) {
        switch (payload[0]) {
        case CtlKeepalive:
            return;
        case CtlRekey:
            if (p_.initiator) {
                std::lock_guard lock(mu_);
                if (cur_ && now() - cur_->created > kRekeyRequestMinAge && !rekeying_) startRekeyLocked();
            }
            return;
        case CtlGoodbye:
            if (!goodbyeReceived_.exchange(true)) log("roamwise: session " + shortID() + " ended by the other device");
            Close();
            return;
        default:
            break;
        }
    }
    if (payload.size() == PingPayloadSize && (payload[0] == PingByte || payload[0] == PongByte)) {
        handlePing(payload);
        return;
    }
    std::function<void(ByteView)> handler;
    {
        std::lock_guard lock(mu_);
        // Copied so that it runs without mu_; a handler may call Send, which takes that lock
        // itself.
        handler = handler_;
    }
    if (handler) handler(payload);
}

}  // namespace roamwise::peer
