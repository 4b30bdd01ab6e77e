// Streams: forwarded TCP connections with their own small reliable
// protocol over the session.

#include <algorithm>

#include "common/Thread.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/tunnel/stream.h"

namespace roamwise::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr auto kDialTimeout = 3s;
constexpr auto kSynEvery = 250ms;
// Compared with seg::silent, not seg::retries: the 41st timeout in a row with nothing heard from
// the peer in between resets the stream.
constexpr int kMaxRetries = 40;
// Bounds the segments that one tick looks at per stream, and with them the time spent under the
// stream's lock.
constexpr std::size_t kTimerScan = 64;

// Distance from b to a that survives the wrap of 32-bit sequence numbers: diff(2, 0xFFFFFFFF) is
// 3, where a plain comparison would call 2 the older. It holds while the two are less than 2^31
// apart.
std::int32_t diff(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b); }

// A FIN takes one sequence number although it carries no data, so that it can be acknowledged and
// resent like data.
std::uint32_t segLen(const seg& s) { return s.fin ? 1 : std::uint32_t(s.data.size()); }

// Nobody joins these threads, so fn must own what it uses; the callers capture shared pointers to
// the tunnel and the stream. The name is kept as a pointer and must outlive the start of the
// thread, as a literal does.
void detached(const char* name, std::function<void()> fn) {
    std::thread([name, fn = std::move(fn)] {
        common::setCurrentThreadName(name);
        fn();
    }).detach();
}

}  // namespace

// Layout: the payload type in byte 0, stream id in 1 to 4, flags in 5, channel in 6, sequence
// number in 7 to 10, acknowledgement in 11 to 14, then the data from StreamHeader on. The result
// of Send is dropped because a lost data or FIN segment stays in `unacked` and is sent again.
void Tunnel::sendFrame(const stream& s, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, ByteView data) {
    Bytes f(StreamHeader + data.size());
    f[0] = PayloadStream;
    common::storeBE32(f.data() + 1, s.id);
    f[5] = flags;
    f[6] = s.chan;
    common::storeBE32(f.data() + 7, seq);
    common::storeBE32(f.data() + 11, ack);
    std::copy(data.begin(), data.end(), f.begin() + StreamHeader);
    (void)sender_->Send(f);
}

// The frame has no data and no flags, so the peer never reads its sequence number of 0 as a
// position in the stream.
void Tunnel::sendAck(const std::shared_ptr<stream>& s) {
    std::uint32_t ack;
    {
        std::lock_guard lock(s->mu);
        ack = s->rcvNext;
    }
    sendFrame(*s, 0, 0, ack, {});
}

void Tunnel::handleStream(ByteView frame) {
    if (frame.size() < StreamHeader) return;
    const std::uint32_t id = common::loadBE32(frame.data() + 1);
    const std::uint8_t flags = frame[5];
    const std::uint8_t chan = frame[6];
    const std::uint32_t seq = common::loadBE32(frame.data() + 7);
    const std::uint32_t ack = common::loadBE32(frame.data() + 11);
    const ByteView data = frame.subspan(StreamHeader);

    std::shared_ptr<stream> s;
    {
        std::lock_guard lock(mu_);
        if (auto it = streams_.find(id); it != streams_.end()) {
            s = it->second;
        } else {
            const Forward* f = forward(chan);
            // Only the host side creates a stream from a frame, and only for a SYN on a known TCP
            // forward. Late frames of a stream that is already gone end here without an answer.
            if (!host_ || !(flags & FlagSYN) || !f || f->Proto != "tcp" || done()) return;
            s = std::make_shared<stream>();
            s->id = id;
            s->chan = chan;
            streams_[id] = s;
        }
    }
    if (!s->connection() && host_ && (flags & FlagSYN)) {
        // A new stream (or a SYN repeated while the dial runs).
        bool dialing;
        {
            std::lock_guard lock(s->mu);
            // On the host, synSent marks that a dial has been started. Testing and setting it
            // under one lock keeps a repeated SYN from dialing twice.
            dialing = s->synAcked || s->synSent != common::SteadyTime{};
            if (!dialing) s->synSent = clock_.now();
        }
        if (!dialing) {
            if (streamsHere_) {
                // Runs the dial on the calling thread, so that tests need no waiting.
                dial(s);
            } else {
                detached("rw.tun.dial", [self = shared_from_this(), s] { self->dial(s); });
            }
        }
        return;
    }
    if (flags & FlagRST) {
        closeStream(s);
        return;
    }
    onAck(s, ack);
    if (flags & FlagSYN) {
        // The peer repeats its SYN until it hears something, so a SYN on a connected stream means
        // our answer may have been lost; it is sent again.
        if (s->connection()) sendAck(s);
        return;
    }
    if (!data.empty() || (flags & FlagFIN)) onData(s, seq, data, (flags & FlagFIN) != 0);
}

