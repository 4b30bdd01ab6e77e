// The agent's run modes against the real in-process server: the local self
// test (paired mode end to end, with a forwarded port and the speed test),
// and account mode with tickets, the device-token API and a forwarded port.
#include <gtest/gtest.h>

#include <thread>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/testing/PortReservations.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/agent/account.h"
#include "roamwise/internal/agent/config.h"
#include "roamwise/internal/agent/testing/ticket.h"
#include "roamwise/internal/agent/diag.h"
#include "roamwise/internal/gocompat/http.h"
#include "roamwise/internal/peer/config.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/token/roamwiseticket.h"
#include "roamwise/internal/token/token.h"

namespace roamwise::agent {
namespace {

using namespace std::chrono_literals;
using common::testing::TempDir;
using gocompat::Context;
namespace http = gocompat::http;

// Offsets that move the forwarded ports away from the well-known ones
// (and from each other): the host's targets at port + t, the laptop's
// listeners at port + l; each offset's ports (the paired mode's forwards,
// the speed test's among them) are this test process's.
struct Offsets {
    int t, l;
};
// Both offsets are reserved for the whole list of forwarded ports, not just the one the test
// contacts, since a run opens listeners for all of them at the same shift.
Offsets pickOffsets() {
    std::vector<std::uint16_t> ports;
    for (const auto& f : pairedForwards()) ports.push_back(std::uint16_t(f.Port));
    const int t = common::testing::reservedPortOffset(ports);
    return {t, common::testing::reservedPortOffset(ports)};
}

// A stand-in for the host's HTTP port behind the host's tunnel.
std::unique_ptr<http::Server> fakeHost(int port) {
    // Only /serverinfo answers 200 and any other path gets 404. A port that can't be opened yields
    // a null pointer, so each caller asserts the result before going on.
    auto s = http::Server::Listen("127.0.0.1:" + std::to_string(port), [](const http::Request& r) {
        if (r.Path != "/serverinfo") return http::Response{404, "text/plain", "no\n"};
        return http::Response{200, "text/xml", "<root status_code=\"200\"><hostname>test</hostname></root>"};
    }, {});
    return s.ok() ? std::move(s.value) : nullptr;
}

TEST(SelfTest, LocalPassesThroughTheTunnel) {
    const auto off = pickOffsets();
    auto host = fakeHost(47989 + off.t);
    ASSERT_TRUE(host);
    selftestOpts o;
    o.listenOffset = off.l;
    o.targetOffset = off.t;
    const auto r = selftest(Context::Background(), o);
    const auto v = r.toJSON();
    EXPECT_TRUE(r.ok) << json::MarshalIndent(v, "", " ").value;
    std::vector<std::string> names;
    for (const auto& c : r.checks) names.push_back(c.name);
    // The whole list is compared, order included, because other assertions reach single checks by
    // position: 6 is the /serverinfo request and 7 the speed test.
    EXPECT_EQ(names, (std::vector<std::string>{"temp folder", "test server", "test host identity",
                                               "test host agent online", "test laptop identity",
                                               "laptop connects to the host",
                                               "Korvel host answers /serverinfo through the tunnel",
                                               "speed test through the tunnel"}));
    ASSERT_TRUE(r.path);
    const auto* kind = r.path->find("kind");
    ASSERT_TRUE(kind);
    // Either path passes, since which one wins depends on the machine the test runs on. The
    // relay-only case is forced in the next test.
    EXPECT_TRUE(kind->text() == "direct" || kind->text() == "relay") << kind->text();
    // Members keep their insertion order, and the mode has to come first in the report.
    ASSERT_EQ(v.members()[0].first, "mode");
    EXPECT_EQ(v.members()[0].second.text(), "local");
    ASSERT_TRUE(r.speed);
    EXPECT_GT(r.speed->find("bulk_mbps")->asFloat(), 0);
    // Nine characters cover exactly "HTTP 200,"; whatever follows in the detail is left open.
    EXPECT_EQ(r.checks[6].detail.substr(0, 9), "HTTP 200,");
}

TEST(SelfTest, WithoutHostFailsOnlyTheServerInfoCheck) {
    const auto off = pickOffsets();
    selftestOpts o;
    o.listenOffset = off.l;
    o.targetOffset = off.t;
    o.relay = true;
    const auto r = selftest(Context::Background(), o);
    EXPECT_FALSE(r.ok);
    // This assertion is fatal because the lines below index entries 6 and 7.
    ASSERT_EQ(r.checks.size(), 8u);
    EXPECT_FALSE(r.checks[6].ok);
    EXPECT_NE(r.checks[6].detail.find("(is the Korvel host running?)"), std::string::npos) << r.checks[6].detail;
    EXPECT_TRUE(r.checks[7].ok) << r.checks[7].detail;
    EXPECT_EQ(r.path->find("kind")->text(), "relay");
}

// ---- account mode ----

struct Account : ::testing::Test {
    TempDir dir;
    // The seed plays the account service's private key. The server is given only the public half,
    // and ticket() signs with the seed, so any ticket made here verifies on this server.
    Bytes seed = common::crypto::randomBytes(32);
    std::unique_ptr<server::Server> srv;
    // One entry for each agent started, in starting order: the context that stops it and the
    // thread it runs on. An entry left here is cancelled and joined in TearDown.
    std::vector<std::pair<gocompat::ContextPtr, std::thread>> runs;

