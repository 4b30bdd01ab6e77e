// Feeds arbitrary bytes as the body of a D-Bus message, as another program
// on the session bus writes it, through sd-bus itself to the readers of the
// replies and signals the backends take from other programs: the file
// manager's FileManager1 properties, the desktop portal's Start results and
// Mutter's SelectionOwnerChanged options. The bytes reach the reader as sd-bus
// hands it a received message (a client and a peer on a socket pair in this
// process; the body goes onto the socket behind a well-formed header), so
// the reader meets what sd-bus lets through. Checks that the readers return
// (sanitizers watch their reads) and keep their promises: the portal's
// streams and the owner's MIME types come out no more than the body could
// hold.
//
// Input: one byte choosing the reader and the body's signature (mostly the
// a{sv} the readers expect), then the body (little-endian).

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/portal/PortalSession.h"

namespace {

using tolvane::platform::FileManagerFinder;
using tolvane::platform::MutterRemoteDesktop;
using tolvane::platform::PortalSession;

// A client bus and its peer, authenticated, on a socket pair. Messages are
// written as raw bytes to the peer's end and read by the client.
struct Pair {
    sd_bus* client = nullptr;
    sd_bus* peer = nullptr;
    int peerFd = -1;
    std::uint32_t serial = 0;

    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        sd_id128_t id;
        if (sd_id128_randomize(&id) < 0 || sd_bus_new(&peer) < 0 || sd_bus_set_fd(peer, fds[0], fds[0]) < 0 ||
            sd_bus_set_server(peer, 1, id) < 0 || sd_bus_set_anonymous(peer, 1) < 0 || sd_bus_start(peer) < 0)
            std::abort();
        if (sd_bus_new(&client) < 0 || sd_bus_set_fd(client, fds[1], fds[1]) < 0 ||
            sd_bus_set_anonymous(client, 1) < 0 || sd_bus_start(client) < 0)
            std::abort();
        peerFd = fds[0];
        for (int i = 0; i < 1000 && sd_bus_is_ready(client) <= 0; ++i) {
            sd_bus_process(peer, nullptr);
            sd_bus_process(client, nullptr);
        }
        if (sd_bus_is_ready(client) <= 0) std::abort();
    }
    ~Pair() {
        sd_bus_flush_close_unref(client);
        sd_bus_flush_close_unref(peer);
    }

    // The message the client reads for a signal with this body; none when
    // sd-bus refuses it (the pair is then spent).
    sd_bus_message* receive(const char* signature, const std::uint8_t* body, std::uint32_t size) {
        std::vector<std::uint8_t> m;
        const auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) m.push_back(std::uint8_t(v >> (8 * i)));
        };
        const auto pad = [&](std::size_t to) {
            while (m.size() % to) m.push_back(0);
        };
        const auto field = [&](std::uint8_t code, char type, const std::string& value) {
            pad(8);
            m.insert(m.end(), {code, 1, std::uint8_t(type), 0});
            if (type == 'g') {
                m.push_back(std::uint8_t(value.size()));
            } else {
                u32(std::uint32_t(value.size()));
            }
            m.insert(m.end(), value.begin(), value.end());
            m.push_back(0);
        };
        m.insert(m.end(), {'l', 4 /* signal */, 1 /* no reply expected */, 1});
        u32(size);
        u32(++serial);
        const std::size_t fieldsLength = m.size();
        u32(0);
        field(1, 'o', "/org/example/Object");
        field(2, 's', "org.example.Interface");
        field(3, 's', "Changed");
        field(8, 'g', signature);
        const std::uint32_t length = std::uint32_t(m.size() - fieldsLength - 4);
        std::memcpy(m.data() + fieldsLength, &length, 4);
        pad(8);
        m.insert(m.end(), body, body + size);
        for (std::size_t done = 0; done < m.size();) {
            const ssize_t n = ::write(peerFd, m.data() + done, m.size() - done);
            if (n <= 0) return nullptr;
            done += std::size_t(n);
        }
        sd_bus_message* got = nullptr;
        for (int i = 0; i < 100 && !got; ++i) {
            if (sd_bus_process(client, &got) < 0) return nullptr;
        }
        return got;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Pair* pair = new Pair;
    if (size < 1 || size > 65536) return 0;
    const int which = data[0] % 3;
    static const char* const signatures[] = {"a{sv}", "a{sv}", "a{sv}", "a{sv}", "a{sv}", "as", "v", "a(ua{sv})"};
    const char* signature = signatures[(data[0] / 3) % 8];
    sd_bus_message* m = pair->receive(signature, data + 1, std::uint32_t(size - 1));
    if (!m) {
        // sd-bus refused the message and closed the connection: a new pair.
        delete pair;
        pair = new Pair;
        return 0;
    }
    switch (which) {
        case 0: {
            const auto locations = FileManagerFinder::readOpenLocations(m);
            if (locations.byObjectPath.size() + locations.byWindow.size() > size) std::abort();
            break;
        }
        case 1: {
            const auto results = PortalSession::readStartResults(m);
            if (results.streams.size() > size) std::abort();
            break;
        }
        case 2: {
            MutterRemoteDesktop::Event change;
            MutterRemoteDesktop::readOwnerChange(m, change);
            if (change.mimeTypes.size() > size) std::abort();
            break;
        }
    }
    sd_bus_message_unref(m);
    return 0;
}
