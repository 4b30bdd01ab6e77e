#pragma once
// Ports that the tests of different processes never share.
//
// A test that runs a server on fixed ports (a set of base ports plus one
// offset, as the host's ports are) picks its offset here. Every port handed
// out is reserved by a write lock on its byte of one lock file that all test
// processes of the machine open (an open-file-description lock: it belongs to
// the open file, so two objects conflict even inside one process, and it goes
// when the process ends, however it ends). A reservation lasts as long as its
// object, the process's for the life of the process, so the ports stay the
// test's while nothing is bound to them yet: a session binds its UDP ports
// only when a client launches it. The lock file is opened close-on-exec: a
// program the test starts is covered by the test's own reservation.
//
// Ports are taken from above the range the kernel hands out as local ports
// of outgoing connections and unbound sockets where it leaves room (so that
// no connection made meanwhile takes one), and only while they can be bound
// for TCP and UDP now (so that a program outside the tests holding one is
// stepped over).

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <span>

namespace common::testing {

class PortReservations {
public:
    struct Options {
        // One file for the whole machine: ports are the machine's.
        std::filesystem::path lockFile = "/tmp/tolvane-test-ports.lock";
        // The ports handed out lie in [lowestPort, highestPort].
        std::uint16_t lowestPort = lowestPortAboveLocalPorts();
        std::uint16_t highestPort = 65535;
        // Where the search starts: somewhere in the range at random (so that
        // processes started together do not all try the same ports first),
        // or at its start.
        bool randomStart = true;
    };

    // Opens (or makes, readable and writable by everyone) the lock file;
    // throws std::runtime_error naming it when it can't.
    explicit PortReservations(Options options);
    PortReservations() : PortReservations(Options{}) {}
    ~PortReservations();
    PortReservations(const PortReservations&) = delete;
    PortReservations& operator=(const PortReservations&) = delete;

    // An offset under which every base plus the offset lies in the range,
    // is reserved by no other object (of this process or another), shares
    // no port with what this object handed out before, and can be bound for
    // TCP and UDP (IPv4 and IPv6) now. Its ports stay reserved until the
    // object goes. Offsets are tried in sequence from where the last search
    // ended; none when every one is taken. Safe from any thread.
    std::optional<std::uint16_t> reserve(std::span<const std::uint16_t> bases);

    // The ports this object holds.
    std::set<std::uint16_t> held() const;

    // The first port above the kernel's local port range
    // (/proc/sys/net/ipv4/ip_local_port_range) when at least 1000 ports lie
    // above it; else 49152, the start of the dynamic ports.
    static std::uint16_t lowestPortAboveLocalPorts();

private:
    bool lock(std::uint16_t port, bool take);

    const Options options_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::set<std::uint16_t> held_;
    std::optional<int> next_;
};

// The process's reservations: an offset as PortReservations::reserve gives
// it, reserved until the process ends. When every offset is taken it waits
// for other test processes to end, and throws std::runtime_error after a
// minute.
std::uint16_t reservedPortOffset(std::span<const std::uint16_t> bases);
inline std::uint16_t reservedPortOffset(std::initializer_list<std::uint16_t> bases) {
    return reservedPortOffset(std::span<const std::uint16_t>(bases.begin(), bases.size()));
}

}  // namespace common::testing