void Tunnel::dial(std::shared_ptr<stream> s) {
    const Forward* f = forward(s->chan);
    const int port = f->Port + toffset_;
    auto addr = net::ResolveAddr(net::JoinHostPort(targetHost_, std::to_string(port)), true);
    // Carries a failed address lookup into the same result as a failed connect, so both end in the
    // one error path below.
    auto c = addr.ok() ? net::DialTCP(addr.value, kDialTimeout) : Result<std::shared_ptr<net::TCPConn>>(addr.err);
    if (!c.ok()) {
        logf_("roamwise: can't reach the host on port " + std::to_string(port) + ": " + c.err.text());
        {
            std::lock_guard lock(s->mu);
            s->conn = net::TCPConn::Placeholder();
        }
        reset(s);
        return;
    }
    bool closed;
    {
        std::lock_guard lock(s->mu);
        s->conn = c.value;
        s->synAcked = true;
        // The stream may have been closed while the dial ran. closeStream then found no connection
        // to close, so the new one has to be closed here.
        closed = s->closed;
    }
    if (closed || done()) {
        c.value->Close();
        return;
    }
    sendAck(s);
    startStream(s);
}

void Tunnel::startStream(const std::shared_ptr<stream>& s) {
    if (streamsHere_) return;  // pumpForTesting and readForTesting do their work
    auto self = shared_from_this();
    detached("rw.tun.write", [self, s] { self->writerTask(s); });
    detached("rw.tun.read", [self, s] { self->readerTask(s); });
}

void Tunnel::readerTask(std::shared_ptr<stream> s) {
    auto conn = s->connection();
    std::vector<std::uint8_t> buf(MaxSegment);
    for (;;) {
        auto n = conn->Read(buf);
        // A read error and the regular end of input are treated alike: both send a FIN after what
        // was read so far.
        if (!n.ok() || n.value == 0) break;
        if (!forwardRead(s, ByteView(buf.data(), n.value), true)) return;
    }
    forwardEnd(s);
}

// Returns false when the stream is closed or, without `wait`, when the send window has no room;
// the data is not taken then. The segment is stored in `unacked` before it is sent, so an
// acknowledgement that comes back at once finds it.
bool Tunnel::forwardRead(const std::shared_ptr<stream>& s, ByteView data, bool wait) {
    std::uint32_t seq, ack;
    {
        std::unique_lock lock(s->mu);
        const auto room = [&] { return s->inflight + data.size() <= SendWindow || s->closed; };
        if (wait) {
            s->cv.wait(lock, room);
        } else if (!room()) {
            return false;
        }
        if (s->closed) return false;
        seg g;
        g.seq = s->sndNext;
        g.data.assign(data.begin(), data.end());
        g.sentAt = g.first = clock_.now();
        s->sndNext += std::uint32_t(data.size());
        s->inflight += data.size();
        s->unacked.push_back(std::move(g));
        seq = s->unacked.back().seq;
        ack = s->rcvNext;
    }
    sendFrame(*s, 0, seq, ack, data);
    return true;
}

