// The agents' path through real NATs: a lab of network namespaces made by
// the test (root only). One segment stands for the internet
// (203.0.113.0/24) with the server on it; the host's agent sits behind one
// NAT (192.0.2.0/24), the laptop's behind another (198.51.100.0/24). Each
// NAT masquerades and drops unsolicited packets from outside, as a home
// router does. Nothing in the lab has a route out of it.
//
// With both NATs keeping a mapping per inside socket (endpoint-independent)
// hole punching must give a direct session; with a NAT that picks a new
// random port for every destination the session must use the relay. In both
// cases a TCP stream through the tunnel carries data both ways, and the time
// from the laptop agent's start to the first echoed byte is printed.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/agent/config.h"
#include "roamwise/internal/agent/testing/ticket.h"
#include "roamwise/internal/agent/diag.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/noise/keypair.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/token/roamwiseticket.h"
#include "roamwise/internal/token/token.h"

namespace roamwise::agent {
namespace {

using namespace std::chrono_literals;
using common::testing::TempDir;
using gocompat::Context;

std::filesystem::path agentProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "roamwise-agent";
}

// Runs `ip` with these arguments; true when it succeeded.
bool ip(const std::vector<std::string>& args, std::string* err = nullptr) {
    common::ProcessOptions o;
    o.argv = {"ip"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    const auto r = common::runProcess(o, {}, std::chrono::seconds(20));
    if (err) *err = r.err;
    return r.succeeded();
}

// Runs a program inside a namespace.
bool inside(const std::string& ns, const std::vector<std::string>& argv, const std::string& input = "",
            std::string* err = nullptr) {
    common::ProcessOptions o;
    o.argv = {"ip", "netns", "exec", ns};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    if (!input.empty()) o.stdinMode = common::ProcessOptions::Input::pipe;
    const auto r = common::runProcess(o, common::view(input), std::chrono::seconds(20));
    if (err) *err = r.out + r.err;
    return r.succeeded();
}

// Runs `work` on a thread of its own that has entered the namespace; sockets
// it makes (and threads it starts) stay in that namespace.
template <typename F>
void inNamespace(const std::string& ns, F work) {
    std::thread t([&] {
        const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << ns;
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << ns;
        ::close(fd);
        work();
    });
    t.join();
}

// The lab's namespaces, removed (with everything in them) when it goes,
// also when a test fails half-way.
struct Lab {
    std::string prefix = "rwlab" + std::to_string(::getpid()) + "-";
    std::vector<std::string> made;
    std::string problem;
    // The machine can't make namespaces at all (no root, a container without them).
    bool unavailable = false;

    std::string ns(const std::string& name) const { return prefix + name; }

    // Builds the lab; `randomHostNat`: the host's NAT gives every destination a new random port.
    bool build(bool randomHostNat) {
        for (const char* n : {"wan", "srv", "nata", "natb", "mac", "lap"}) {
            std::string err;
            if (!ip({"netns", "add", ns(n)}, &err)) {
                problem = "can't make network namespaces here (" + err + ")";
                unavailable = made.empty();
                return false;
            }
            made.push_back(ns(n));
            ip({"-n", ns(n), "link", "set", "lo", "up"});
        }
        // The internet: one bridge in "wan" joining the server and both NATs.
        bool ok = ip({"-n", ns("wan"), "link", "add", "br0", "type", "bridge"}) &&
                  ip({"-n", ns("wan"), "link", "set", "br0", "up"});
        auto wire = [&](const std::string& a, const std::string& aName, const std::string& b, const std::string& bName) {
            return ip({"link", "add", "rwtmp0", "netns", ns(a), "type", "veth", "peer", "name", "rwtmp1", "netns",
                       ns(b)}) &&
                   ip({"-n", ns(a), "link", "set", "rwtmp0", "name", aName}) &&
                   ip({"-n", ns(b), "link", "set", "rwtmp1", "name", bName}) &&
                   ip({"-n", ns(a), "link", "set", aName, "up"}) && ip({"-n", ns(b), "link", "set", bName, "up"});
        };
        auto address = [&](const std::string& n, const std::string& dev, const std::string& cidr) {
            return ip({"-n", ns(n), "addr", "add", cidr, "dev", dev});
        };
        ok = ok && wire("wan", "tosrv", "srv", "eth0") && wire("wan", "tonata", "nata", "wan") &&
             wire("wan", "tonatb", "natb", "wan") && wire("nata", "lan", "mac", "eth0") &&
             wire("natb", "lan", "lap", "eth0");
        for (const char* port : {"tosrv", "tonata", "tonatb"})
            ok = ok && ip({"-n", ns("wan"), "link", "set", port, "master", "br0"});
        ok = ok && address("srv", "eth0", "203.0.113.10/24") && address("nata", "wan", "203.0.113.20/24") &&
             address("natb", "wan", "203.0.113.30/24") && address("nata", "lan", "192.0.2.1/24") &&
             address("mac", "eth0", "192.0.2.2/24") && address("natb", "lan", "198.51.100.1/24") &&
             address("lap", "eth0", "198.51.100.2/24") &&
             ip({"-n", ns("mac"), "route", "add", "default", "via", "192.0.2.1"}) &&
             ip({"-n", ns("lap"), "route", "add", "default", "via", "198.51.100.1"});
        if (!ok) {
            problem = "couldn't wire the lab's links";
            return false;
        }
        return nat("nata", randomHostNat) && nat("natb", false);
    }

    bool nat(const std::string& n, bool randomPorts) {
        std::string err;
        if (!inside(ns(n), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}, "", &err)) {
            problem = "couldn't switch forwarding on: " + err;
            return false;
        }
        const std::string rules = std::string("table ip lab {\n") +
                                  "  chain masq { type nat hook postrouting priority 100; oifname \"wan\" masquerade" +
                                  (randomPorts ? " fully-random" : "") + "; }\n" +
                                  "  chain inbound { type filter hook forward priority 0; iifname \"wan\" ct state new drop; }\n"
                                  "  chain local { type filter hook input priority 0; iifname \"wan\" ct state new drop; }\n"
                                  "}\n";
        if (!inside(ns(n), {"nft", "-f", "-"}, rules, &err)) {
            problem = "nft refused the NAT rules: " + err;
            return false;
        }
        return true;
    }

    ~Lab() {
        for (auto it = made.rbegin(); it != made.rend(); ++it) ip({"netns", "del", *it});
    }
};

// A TCP echo service on 127.0.0.1:port inside a namespace.
struct Echo {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
    Echo(const std::string& ns, int port) {
        inNamespace(ns, [&] {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        if (fd < 0) return;
        thread = std::thread([this] {
            while (!stop) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                std::thread([c] {
                    char buf[16384];
                    for (;;) {
                        const ssize_t n = ::read(c, buf, sizeof buf);
                        if (n <= 0) break;
                        for (ssize_t off = 0; off < n;) {
                            const ssize_t w = ::write(c, buf + off, static_cast<std::size_t>(n - off));
                            if (w <= 0) break;
                            off += w;
                        }
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Echo() {
        stop = true;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
};

// Connects inside a namespace to 127.0.0.1:port, sends `bytes` random bytes
// and reads them back: true when all came back unchanged.
bool echoes(const std::string& ns, int port, std::size_t bytes) {
    bool ok = false;
    inNamespace(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return;
        }
        const common::Bytes sent = common::crypto::randomBytes(bytes);
        std::thread writer([&] {
            for (std::size_t off = 0; off < sent.size();) {
                const ssize_t w = ::write(fd, sent.data() + off, sent.size() - off);
                if (w <= 0) return;
                off += static_cast<std::size_t>(w);
            }
        });
        common::Bytes got;
        std::uint8_t buf[16384];
        while (got.size() < sent.size()) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        ::close(fd);
        ok = got == sent;
    });
    return ok;
}

struct NatLab : ::testing::Test {
    TempDir dir;
    Bytes seed = common::crypto::randomBytes(32);
    Lab lab;
    std::unique_ptr<server::Server> srv;
    std::vector<std::unique_ptr<common::Subprocess>> agents;

    void TearDown() override {
        for (auto& a : agents) {
            a->kill(SIGTERM);
            a->wait();
        }
        if (srv) srv->Close();
    }

    std::string ticket(const noise::Keypair& kp, const std::string& role, const std::string& name) {
        return testing::signedTicket(seed, kp, "acct_lab", role, name);
    }

    // Starts the agent inside `ns` with the private key on standard input.
    void startAgent(const std::string& ns, const std::string& name, const noise::Keypair& kp,
                    std::vector<std::string> extra) {
        common::ProcessOptions o;
        o.argv = {"ip", "netns", "exec", ns, agentProgram().string(), "run", "-config", (dir / (name + ".json")).string(),
                  "-status", (dir / (name + "-status.json")).string(), "-key-stdin", "-log",
                  (dir / (name + ".log")).string()};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.stdinMode = common::ProcessOptions::Input::pipe;
        o.stdoutMode = common::ProcessOptions::Output::null;
        o.stderrMode = common::ProcessOptions::Output::null;
        auto p = common::Subprocess::spawn(o);
        ASSERT_TRUE(p);
        const std::string line = common::hex(kp.Private) + "\n";
        p->writeInput(common::view(line));
        p->closeInput();
        agents.push_back(std::move(p));
    }

    std::string log(const std::string& name) {
        return common::toString(common::readFile(dir / (name + ".log")).value_or(common::Bytes()));
    }

    // The laptop's session path once data went both ways, and the time it took.
    void run(bool randomHostNat, const std::string& expectedPath) {
        if (::geteuid() != 0) GTEST_SKIP() << "the NAT lab needs root to make network namespaces";
        if (!std::filesystem::exists(agentProgram())) GTEST_SKIP() << "no roamwise-agent at " << agentProgram();
        if (!common::findProgram("ip") || !common::findProgram("nft"))
            GTEST_SKIP() << "the NAT lab needs ip (iproute2) and nft (nftables)";
        if (!lab.build(randomHostNat)) {
            if (lab.unavailable) GTEST_SKIP() << "no NAT lab: " << lab.problem;
            FAIL() << lab.problem;
        }

        // The server on the lab's internet.
        inNamespace(lab.ns("srv"), [&] {
            server::Config sc;
            sc.UDPAddrs = {"203.0.113.10:0"};
            sc.HTTPAddr = "203.0.113.10:0";
            sc.Secret = common::crypto::randomBytes(32);
            const auto kp = common::crypto::ed25519FromSeed(seed);
            sc.TicketKey = Bytes(kp->publicKey.begin(), kp->publicKey.end());
            sc.Logf = [](const std::string&) {};
            auto made = server::Server::New(sc);
            ASSERT_FALSE(made.err) << made.err.text();
            srv = std::move(made.value);
            ASSERT_FALSE(srv->Start());
        });
        ASSERT_TRUE(srv);

        std::mt19937 rng(std::random_device{}());
        const int targetOffset = 1000 + int(rng() % 3000), listenOffset = 5000 + int(rng() % 3000);
        Echo echo(lab.ns("mac"), 47989 + targetOffset);
        ASSERT_GE(echo.fd, 0);

        const auto macKey = noise::GenerateKeypair().value;
        const auto lapKey = noise::GenerateKeypair().value;
        auto config = [&](const std::string& name, const std::string& role, const noise::Keypair& self,
                          const noise::Keypair& other, const std::string& otherName) {
            Config c;
            c.Mode = "account";
            c.Role = role;
            c.Name = name;
            c.Servers = srv->LocalAddrs();
            c.API = "http://" + srv->APIAddr() + "/";
            c.Ticket = ticket(self, role, name);
            c.Peers = {{token::DeviceID(other.Public), common::hex(other.Public), otherName}};
            c.path = (dir / (name + ".json")).string();
            ASSERT_FALSE(c.save());
        };
        config("mac", "host", macKey, lapKey, "lap");
        config("lap", "client", lapKey, macKey, "mac");

        startAgent(lab.ns("mac"), "mac", macKey, {"-target-offset", std::to_string(targetOffset)});
        auto [macStatus, macReady] =
            waitState(Context::Background(), (dir / "mac-status.json").string(), 30s, {"ready"});
        ASSERT_TRUE(macReady) << json::Marshal(macStatus).value << "\n" << log("mac");

        const auto started = std::chrono::steady_clock::now();
        startAgent(lab.ns("lap"), "lap", lapKey, {"-listen-offset", std::to_string(listenOffset)});
        bool through = false;
        while (!through && std::chrono::steady_clock::now() - started < 60s) {
            through = echoes(lab.ns("lap"), 47989 + listenOffset, 1);
            // The agent is a real process: look again shortly.
            if (!through) std::this_thread::sleep_for(50ms);
        }
        const auto tunnelAfter = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(through) << log("lap") << "\n" << log("mac");

        // Both ways, more than one window's worth.
        EXPECT_TRUE(echoes(lab.ns("lap"), 47989 + listenOffset, 1 << 20));

        // The path the session settled on.
        std::string path;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto st = readStatus((dir / "lap-status.json").string());
            const auto* sessions = st.find("sessions");
            if (sessions && sessions->isArray() && !sessions->items().empty()) {
                const auto* p = sessions->items()[0].find("path");
                path = p ? p->text() : "";
                if (path == expectedPath) break;
            }
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(path, expectedPath) << log("lap");
        EXPECT_TRUE(echoes(lab.ns("lap"), 47989 + listenOffset, 1 << 16));
        std::printf("NAT lab (%s): working tunnel after %.2f s, path %s\n",
                    randomHostNat ? "port-randomising NAT at the Mac" : "endpoint-independent NATs",
                    std::chrono::duration<double>(tunnelAfter).count(), path.c_str());
    }
};

TEST_F(NatLab, EndpointIndependentNatsOnBothSidesGiveADirectSession) { run(false, "direct"); }

TEST_F(NatLab, APortRandomisingNatOnOneSideFallsBackToTheRelay) { run(true, "relay"); }

}  // namespace
}  // namespace roamwise::agent
