/*
 * Checks the diagnostics against real files, loopback sockets and an in-process rendezvous server.
 * The summary tests write small JSON-lines logs and compare the whole marshalled result, so key
 * order, rounding and left-out fields are pinned along with the numbers. The probe test sets a
 * silent socket beside an answering one. The last test runs the paired host in a thread, follows
 * it through its status file, cancels the shared context and joins the thread before it reads the
 * final status and the proof log.
 */
#include "roamwise/internal/agent/diag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/testing/TempDir.h"
#include "roamwise/internal/agent/direct.h"
#include "roamwise/internal/agent/paired.h"
#include "roamwise/internal/gocompat/net.h"
#include "roamwise/internal/gocompat/time.h"
#include "roamwise/internal/server/server.h"

namespace roamwise::agent {
namespace {

using namespace std::chrono_literals;
using common::testing::TempDir;
namespace net = gocompat::net;

// Gives one proof record ending in a newline, so calls can be joined into a log. An empty path
// leaves the "path" key out, and extra is pasted in before the closing brace, so it must bring its
// own leading comma.
std::string proofLine(std::int64_t t, const std::string& state, const std::string& path, int toDirect,
                      const std::string& extra = "") {
    return R"({"t":")" + gocompat::FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(t))) +
           R"(","role":"client","state":")" + state + R"(")" + (path.empty() ? "" : R"(,"path":")" + path + R"(")") +
           R"(,"public_address":"203.0.113.5:4000","to_direct":)" + std::to_string(toDirect) + extra + "}\n";
}

TEST(Summarize, ProofAndSpeedTests) {
    TempDir dir;
    const auto proof = dir / "proof.jsonl";
    std::string text;
    const std::int64_t t0 = 1767225600;
    // relay -> direct, a drop (breaks the chain), relay -> direct again.
    text += proofLine(t0, "connected", "relay", 0, R"(,"rtt_ms":30,"rtt_min_ms":20,"rx_mbps":1.5)");
    text += proofLine(t0 + 5, "connected", "direct", 1, R"(,"rtt_ms":10,"rtt_min_ms":8,"ping_loss_pct":10)");
    text += proofLine(t0 + 10, "waiting_for_laptop", "", 0);
    // Neither this line nor the next one counts: one is not JSON, the other has a time that does
    // not parse. Seven lines go in and "samples" is 5.
    text += "not json\n";
    text += R"({"t":"yesterday","state":"connected"})" "\n";
    text += proofLine(t0 + 15, "connected", "relay", 0, R"(,"rtt_ms":20,"rtt_min_ms":9)");
    // This record has no round-trip time. The median of 20 shows that it is left out of the
    // percentiles (10, 20, 30) and not taken as 0. It does count in the loss average: 10 over four
    // connected samples gives 2.5.
    text += proofLine(t0 + 3600, "connected", "direct", 1, R"(,"tx_mbps":7.25)");
    ASSERT_TRUE(common::writeFile(proof, common::view(text)));
    // Both tests carry the same two rates, so the worst loss per rate has to be picked across
    // tests: 10 Mbps gives max(1, 3) = 3 and 20 Mbps gives max(2, 0.5) = 2. The record of type
    // "other" must not show up.
    const auto speed = dir / "speed.jsonl";
    const std::string v10 = R"({"target_mbps":10,"received_mbps":9,"loss_pct":)";
    const std::string v20 = R"({"target_mbps":20,"received_mbps":9,"loss_pct":)";
    ASSERT_TRUE(common::writeFile(
        speed, common::view(R"({"type":"speedtest","t":"a","agent_status":{"session":{"path":{"kind":"direct"}}},"bulk_mbps":50.555,"echo_loss_pct":0,"echo_rtt_p50_ms":1,"video":[)" +
                            v10 + "1}," + v20 + "2}]}\n" + R"({"type":"other"})" + "\n" +
                            R"({"type":"speedtest","t":"b","bulk_mbps":40,"video":[)" + v10 + "3}," + v20 + "0.5}]}\n")));
    auto r = summarize(proof.string(), speed.string());
    ASSERT_FALSE(r.err) << r.err.text();
    const auto got = json::Marshal(r.value).value;
    // Connected is 4 of 5 samples, hence 80, and direct is 2 of those 4, hence 50. The bulk rate
    // 50.555 comes out as 50.56, the address is counted without its port, and test "b" gets zeros
    // and an empty path for the fields it lacks.
    EXPECT_EQ(got,
              R"({"from":"2026-01-01T00:00:00Z","to":"2026-01-01T01:00:00Z","hours":1,"samples":5,"connected_pct":80,)"
              R"("direct_pct_of_connected":50,"relay_pct_of_connected":50,"rtt_p50_ms":20,"rtt_p95_ms":30,)"
              R"("rtt_min_ms":8,"ping_loss_pct_avg":2.5,"peak_rx_mbps_5s":1.5,"peak_tx_mbps_5s":7.25,)"
              R"("moves_to_direct":2,"moves_to_relay":0,"public_ips":{"203.0.113.5":5},)"
              R"("states":{"connected":4,"waiting_for_laptop":1},"speed_tests":[{"bulk_mbps":50.56,)"
              R"("echo_loss_pct":0,"echo_rtt_p50_ms":1,"path":"direct","t":"a","video":[{"loss_pct":1,)"
              R"("received_mbps":9,"target_mbps":10},{"loss_pct":2,"received_mbps":9,"target_mbps":20}]},)"
              R"({"bulk_mbps":40,"echo_loss_pct":0,"echo_rtt_p50_ms":0,"path":"","t":"b","video":[{"loss_pct":3,)"
              R"("received_mbps":9,"target_mbps":10},{"loss_pct":0.5,"received_mbps":9,"target_mbps":20}]}],)"
              R"("best_bulk_mbps":50.56,"worst_video_loss_pct_by_rate":{"10 Mbps":3,"20 Mbps":2}})");

    // An empty proof log is a valid input that gives zeros, not a division by zero. A speed-test
    // file that does not exist is tolerated too and leaves out the speed keys, while a missing
    // proof log, checked below, is an error.
    ASSERT_TRUE(common::writeFile(proof, common::view("")));
    auto empty = summarize(proof.string(), (dir / "missing").string());
    EXPECT_EQ(json::Marshal(empty.value).value,
              R"({"from":"","to":"","hours":0,"samples":0,"connected_pct":0,"direct_pct_of_connected":0,)"
              R"("relay_pct_of_connected":0,"rtt_p50_ms":0,"rtt_p95_ms":0,"rtt_min_ms":0,"ping_loss_pct_avg":0,)"
              R"("peak_rx_mbps_5s":0,"peak_tx_mbps_5s":0,"moves_to_direct":0,"moves_to_relay":0,"public_ips":{},)"
              R"("states":{}})");
    EXPECT_EQ(summarize((dir / "none").string(), "").err.text(),
              "open " + (dir / "none").string() + ": no such file or directory");
}