    void SetUp() override {
        server::Config sc;
        sc.UDPAddrs = {"127.0.0.1:0"};
        // The HTTP side also gets a port from the system. config() reads both real addresses from
        // the server, so it can be used only once SetUp has started it.
        sc.HTTPAddr = "127.0.0.1:0";
        sc.Secret = common::crypto::randomBytes(32);
        const auto kp = common::crypto::ed25519FromSeed(seed);
        sc.TicketKey = Bytes(kp->publicKey.begin(), kp->publicKey.end());
        sc.Logf = [](const std::string&) {};
        auto made = server::Server::New(sc);
        ASSERT_FALSE(made.err) << made.err.text();
        srv = std::move(made.value);
        // A fatal failure in SetUp skips the test body but not TearDown, which is why TearDown
        // checks srv before closing it.
        ASSERT_FALSE(srv->Start());
    }
    void TearDown() override {
        // The cancel must come before the join, as an agent runs until its context ends and the
        // join would otherwise never return. The server closes last, so agents aren't cut off from
        // it while they stop.
        for (auto& [ctx, t] : runs) {
            ctx->cancel();
            t.join();
        }
        if (srv) srv->Close();
    }

    // The account name is fixed, so every device in a test belongs to the same account.
    std::string ticket(const noise::Keypair& kp, const std::string& role, const std::string& name) {
        return testing::signedTicket(seed, kp, "acct_test", role, name);
    }

    Config config(const std::string& file, const std::string& role) {
        Config c;
        c.Mode = "account";
        c.Role = role;
        c.Servers = srv->LocalAddrs();
        // The trailing slash is deliberate input: the API base has to work with it here and
        // without it in NoServerAndBadTicket.
        c.API = "http://" + srv->APIAddr() + "/";
        c.path = (dir / file).string();
        return c;
    }

    // The options are taken by value and copied into the thread, so the caller's object may go
    // away while the agent runs. An agent stopped through its context has to return 0, which is
    // checked on its own thread.
    void start(accountOpts o) {
        auto ctx = Context::WithCancel(Context::Background());
        o.logf = [](const std::string&) {};
        runs.emplace_back(ctx, std::thread([ctx, o] { EXPECT_EQ(runAccount(ctx, o), 0); }));
    }