void Tunnel::forwardEnd(const std::shared_ptr<stream>& s) {
    std::uint32_t seq, ack;
    {
        std::lock_guard lock(s->mu);
        if (s->closed) return;
        seg g;
        g.seq = s->sndNext;
        g.fin = true;
        g.sentAt = g.first = clock_.now();
        // The FIN uses up its sequence number but is not counted in `inflight`, so it need not
        // wait for room in the window.
        s->sndNext += 1;
        s->unacked.push_back(std::move(g));
        s->finSent = true;
        seq = s->unacked.back().seq;
        ack = s->rcvNext;
    }
    sendFrame(*s, FlagFIN, seq, ack, {});
}

void Tunnel::writerTask(std::shared_ptr<stream> s) {
    auto conn = s->connection();
    while (writeNext(s, *conn, true)) {
    }
}

// Writes one queued chunk to the local connection and returns whether to go on. The chunk is taken
// out under the lock but written without it, so onData can keep queueing while Write blocks.
bool Tunnel::writeNext(const std::shared_ptr<stream>& s, net::TCPConn& conn, bool wait) {
    Bytes chunk;
    {
        std::unique_lock lock(s->omu);
        if (wait) s->ocv.wait(lock, [&] { return !s->out.empty() || s->outClosed; });
        if (s->outClosed || s->out.empty()) return false;
        chunk = std::move(s->out.front());
        s->out.pop_front();
    }
    bool more = true;
    // An empty chunk is the end mark that onData queues for a FIN. Only the writing direction is
    // shut, as the local side may still have data to send.
    if (chunk.empty()) {
        (void)conn.CloseWrite();
        {
            std::lock_guard lock(s->mu);
            s->finDelivered = true;
        }
        tryFinish(s);
        more = false;
    } else if (conn.Write(chunk)) {
        reset(s);
        more = false;
    }
    if (!more) {
        std::lock_guard lock(s->omu);
        s->outClosed = true;
    }
    return more;
}

void Tunnel::pumpForTesting() {
    std::vector<std::shared_ptr<stream>> all;
    {
        std::lock_guard lock(mu_);
        // Works on a copy, because writeNext may close a stream, and closeStream locks mu_ and
        // erases from this map.
        for (auto& [id, s] : streams_) all.push_back(s);
    }
    for (auto& s : all) {
        auto conn = s->connection();
        if (!conn) continue;  // its dial failed or has not run
        while (writeNext(s, *conn, false)) {
        }
    }
}

