/*
 * Checks the RTSP answers, the SDP reader and the announce record by calling StreamHost's static
 * functions directly, with no server or socket. A fake session decides whether a request is
 * accepted and whether an announce is taken, and it keeps what it was given so that a test can
 * look afterwards. The tables compare headers as ordered lists, so a changed header order fails
 * them as well as a changed value. Only the last test touches the disk, in a temporary logs
 * directory.
 */
#include <gtest/gtest.h>

#include "HostCore/Streaming/StreamHost.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

// A session that takes what it is told to take and remembers what it saw.
class FakeSession final : public RTSPSession {
public:
    // This number is above 2147483647, so it would come out negative if the SETUP answer ever
    // wrote it as a signed 32-bit value.
    std::uint32_t connectData() const override { return 4023456789u; }
    bool acceptsRTSP(const std::optional<std::string>& from) override {
        asked.push_back(from.value_or("(none)"));
        return accepts;
    }
    bool announce(const SDPAttributes& values) override {
        announced.push_back(values);
        // The values are stored before the count is compared, so the first announce is taken and
        // later ones are refused. That gives a test both outcomes from one session.
        return announced.size() == 1;
    }
    bool accepts = true;
    std::vector<std::string> asked;
    std::vector<SDPAttributes> announced;
};

RTSPRequest request(std::string method, std::string target = "rtsp://10.0.0.2:48010", std::string body = {}) {
    RTSPRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.remoteIP = "10.0.0.9";
    return r;
}