TEST(Summarize, Helpers) {
    EXPECT_EQ(pctile({}, 0.5), 0);
    EXPECT_EQ(pctile({5}, 0.99), 5);
    // The input is unsorted on purpose. The result is one of the given values and no
    // interpolation: the median of 1, 2, 3, 4 is 2, not 2.5.
    EXPECT_EQ(pctile({3, 1, 2, 4}, 0.5), 2);
    EXPECT_EQ(pctile({3, 1, 2, 4}, 0.95), 4);
    auto v = json::Parse(R"([{"target_mbps":10,"received_mbps":9.96,"loss_pct":0.25},{"target_mbps":20,"received_mbps":0,"loss_pct":100}])");
    // One decimal is printed: 9.96 becomes 10.0. The loss 0.25 is exact in binary, so the tie goes
    // to the even digit and gives 0.2, not 0.3.
    EXPECT_EQ(videoSummary(v.value), "10->10.0 Mbps (0.2% loss), 20->0.0 Mbps (100.0% loss)");
}

TEST(Probe, OnlyTheSecondServerAnswers) {
    // The rendezvous service drops a Register whose token does not verify,
    // so the answering side here is a socket that answers every datagram
    // with a rendezvous-magic error record, as a server refusing it would;
    // the first one stays silent.
    auto silent = net::UDPConn::Listen({net::IP::V4(127, 0, 0, 1), 0});
    auto answering = net::UDPConn::Listen({net::IP::V4(127, 0, 0, 1), 0});
    ASSERT_FALSE(silent.err);
    ASSERT_FALSE(answering.err);
    std::string seen;
    std::thread responder([&] {
        std::uint8_t buf[2048];
        net::AddrPort from;
        // The wait has to outlast the silent server, which is probed first and takes four attempts
        // of 1.5 s, so about 6 s pass before this socket gets its datagram. The deadline also
        // keeps the join below from hanging if nothing arrives.
        answering.value->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
        auto n = answering.value->ReadFrom(buf, from);
        if (!n.ok()) return;
        seen.assign(reinterpret_cast<const char*>(buf), n.value);
        (void)answering.value->WriteTo(common::view("KVA1\x0f{\"code\":\"bad_token\",\"message\":\"\"}"), from);
    });
    const std::string quiet = silent.value->LocalAddr().String();
    const auto results = probe({quiet, answering.value->LocalAddr().String()});
    // The join comes before seen is read, since the responder thread writes it without a lock.
    responder.join();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(json::Marshal(ToJSON(results[0])).value,
              R"({"server":")" + quiet + R"(","answered":false,"note":"no answer: this network may block UDP to that port"})");
    EXPECT_TRUE(results[1].answered);
    EXPECT_GT(results[1].rttMs, 0);
    EXPECT_EQ(results[1].note, "");
    // Pins the request bytes: the magic, type byte 1, then the JSON body with the placeholder
    // token and no local addresses.
    EXPECT_EQ(seen, std::string("KVA1\x01{\"token\":\"probe\",\"local\":null}"));
}

