#include "HostCore/Streaming/testing/PortOffset.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include "HostCore/GameStream/GameStreamServer.h"

namespace tolvane::testing {

namespace {

bool bindable(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The lowest offset whose ports all lie above the range the kernel hands
// out as local ports of outgoing connections and unbound sockets: a test
// beside a crowd of connections would otherwise find a port it probed taken
// by then. 1000 when the range can't be read or nothing lies above it.
int lowestOffsetAboveLocalPorts() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (!(in >> low >> high)) return 1000;
    const int first = high + 1 - int(PortLayout::httpsBase);
    return first <= int(PortLayout::maxOffset) - 500 ? std::max(first, 1000) : 1000;
}

}  // namespace

std::uint16_t freeStreamingPortOffset() {
    static thread_local std::mt19937 random(std::random_device{}());
    static const int lowest = lowestOffsetAboveLocalPorts();
    std::uniform_int_distribution<int> pick(lowest, PortLayout::maxOffset);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const PortLayout ports{static_cast<std::uint16_t>(pick(random))};
        if (bindable(SOCK_STREAM, ports.http()) && bindable(SOCK_STREAM, ports.https()) &&
            bindable(SOCK_STREAM, ports.rtsp()) && bindable(SOCK_DGRAM, ports.video()) &&
            bindable(SOCK_DGRAM, ports.control()) && bindable(SOCK_DGRAM, ports.audio()) &&
            bindable(SOCK_DGRAM, ports.mic()) && bindable(SOCK_STREAM, ports.files())) {
            return ports.offset;
        }
    }
    throw std::runtime_error("no free port offset");
}

}  // namespace tolvane::testing