TEST(StreamHostRTSP, AnswersByMethod) {
    auto session = std::make_shared<FakeSession>();
    int records = 0;
    const auto record = [&](const RTSPRequest&) { ++records; };
    struct Case {
        const char* method;
        const char* status;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Method names are matched by exact case, so "options" is as unknown as "TEARDOWN".
    const Case cases[] = {
        {"OPTIONS", "200 OK", {{"Public", "OPTIONS DESCRIBE SETUP ANNOUNCE PLAY"}}},
        {"PLAY", "200 OK", {}},
        {"TEARDOWN", "501 Not Implemented", {}},
        {"GET_PARAMETER", "501 Not Implemented", {}},
        {"options", "501 Not Implemented", {}},
    };
    for (const auto& c : cases) {
        const RTSPAnswer a = StreamHost::rtsp(request(c.method), session, record);
        EXPECT_EQ(a.status, c.status) << c.method;
        EXPECT_EQ(a.headers, c.headers) << c.method;
        EXPECT_EQ(a.body, "") << c.method;
    }
    EXPECT_EQ(session->asked.front(), "10.0.0.9");
    // The recorder was passed in for each method above, yet none of them was ANNOUNCE, so it must
    // not have run.
    EXPECT_EQ(records, 0);
}

TEST(StreamHostRTSP, DescribeIsFixed) {
    auto session = std::make_shared<FakeSession>();
    RTSPRequest r = request("DESCRIBE");
    r.headers["cseq"] = "3";
    const RTSPAnswer a = StreamHost::rtsp(r, session, {});
    // The length is the sum of the five body lines with their line ends: 31 + 38 + 27 + 29 + 33 =
    // 158. Any edit to the body changes it. The number in CSeq comes from the request's "cseq"
    // header.
    EXPECT_EQ(RTSPServer::format(r, a),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 158\r\n\r\n"
              "a=x-ss-general.featureFlags:0\r\n"
              "a=x-ss-general.encryptionSupported:7\r\n"
              "a=x-kv-general.features:1\r\n"
              "sprop-parameter-sets=AAAAAU\r\n"
              "a=fmtp:97 surround-params=21101\r\n");
}

TEST(StreamHostRTSP, SetupNamesThePortOfEachStream) {
    auto session = std::make_shared<FakeSession>();
    const std::string video = "47998", audio = "48000", control = "47999";
    const std::string sessionHeader = "VesperDunSession;timeout = 90";
    struct Case {
        std::string target;
        std::string status;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // The rows cover a relative target, a full URL, two markers where the last one counts, no
    // marker at all, a name in the wrong case, an empty name and doubled slashes. Only the control
    // stream carries the extra connect header.
    const Case cases[] = {
        {"streamid=video/0/0", "200 OK", {{"Session", sessionHeader}, {"Transport", "server_port=" + video}}},
        {"rtsp://10.0.0.2:48010/streamid=audio/0/0",
         "200 OK",
         {{"Session", sessionHeader}, {"Transport", "server_port=" + audio}}},
        {"rtsp://h/streamid=x/streamid=control/13/0",
         "200 OK",
         {{"Session", sessionHeader}, {"Transport", "server_port=" + control}, {"X-SS-Connect-Data", "4023456789"}}},
        {"video", "200 OK", {{"Session", sessionHeader}, {"Transport", "server_port=" + video}}},
        {"rtsp://h/streamid=Video/0/0", "404 NOT FOUND", {}},
        {"rtsp://h/streamid=", "404 NOT FOUND", {}},
        {"rtsp://h/streamid=//audio", "200 OK", {{"Session", sessionHeader}, {"Transport", "server_port=" + audio}}},
    };
    for (const auto& c : cases) {
        const RTSPAnswer a = StreamHost::rtsp(request("SETUP", c.target), session, {}, PortLayout{0});
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(a.headers, c.headers) << c.target;
    }
    // The ports follow the offset.
    EXPECT_EQ(StreamHost::rtsp(request("SETUP", "streamid=audio/0/0"), session, {}, PortLayout{1000}).headers[1].second,
              "server_port=49000");
}

TEST(StreamHostRTSP, NoSessionOrAnotherAddressIsSessionNotFound) {
    // "JUNK" shows that a missing session is reported before an unknown method is.
    for (const char* method : {"OPTIONS", "DESCRIBE", "SETUP", "ANNOUNCE", "PLAY", "JUNK"}) {
        EXPECT_EQ(StreamHost::rtsp(request(method), nullptr, {}).status, "454 Session Not Found") << method;
    }
    auto session = std::make_shared<FakeSession>();
    session->accepts = false;
    const RTSPAnswer a = StreamHost::rtsp(request("ANNOUNCE", "x", "a=k:v\r\n"), session, {});
    EXPECT_EQ(a.status, "454 Session Not Found");
    EXPECT_TRUE(a.headers.empty());
    // The refused announce must not reach the session, even though its body holds a readable
    // attribute.
    EXPECT_TRUE(session->announced.empty());
}

TEST(StreamHostRTSP, AnnounceIsRecordedOnlyWhenTaken) {
    auto session = std::make_shared<FakeSession>();
    std::vector<std::string> recorded;
    const auto record = [&](const RTSPRequest& r) { recorded.push_back(r.body); };
    Log::Capture log;
    const std::string body = "v=0\r\na=x-nv-video[0].maxFPS:60\r\na=fmtp:97 x\r\n";
    EXPECT_EQ(StreamHost::rtsp(request("ANNOUNCE", "x", body), session, record).status, "200 OK");
    EXPECT_EQ(StreamHost::rtsp(request("ANNOUNCE", "x", "a=other:1"), session, record).status, "200 OK");
    // Both requests were answered 200 OK, but the session took only the first, so only that body
    // is recorded.
    EXPECT_EQ(recorded, std::vector<std::string>{body});
    ASSERT_EQ(session->announced.size(), 2u);
    // "v=0" is no attribute, which leaves two, the same count the log line gives.
    EXPECT_EQ(session->announced[0], (SDPAttributes{{"x-nv-video[0].maxFPS", "60"}, {"fmtp", "97 x"}}));
    EXPECT_TRUE(log.contains("info [rtsp] ANNOUNCE body " + std::to_string(body.size()) + " bytes, 2 attributes"));
}

TEST(StreamHostRTSP, ParseSDP) {
    struct Case {
        const char* name;
        std::string text;
        SDPAttributes expected;
    };
    // The last row gives its length, 9, because the text begins with a zero byte and would
    // otherwise be read as empty. Its first line is skipped and the second still yields a pair of
    // control characters.
    const Case cases[] = {
        {"typical",
         "v=0\r\na=x-nv-video[0].clientViewportWd:1920 \r\n\ta=x-nv-video[0].maxFPS:\t60\r\n",
         {{"x-nv-video[0].clientViewportWd", "1920"}, {"x-nv-video[0].maxFPS", "60"}}},
        {"bare lf and cr", "a=a:1\na=b:2\ra=c:3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"later replaces earlier", "a=k:1\r\na=k:2\r\n", {{"k", "2"}}},
        {"no colon skipped", "a=recvonly\r\na=k:v:w\r\n", {{"k", "v:w"}}},
        {"key kept as is", "a= Key :x\r\n", {{" Key ", "x"}}},
        {"not attributes", "b=AS:10\r\nA=k:v\r\n a=", {}},
        {"empty value", "a=k:\r\n", {{"k", ""}}},
        {"junk", std::string("\0\xFF\xFE\na=\x01:\x02", 9), {{"\x01", "\x02"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(StreamHost::parseSDP(c.text), c.expected) << c.name;
}

TEST(StreamHostRTSP, AnnounceRecordFile) {
    common::testing::TempDir dir;
    // Points the logs directory at the temporary one, so that recordAnnounce writes there.
    common::testing::ScopedEnv logs("VDHOST_LOGS_DIR", dir.path().c_str());
    RTSPRequest r = request("ANNOUNCE", "x", "v=0\r\na=k:v\r\n");
    r.headers = {{"cseq", "5"}, {"content-type", "application/sdp"}, {"content-length", "13"}};
    EXPECT_EQ(StreamHost::announceRecord(r),
              "content-length: 13\ncontent-type: application/sdp\ncseq: 5\n\nv=0\r\na=k:v\r\n");
    StreamHost::recordAnnounce(r);
    EXPECT_EQ(common::readTextFile(dir / "last-announce.txt"), StreamHost::announceRecord(r));
    r.headers.clear();
    r.body = "a=z:1";
    StreamHost::recordAnnounce(r);
    // Without headers the two line ends before the body remain. The text is also shorter than the
    // first record, so anything left over from that one would show.
    EXPECT_EQ(common::readTextFile(dir / "last-announce.txt"), "\n\na=z:1");
}

}  // namespace
}  // namespace tolvane