    // A timeout is recorded as a failure but doesn't end the test; the last status read is still
    // returned and printed in the message, which shows the state the agent was stuck in.
    json::Value waitFor(const std::string& status, const std::string& state, gocompat::Duration limit = 30s) {
        auto [v, ok] = waitState(Context::Background(), status, limit, {state});
        EXPECT_TRUE(ok) << "waiting for " << state << " in " << status << ": "
                        << json::Marshal(v).value;
        return v;
    }
};

TEST_F(Account, MacAndLaptopConnectAndForwardAPort) {
    const auto off = pickOffsets();
    auto host = fakeHost(47989 + off.t);
    ASSERT_TRUE(host);
    const auto macKey = noise::GenerateKeypair().value;
    const auto lapKey = noise::GenerateKeypair().value;
    const std::string macID = token::DeviceID(macKey.Public), lapID = token::DeviceID(lapKey.Public);

    auto mac = config("mac.json", "host");
    mac.Ticket = ticket(macKey, "host", "Studio");
    // Each side pins the other by device ID and public key, so both keypairs must exist before
    // either configuration is written.
    mac.Peers = {{lapID, common::hex(lapKey.Public), "Lap"}};
    ASSERT_FALSE(mac.save());
    auto lap = config("lap.json", "client");
    lap.Ticket = ticket(lapKey, "client", "Lap");
    // The laptop's entry for the host carries the ID in upper case, and matching has to ignore
    // that. The status must still show the ID as DeviceID spells it. The second entry has an
    // unusable key and must not keep the first from connecting.
    std::string upperID = macID;
    for (auto& ch : upperID) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    lap.Peers = {{upperID, common::hex(macKey.Public), "Studio"}, {"ffff", "00", "Other"}};
    ASSERT_FALSE(lap.save());

    accountOpts mo;
    mo.config = mac.path;
    mo.status = (dir / "mac-status.json").string();
    mo.key = Bytes(macKey.Private.begin(), macKey.Private.end());
    mo.targetOffset = off.t;
    start(mo);
    // The host is brought to ready before the laptop starts, so the laptop finds it online on its
    // first attempt.
    waitFor(mo.status, "ready");

    accountOpts lo;
    lo.config = lap.path;
    lo.status = (dir / "lap-status.json").string();
    lo.key = Bytes(lapKey.Private.begin(), lapKey.Private.end());
    lo.offset = off.l;
    start(lo);
    const auto ls = waitFor(lo.status, "connected");
    // The 24 characters end just after "via "; the path that follows differs from run to run and
    // isn't compared.
    EXPECT_EQ(ls.find("detail")->text().substr(0, 24), "connected to Studio via ");
    EXPECT_EQ(ls.find("device_id")->text(), lapID);
    EXPECT_EQ(ls.find("account_id")->text(), "acct_test");
    EXPECT_EQ(ls.find("listen")->text(), "127.0.0.1");
    EXPECT_TRUE(ls.find("error")->isNull());
    ASSERT_EQ(ls.find("sessions")->items().size(), 1u);
    EXPECT_EQ(ls.find("peer")->text(), macID);

    // The host reports its side separately, and its file may lag behind the laptop's, so the test
    // waits for it too before reading the sessions.
    const auto ms = waitFor(mo.status, "connected");
    EXPECT_EQ(ms.find("detail")->text(), "1 laptop(s) connected");
    ASSERT_EQ(ms.find("sessions")->items().size(), 1u);
    const auto& row = ms.find("sessions")->items()[0];
    EXPECT_EQ(row.find("peer")->text(), lapID);
    EXPECT_EQ(row.find("peer_name")->text(), "Lap");
    EXPECT_TRUE(row.find("loopback_udp")) << json::Marshal(row).value;
    // The host has no listen member at all, so find returns a null pointer, unlike error on the
    // laptop, which is present with a JSON null.
    EXPECT_EQ(ms.find("listen"), nullptr);
    std::vector<std::string> keys;
    for (const auto& m : ms.members()) keys.push_back(m.first);
    // Only the first eight keys have a fixed order here; members after them may change without
    // failing the test.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
              (std::vector<std::string>{"v", "updated", "pid", "role", "state", "detail", "state_since", "error"}));

    // The host's port through the tunnel.
    auto got = http::Get("http://127.0.0.1:" + std::to_string(47989 + off.l) + "/serverinfo", 15s, 65536);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value.StatusCode, 200);
    EXPECT_NE(got.value.Body.find("<hostname>test</hostname>"), std::string::npos);

    // The token cache holds what the API issued, 0600.
    auto cache = loadState(mac.path + ".state");
    // The cache sits beside the configuration under the added suffix ".state". Its ticket hash
    // must match the ticket now in the configuration.
    EXPECT_EQ(cache.DeviceID, macID);
    EXPECT_FALSE(cache.Token.empty());
    EXPECT_EQ(cache.TicketSHA, ticketSHA(mac.Ticket));
    EXPECT_TRUE(cache.UDPAuth);

    // Unpinning the laptop drops its session at the next tick.
    mac.Peers.clear();
    std::this_thread::sleep_for(1100ms);  // a new modification time
    ASSERT_FALSE(mac.save());
    // The laptop is still running and still pins the host, so going back from connected to ready
    // can only come from the host rereading its own configuration.
    waitFor(mo.status, "ready", 10s);

    // A stop writes "stopped".
    runs[0].first->cancel();
    // Entry 0 is the host because it was started first. Joining before the read makes sure its
    // final status has been written.
    runs[0].second.join();
    // Without the erase, TearDown would join the same thread again, and joining a thread that is
    // no longer joinable throws.
    runs.erase(runs.begin());
    const auto stopped = readStatus(mo.status);
    EXPECT_EQ(stopped.find("state")->text(), "stopped");
    EXPECT_EQ(stopped.find("detail")->text(), "");
}

