#pragma once
// Carries local TCP and UDP ports across one peer session. The laptop's
// side (Client) listens on loopback; the host's side (Host) sends to the
// host app's ports. UDP datagrams cross one per session payload; TCP
// connections become streams with byte sequence numbers, cumulative
// acknowledgements, retransmission, a 512 KiB send window and a reordering
// buffer. Only the laptop opens streams.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/gocompat/context.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/net.h"

namespace roamwise::tunnel {

using common::ByteView;
using common::Bytes;
using gocompat::Error;
using gocompat::Result;
namespace net = gocompat::net;

// What a tunnel sends through (a peer session).
class Sender {
public:
    virtual ~Sender() = default;
    virtual Error Send(ByteView payload) = 0;
    // Sets the receiver of incoming payloads.
    virtual void SetHandler(std::function<void(ByteView)> handler) = 0;
};

// A Sender over any object with Send and SetHandler (such as a session).
template <class T>
class SenderOf final : public Sender {
public:
    explicit SenderOf(std::shared_ptr<T> target) : target_(std::move(target)) {}
    Error Send(ByteView payload) override { return target_->Send(payload); }
    void SetHandler(std::function<void(ByteView)> handler) override { target_->SetHandler(std::move(handler)); }

private:
    std::shared_ptr<T> target_;
};
template <class T>
std::shared_ptr<Sender> MakeSender(std::shared_ptr<T> target) {
    return std::make_shared<SenderOf<T>>(std::move(target));
}

// One forwarded port.
struct Forward {
    std::uint8_t Chan = 0;
    std::string Proto;  // "tcp" or "udp"
    int Port = 0;
};
// The GameStream ports; used when no forwards are given.
extern const std::vector<Forward> GameStreamForwards;

inline constexpr std::uint8_t PayloadUDP = 0x01;
inline constexpr std::uint8_t PayloadStream = 0x02;
inline constexpr std::uint8_t FlagSYN = 0x01;
inline constexpr std::uint8_t FlagFIN = 0x02;
inline constexpr std::uint8_t FlagRST = 0x04;
inline constexpr std::size_t StreamHeader = 15;
inline constexpr std::size_t MaxUDPDatagram = 1420;
inline constexpr std::size_t MaxSegment = 1200;
inline constexpr std::size_t SendWindow = 524288;
inline constexpr std::size_t RecvQueue = 1024;
inline constexpr std::uint32_t ReorderLimit = 1048576;

using LogFunc = std::function<void(const std::string&)>;

struct stream;
struct udpPort;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    // Host side: UDP sockets connected to the target ports; TCP dialled per
    // stream. Empty forwards mean GameStreamForwards; an empty target or
    // listen host means "127.0.0.1".
    static Result<std::shared_ptr<Tunnel>> Host(std::shared_ptr<Sender> sender, std::vector<Forward> forwards,
                                                std::string targetHost, std::string listenHost, int offset,
                                                int targetOffset, LogFunc logf = nullptr,
                                                common::Clock& clock = common::systemClock(),
                                                common::Scheduler& scheduler = common::systemScheduler());
    // Laptop side: TCP and UDP listeners on the listen host.
    static Result<std::shared_ptr<Tunnel>> Client(std::shared_ptr<Sender> sender, std::vector<Forward> forwards,
                                                  std::string targetHost, std::string listenHost, int offset,
                                                  int targetOffset, LogFunc logf = nullptr,
                                                  common::Clock& clock = common::systemClock(),
                                                  common::Scheduler& scheduler = common::systemScheduler());
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Host side: forwarded UDP port (Port plus target offset) -> local port
    // of the socket that sends to it.
    std::map<int, int> LocalUDPPorts();
    // Laptop side: channel -> the address its listener has.
    std::map<std::uint8_t, net::AddrPort> ListenAddrs();
    // Ends the tunnel once.
    void Close();
    bool done() const { return done_.raised(); }
    // Streams in the table.
    std::size_t streamCount();

    // UDP datagrams dropped for their size, both directions of this side.
    std::atomic<std::int64_t> Oversize{0};