void Tunnel::readForTesting(std::uint32_t id, ByteView data) {
    std::shared_ptr<stream> s;
    {
        std::lock_guard lock(mu_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        s = it->second;
    }
    {
        std::lock_guard lock(s->mu);
        // No local connection yet, or the reader already saw its end.
        if (!s->conn || !s->synAcked || s->finSent) return;
    }
    if (data.empty()) {
        forwardEnd(s);
    } else {
        (void)forwardRead(s, data.subspan(0, std::min(data.size(), MaxSegment)), false);
    }
}

// Handles the acknowledgement that each frame carries. It is cumulative: `ack` is the next
// sequence number that the peer expects. Any frame that gets here also shows that the peer is
// alive, which `heard` records for timerTick.
void Tunnel::onAck(const std::shared_ptr<stream>& s, std::uint32_t ack) {
    std::optional<seg> resend;
    bool finish;
    {
        std::lock_guard lock(s->mu);
        s->synAcked = true;
        ++s->heard;
        const auto now = clock_.now();
        if (!s->unacked.empty() && ack == s->unacked.front().seq) {
            ++s->dupAcks;
            seg& f = s->unacked.front();
            // The third repeated acknowledgement shows that later frames arrive while the first
            // segment is missing, so it is resent without waiting for the timer. After that it
            // goes out again at most once per srtt.
            if (s->dupAcks >= 3 && (f.retries == 0 || now - f.sentAt > s->srtt)) {
                f.sentAt = now;
                ++f.retries;
                resend = f;
            }
        }
        if (!resend) {
            bool removed = false;
            while (!s->unacked.empty()) {
                const seg& f = s->unacked.front();
                // A segment leaves only when covered to its end: with 50 bytes from 100 on, ack
                // 149 keeps it and ack 150 removes it.
                if (diff(ack, f.seq + segLen(f)) < 0) break;
                // Measures the round trip only on a segment that was never resent, since otherwise
                // it is unclear which sending was answered. A new sample counts for one eighth: 40
                // ms and a sample of 120 ms give (120 + 280) / 8 = 50 ms.
                if (!removed && f.retries == 0 && (s->unacked.size() == 1 || ack == s->unacked[1].seq))
                    s->srtt = (now - f.first + 7 * s->srtt) / 8;
                if (f.fin) s->finAcked = true;
                s->inflight -= f.data.size();
                s->unacked.pop_front();
                removed = true;
            }
            if (removed) {
                s->dupAcks = 0;
                s->cv.notify_all();
            }
        }
        finish = s->finAcked && s->finRecv && s->finDelivered;
    }
    if (resend) {
        std::uint32_t ack2;
        {
            std::lock_guard lock(s->mu);
            ack2 = s->rcvNext;
        }
        sendFrame(*s, resend->fin ? FlagFIN : 0, resend->seq, ack2, resend->data);
        return;
    }
    if (finish) tryFinish(s);
}

// Takes segments in order, keeps early ones in `ooo`, and answers nearly every case with an
// acknowledgement of rcvNext. For an early segment that repeats the old number, which the sender
// counts in dupAcks; for an old one it replaces an answer that may have been lost.
void Tunnel::onData(const std::shared_ptr<stream>& s, std::uint32_t seq, ByteView data, bool fin) {
    std::unique_lock lock(s->mu);
    if (s->closed) return;
    if (s->finRecv) {
        lock.unlock();
        sendAck(s);
        return;
    }
    const std::int32_t ahead = diff(seq, s->rcvNext);
    if (ahead > 0) {
        if (!s->ooo.count(seq) && std::uint32_t(ahead) < ReorderLimit) {
            seg g;
            g.seq = seq;
            g.data.assign(data.begin(), data.end());
            g.fin = fin;
            s->ooo.emplace(seq, std::move(g));
        }
        lock.unlock();
        sendAck(s);
        return;
    }
    if (ahead < 0) {
        lock.unlock();
        sendAck(s);
        return;
    }
    std::vector<Bytes> chunks;
    const std::size_t waiting = s->waiting();
    seg cur;
    cur.seq = seq;
    cur.data.assign(data.begin(), data.end());
    cur.fin = fin;
    bool fromStore = false;
    for (;;) {
        if (cur.fin) {
            if (chunks.size() + waiting < RecvQueue) {
                s->rcvNext += 1;
                s->finRecv = true;
                chunks.emplace_back();
            } else if (fromStore) {
                s->ooo.emplace(cur.seq, std::move(cur));
            }
            break;
        }
        // Data stops one place short of RecvQueue, so the end mark of a FIN still finds room. A
        // segment refused here leaves rcvNext as it was and is not acknowledged, so the peer sends
        // it again.
        if (chunks.size() + waiting >= RecvQueue - 1) {
            if (fromStore) s->ooo.emplace(cur.seq, std::move(cur));
            break;
        }
        s->rcvNext += std::uint32_t(cur.data.size());
        chunks.push_back(std::move(cur.data));
        auto it = s->ooo.find(s->rcvNext);
        if (it == s->ooo.end()) break;
        cur = std::move(it->second);
        s->ooo.erase(it);
        fromStore = true;
    }
    bool overflow = false;
    {
        // `dmu` is taken before `mu` is released, so two threads queue their chunks in the order
        // in which they advanced rcvNext. Releasing `mu` first would let later bytes overtake
        // earlier ones.
        std::lock_guard deliver(s->dmu);
        lock.unlock();
        std::lock_guard o(s->omu);
        for (auto& c : chunks) {
            // rcvNext already covers these chunks and the peer won't resend them, so dropping one
            // would leave a hole. The stream is reset instead.
            if (s->out.size() >= RecvQueue) {
                overflow = true;
                break;
            }
            s->out.push_back(std::move(c));
        }
    }
    s->ocv.notify_all();
    if (overflow) {
        reset(s);
        return;
    }
    sendAck(s);
}

void Tunnel::tryFinish(const std::shared_ptr<stream>& s) {
    bool finish;
    {
        std::lock_guard lock(s->mu);
        // Closing before the writer reached the end would lose what still
        // waits in `out`.
        finish = s->finRecv && s->finAcked && s->finDelivered;
    }
    if (finish) closeStream(s);
}

// Only the first call does the work; later ones return at `closed`. Both condition variables are
// notified so that waiting reader and writer threads can leave. Callers must not hold `mu`, `omu`
// or `mu_`, which are locked here one after the other.
void Tunnel::closeStream(const std::shared_ptr<stream>& s) {
    std::shared_ptr<net::TCPConn> conn;
    {
        std::lock_guard lock(s->mu);
        if (s->closed) return;
        s->closed = true;
        conn = s->conn;
        s->cv.notify_all();
    }
    {
        std::lock_guard lock(s->omu);
        s->outClosed = true;
    }
    s->ocv.notify_all();
    if (conn) conn->Close();
    std::lock_guard lock(mu_);
    // The id may already belong to a newer stream, which must stay in the map.
    if (auto it = streams_.find(s->id); it != streams_.end() && it->second == s) streams_.erase(it);
}

// For ending a stream from this side. A received RST goes to closeStream directly, so one RST is
// not answered with another.
void Tunnel::reset(const std::shared_ptr<stream>& s) {
    sendFrame(*s, FlagRST, 0, 0, {});
    closeStream(s);
}

void Tunnel::timerTick() {
    if (done() || ticking_.exchange(true)) return;
    struct Clear {
        std::atomic<bool>& f;
        ~Clear() { f.store(false); }
    } clear{ticking_};
    // Declared after the check above, so a call turned away because another tick is running
    // doesn't clear that tick's flag.
    std::vector<std::shared_ptr<stream>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, s] : streams_) all.push_back(s);
    }
    const auto now = clock_.now();
    for (auto& s : all) {
        std::vector<seg> marked;
        bool syn = false;
        std::uint32_t ack;
        {
            std::lock_guard lock(s->mu);
            if (s->closed) continue;
            // Three round trips within fixed limits: an srtt of 10 ms gives 60 ms, 100 ms gives
            // 300 ms, and 500 ms gives 1 s.
            const auto rto = std::clamp<common::Duration>(3 * s->srtt, 60ms, 1s);
            // The SYN is not kept in `unacked`, so the client side repeats it here until any frame
            // from the host sets synAcked.
            if (!host_ && !s->synAcked && now - s->synSent > kSynEvery) {
                s->synSent = now;
                syn = true;
            }
            std::size_t n = 0;
            for (auto& g : s->unacked) {
                if (n++ >= kTimerScan) break;
                if (now - g.sentAt > rto) {
                    g.sentAt = now;
                    ++g.retries;
                    // Anything heard since this segment's last timeout starts its count again, so
                    // a slow but living peer is not given up. At the 60 ms floor, 41 silent
                    // timeouts take at least 2.46 s.
                    if (g.heardAt != s->heard) {
                        g.heardAt = s->heard;
                        g.silent = 0;
                    }
                    ++g.silent;
                    marked.push_back(g);
                }
            }
            ack = s->rcvNext;
        }
        if (std::any_of(marked.begin(), marked.end(), [](const seg& g) { return g.silent > kMaxRetries; })) {
            reset(s);
            continue;
        }
        // Sends from copies after the lock is released. The sequence numbers stay the same, but
        // the acknowledgement is the current one.
        for (const auto& g : marked) sendFrame(*s, g.fin ? FlagFIN : 0, g.seq, ack, g.data);
        if (syn) sendFrame(*s, FlagSYN, 0, ack, {});
    }
}

}  // namespace roamwise::tunnel