TEST_F(Account, SignedOutUntilTheAppWritesATicket) {
    const auto macKey = noise::GenerateKeypair().value;
    auto mac = config("mac.json", "host");
    // Here the key comes from the configuration, while the connection test passes it through the
    // options; both ways have to work.
    mac.PrivateKey = common::hex(macKey.Private);
    ASSERT_FALSE(mac.save());
    accountOpts mo;
    mo.config = mac.path;
    mo.status = (dir / "status.json").string();
    start(mo);
    // Having no ticket is a state the agent waits in, not a reason to exit: the run goes on and
    // has to pick up the ticket written further down.
    const auto st = waitFor(mo.status, "signed_out");
    EXPECT_EQ(st.find("detail")->text(), "waiting for the app to fetch a new ticket");
    EXPECT_EQ(st.find("error")->find("code")->text(), "no_ticket");
    EXPECT_EQ(st.find("error")->find("message")->text(), "no_ticket: no ticket from the app yet");
    EXPECT_EQ(st.find("path")->text(), "");
    EXPECT_TRUE(st.find("sessions")->isArray());

    // The pause puts the second save at least a second after the first, so that even a timestamp
    // in whole seconds changes and the agent notices the new file.
    std::this_thread::sleep_for(1100ms);
    mac.Ticket = ticket(macKey, "host", "Mac");
    ASSERT_FALSE(mac.save());
    waitFor(mo.status, "ready", 10s);
}

// One running agent goes through both faults: first a configuration without an API address, then
// one with an address but a ticket the server rejects. Neither may end the run.
TEST_F(Account, NoServerAndBadTicket) {
    const auto macKey = noise::GenerateKeypair().value;
    auto mac = config("mac.json", "host");
    mac.API = "";
    mac.PrivateKey = common::hex(macKey.Private);
    ASSERT_FALSE(mac.save());
    accountOpts mo;
    mo.config = mac.path;
    mo.status = (dir / "status.json").string();
    start(mo);
    auto st = waitFor(mo.status, "error");
    EXPECT_EQ(st.find("detail")->text(), "the config has no Roamwise server yet");
    EXPECT_EQ(st.find("error")->find("code")->text(), "no_server");

    std::this_thread::sleep_for(1100ms);
    mac.API = "http://" + srv->APIAddr();
    mac.Ticket = "not-a-ticket";
    ASSERT_FALSE(mac.save());
    // The limit is longer than elsewhere because the agent has to leave its error state and get
    // the server's refusal before this state appears.
    st = waitFor(mo.status, "signed_out", 40s);
    EXPECT_EQ(st.find("error")->find("code")->text(), "bad_ticket");
    EXPECT_EQ(st.find("error")->find("message")->text(), "bad_ticket: that ticket didn't verify");
    // The refusal is also kept in the state file, not only shown in the status.
    EXPECT_TRUE(loadState(mac.path + ".state").TicketBad);
}

TEST(AccountErrors, Codes) {
    EXPECT_EQ(errCode(apiError("bad_ticket", "x")), "bad_ticket");
    // The code must be found through a wrapping error, by following the chain and not by reading
    // the text. An error without a code gives an empty string.
    EXPECT_EQ(errCode(Error::Wrap("outer: bad_token: y", apiError("bad_token", "y"))), "bad_token");
    EXPECT_EQ(errCode(peer::ServerError{"mac_offline", "z"}.err()), "mac_offline");
    EXPECT_EQ(errCode(Error::New("plain")), "");
    EXPECT_EQ(apiError("a", "b").text(), "a: b");
}

// Both runs get a context that never ends, so returning at all shows that the agent gave up at the
// start. The first has no configuration file, the second a readable one without a key.
TEST(AccountStart, UnusableKeyOrConfig) {
    TempDir dir;
    accountOpts o;
    o.config = (dir / "none.json").string();
    o.logf = [](const std::string&) {};
    EXPECT_EQ(runAccount(Context::Background(), o), 1);
    ASSERT_TRUE(common::writeFile(dir / "c.json", common::view(R"({"mode":"account","role":"host"})")));
    o.config = (dir / "c.json").string();
    std::vector<std::string> lines;
    o.logf = [&](const std::string& l) { lines.push_back(l); };
    EXPECT_EQ(runAccount(Context::Background(), o), 1);
    // The comparison is with the whole list, so this must be the only line logged.
    EXPECT_EQ(lines, (std::vector<std::string>{"no usable private key: give it with -key-stdin or -key-file"}));
}

}  // namespace
}  // namespace roamwise::agent