TEST(PairedRunner, MacStatusAndFirstProofLine) {
    TempDir dir;
    server::Config sc;
    // Port 0 lets the system choose a free port, so the real address is known only after Start and
    // is read back through LocalAddrs.
    sc.UDPAddrs = {"127.0.0.1:0"};
    sc.Secret = common::crypto::randomBytes(32);
    sc.TestPairing = true;
    sc.Logf = [](const std::string&) {};
    auto srv = server::Server::New(sc);
    ASSERT_FALSE(srv.err);
    ASSERT_FALSE(srv.value->Start());
    auto c = newConfig((dir / "host.json").string(), "host", "Den");
    c.value.Servers = srv.value->LocalAddrs();
    // The runner gets only the path, so the configuration has to be on disk before the thread
    // starts.
    ASSERT_FALSE(c.value.save());
    runOpts o;
    o.config = c.value.path;
    o.status = (dir / "status.json").string();
    o.proof = (dir / "proof.jsonl").string();
    o.logf = [](const std::string&) {};
    auto ctx = gocompat::Context::WithCancel(gocompat::Context::Background());
    std::thread t([&] { EXPECT_FALSE(runPaired(ctx, o)); });
    // The status file is the only signal from the runner thread. This state shows that
    // registration is done, so the enrolment checks below can rely on it.
    auto [st, ok] = waitState(ctx, o.status, 15s, {"waiting_for_laptop"});
    EXPECT_TRUE(ok);
    std::vector<std::string> keys;
    for (const auto& m : st.members()) keys.push_back(m.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"detail", "device_id", "name", "pairing_code", "public_address", "role",
                                              "server_in_use", "servers", "state", "state_since", "updated"}));
    EXPECT_EQ(st.find("pairing_code")->text(), c.value.code());
    EXPECT_EQ(st.find("server_in_use")->text(), srv.value->LocalAddrs()[0]);
    // Enrolment stored the device and its token in the configuration.
    auto saved = loadConfig(c.value.path);
    EXPECT_EQ(saved.value.DeviceID, st.find("device_id")->text());
    EXPECT_FALSE(saved.value.Token.empty());
    // Cancelling makes runPaired return, and the join makes sure its last writes, the "stopped"
    // status among them, are finished before the files are read.
    ctx->cancel();
    t.join();
    EXPECT_EQ(readStatus(o.status).find("state")->text(), "stopped");
    const auto lines = common::readTextFile(o.proof).value_or("");
    ASSERT_FALSE(lines.empty());
    auto first = json::Parse(lines.substr(0, lines.find('\n')));
    ASSERT_FALSE(first.err);
    std::vector<std::string> pk;
    for (const auto& m : first.value.members()) pk.push_back(m.first);
    // Guards the indexing below, which takes two keys from the front and five from the back.
    // Unlike the status file, the proof record is not in sorted key order, so the positions are
    // part of the format.
    ASSERT_GE(pk.size(), 7u);
    EXPECT_EQ(pk[0], "t");
    EXPECT_EQ(pk[1], "role");
    EXPECT_EQ(std::vector<std::string>(pk.end() - 5, pk.end()),
              (std::vector<std::string>{"ping_loss_pct", "tx_mbps", "rx_mbps", "to_direct", "to_relay"}));
    // One line per 5 s at most: the run was short.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    srv.value->Close();
}

}  // namespace
}  // namespace roamwise::agent