    // Incoming payloads (installed on the Sender).
    void handle(ByteView payload);
    // One pass of the retransmission timer.
    void timerTick();

    // For fuzzing: a host tunnel that starts no threads. A SYN's dial runs
    // at once on the thread that handles it, and what a stream's writer and
    // reader threads would do runs when the caller asks: pumpForTesting()
    // writes every chunk that waits for a local connection (and passes a
    // received FIN on as the writer does), readForTesting() hands stream
    // `id` what its local connection gave (empty: its end), as the reader
    // does, dropped when the send window has no room. Datagrams the UDP
    // targets send back are not read.
    static Result<std::shared_ptr<Tunnel>> HostForTesting(std::shared_ptr<Sender> sender,
                                                          std::vector<Forward> forwards, std::string targetHost,
                                                          common::Clock& clock, common::Scheduler& scheduler);
    void pumpForTesting();
    void readForTesting(std::uint32_t id, ByteView data);

private:
    Tunnel(std::shared_ptr<Sender> sender, bool host, std::vector<Forward> forwards, std::string targetHost,
           std::string listenHost, int offset, int targetOffset, LogFunc logf, common::Clock& clock,
           common::Scheduler& scheduler);
    void startCommon();
    static Result<std::shared_ptr<Tunnel>> startHost(std::shared_ptr<Tunnel> t);
    Error openUDP(const Forward& f);
    Error listenTCP(const Forward& f);
    void udpLoop(std::shared_ptr<udpPort> p);
    void acceptLoop(std::uint8_t chan, net::TCPListener* l);
    const Forward* forward(std::uint8_t chan) const;
    void spawn(const char* name, std::function<void()> fn);

    // Streams (stream.cpp).
    void handleStream(ByteView frame);
    void dial(std::shared_ptr<stream> s);
    void startStream(const std::shared_ptr<stream>& s);
    void readerTask(std::shared_ptr<stream> s);
    void writerTask(std::shared_ptr<stream> s);
    // The reader's steps: bytes the local connection gave become the next
    // segment once the send window has room (waiting for it when `wait`,
    // else false without room); false once the stream is closed. Its end
    // becomes the FIN.
    bool forwardRead(const std::shared_ptr<stream>& s, ByteView data, bool wait);
    void forwardEnd(const std::shared_ptr<stream>& s);
    // The writer's step: the next chunk queued for the local connection
    // (waited for when `wait`) written to it; an empty chunk ends its
    // output. False when, not waiting, nothing is queued, or once the writer
    // is done (its output closed, ended or failed); a writer that is done
    // closes its output, so nothing more goes to the connection.
    bool writeNext(const std::shared_ptr<stream>& s, net::TCPConn& conn, bool wait);
    void onAck(const std::shared_ptr<stream>& s, std::uint32_t ack);
    void onData(const std::shared_ptr<stream>& s, std::uint32_t seq, ByteView data, bool fin);
    void sendFrame(const stream& s, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, ByteView data);
    void sendAck(const std::shared_ptr<stream>& s);
    void tryFinish(const std::shared_ptr<stream>& s);
    void closeStream(const std::shared_ptr<stream>& s);
    void reset(const std::shared_ptr<stream>& s);

    const std::shared_ptr<Sender> sender_;
    const bool host_;
    std::map<std::uint8_t, Forward> forwards_;
    const std::string targetHost_;
    const std::string listenHost_;
    const int offset_;
    const int toffset_;
    LogFunc logf_;
    common::Clock& clock_;
    common::Scheduler& scheduler_;

    std::mutex mu_;
    std::map<std::uint8_t, std::shared_ptr<udpPort>> udp_;
    std::map<std::uint32_t, std::shared_ptr<stream>> streams_;
    std::uint32_t nextID_ = 1;
    std::vector<std::function<void()>> closers_;
    std::map<std::uint8_t, net::AddrPort> listenAddrs_;
    std::vector<std::unique_ptr<net::TCPListener>> listeners_;
    std::vector<std::thread> threads_;
    common::Timer timer_;
    gocompat::Event done_;
    std::atomic<bool> ticking_{false};
    bool streamsHere_ = false;
};

}  // namespace roamwise::tunnel
