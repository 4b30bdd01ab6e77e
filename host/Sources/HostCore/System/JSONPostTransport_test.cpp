/*
 * Checks the HTTP transport over real loopback sockets and the waiting rules with a clock that the
 * test moves by hand. For the first, CannedServer runs a thread that records each request and
 * writes back the next queued answer, while postAndWait turns the asynchronous completion into a
 * return value. For the second, ScriptedTransport sits behind PacedTransport and lists the URLs
 * that reach it, which tells a forwarded post from one answered locally.
 */
#include "HostCore/System/JSONPostTransport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "common/Log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// A plain HTTP server on 127.0.0.1, port 0, that answers each connection
// with the next canned answer and records the requests it read.
class CannedServer {
public:
    // The thread starts last, in the constructor's body, when every member is constructed and the
    // socket already listens, so serve() sees finished state and a client may connect as soon as
    // the constructor returns.
    explicit CannedServer(std::deque<std::string> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        // Port 0 let the kernel choose a free port, so the number must be read back before url()
        // can name it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        // The order matters: an idle serve() notices the flag within one 50 ms poll, and the
        // socket is closed only after the join, so the loop never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() {
        std::lock_guard g(m_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            // Read the head, then Content-Length bytes of body.
            std::size_t need = std::string::npos;
            while (true) {
                pollfd q{c, POLLIN, 0};
                // A client that is silent for 5 s ends the read; whatever came so far is still
                // recorded and answered.
                if (::poll(&q, 1, 5000) <= 0) break;
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
                const auto head = request.find("\r\n\r\n");
                // The full length is worked out once, when the blank line has arrived: a head of
                // 100 bytes with Content-Length: 7 gives need = 100 + 4 + 7 = 111. The 16 skips
                // the header's name, colon and space, and stoul stops at the line's end. Without
                // that header the request ends with its head.
                if (head != std::string::npos && need == std::string::npos) {
                    const auto cl = request.find("Content-Length: ");
                    need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16)));
                }
                if (need != std::string::npos && request.size() >= need) break;
            }
            std::string answer;
            {
                // Recording comes before the write, so a caller that has its reply finds the
                // request in requests(). With the queue used up, the answer stays empty and the
                // connection closes without a byte.
                std::lock_guard g(m_);
                requests_.push_back(request);
                if (!answers_.empty()) {
                    answer = answers_.front();
                    answers_.pop_front();
                }
            }
            ::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::deque<std::string> answers_;
    std::vector<std::string> requests_;
};

// `extra` goes in before the blank line that ends the head, so each header in it must bring its
// own line ending, as the Retry-After one below does.
std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// Works only with a transport that completes on another thread, because the callback checks that
// it is not on the caller's. A second completion while the promise lives would make set_value
// throw.
JSONPostResult postAndWait(JSONPostTransport& t, const std::string& url, const std::string& json) {
    std::promise<JSONPostResult> done;
    const auto caller = std::this_thread::get_id();
    t.post(url, common::Bytes(json.begin(), json.end()), [&](JSONPostResult r) {
        EXPECT_NE(std::this_thread::get_id(), caller);
        done.set_value(std::move(r));
    });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
}

TEST(CurlJSONPostTransport, EveryStatusIsAReplyWithBodyAndRetryAfter) {
    CannedServer server({answer(200, R"({"ok":true})"), answer(500, "oops"),
                         answer(429, R"({"error":"slow_down","message":"try later"})", "Retry-After:  120 \r\n")});
    CurlJSONPostTransport transport(10);
    auto r = postAndWait(transport, server.url("/v1/roamwise/ticket"), R"({"a":1})");
    ASSERT_TRUE(std::holds_alternative<JSONPostReply>(r));
    EXPECT_EQ(std::get<JSONPostReply>(r), (JSONPostReply{200, common::Bytes{'{', '"', 'o', 'k', '"', ':', 't', 'r',
                                                                            'u', 'e', '}'},
                                                         std::nullopt}));
    r = postAndWait(transport, server.url("/x"), "{}");
    ASSERT_TRUE(std::holds_alternative<JSONPostReply>(r));
    EXPECT_EQ(std::get<JSONPostReply>(r).status, 500);
    r = postAndWait(transport, server.url("/x"), "{}");
    ASSERT_TRUE(std::holds_alternative<JSONPostReply>(r));
    const auto& reply = std::get<JSONPostReply>(r);
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.retryAfter, 120.0);
    EXPECT_EQ(reply.errorFields(), (JSONPostReply::ErrorFields{"slow_down", "try later"}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("POST /v1/roamwise/ticket HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("Accept: application/json\r\n"), std::string::npos);
    EXPECT_EQ(requests[0].substr(requests[0].size() - 7), R"({"a":1})");
}

TEST(CurlJSONPostTransport, FailuresAreErrors) {
    // A port nobody listens on: bind one and close it.
    int port;
    {
        CannedServer gone({});
        // The text up to and including the colon before the port is 17 characters long, so what is
        // left is the port.
        port = std::stoi(gone.url("").substr(17));
    }
    CurlJSONPostTransport transport(5);
    // An empty body is sent as an empty body.
    CannedServer empty({answer(204, "")});
    auto r = postAndWait(transport, empty.url("/e"), "");
    ASSERT_TRUE(std::holds_alternative<JSONPostReply>(r));
    EXPECT_EQ(std::get<JSONPostReply>(r).status, 204);
    EXPECT_NE(empty.requests().at(0).find("Content-Length: 0\r\n"), std::string::npos);

    r = postAndWait(transport, "http://127.0.0.1:" + std::to_string(port) + "/x", "{}");
    ASSERT_TRUE(std::holds_alternative<JSONPostError>(r));
    EXPECT_EQ(std::get<JSONPostError>(r).kind, JSONPostError::Kind::cannotConnect);

    CannedServer garbage({"not http at all\r\n\r\n"});
    // The answer has no status line, so no reply can be made of it; the test asks only for an
    // error, not for a certain kind.
    r = postAndWait(transport, garbage.url("/x"), "{}");
    ASSERT_TRUE(std::holds_alternative<JSONPostError>(r));

    r = postAndWait(transport, "file:///etc/passwd", "{}");
    ASSERT_TRUE(std::holds_alternative<JSONPostError>(r));
    EXPECT_EQ(std::get<JSONPostError>(r).kind, JSONPostError::Kind::badURL);
}

// Dates are measured from `now`: 18:05:05 is 60 s ahead, a day earlier is -86400 and becomes 0,
// two days later is 172800 and becomes 86400. Integers are clamped the same way, but
// 99999999999999999999 gives nothing instead of the cap. The last two rows are the older HTTP date
// forms, which are not accepted.
TEST(RetryAfter, HeaderValues) {
    const Time now = std::chrono::system_clock::from_time_t(1772388245);  // Sun, 01 Mar 2026 18:04:05 GMT
    struct Case {
        std::optional<std::string> header;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"  \t", std::nullopt},
        {"120", 120},
        {"0", 0},
        {"-5", 0},
        {"100000", 86400},
        {" 30 \t", 30},
        {"+30", 30},
        {"+-30", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"soon", std::nullopt},
        {"1.5", std::nullopt},
        {"Sun, 01 Mar 2026 18:05:05 GMT", 60},
        {"Sat, 28 Feb 2026 18:04:05 GMT", 0},
        {"Tue, 03 Mar 2026 18:04:05 GMT", 86400},
        {"Mon, 01 Jan 8040 00:00:00 GMT", 86400},  // beyond what the clock's ticks hold
        {"Fri, 01 Jan 1013 00:00:00 GMT", 0},
        {"Sunday, 01-Mar-26 18:05:05 GMT", std::nullopt},
        {"Sun Mar  1 18:05:05 2026", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RetryAfter::seconds(c.header, now), c.seconds) << c.header.value_or("(none)");
}

// A given wait of 0 is kept and not replaced by the 60 s default, which is for a 429 without one.
// A 200 is ignored even with a wait of 30, and 1e9 is cut to 86400.
TEST(RetryAfter, WaitByStatus) {
    struct Case {
        int status;
        std::optional<double> retryAfter;
        std::optional<double> wait;
    };
    const Case cases[] = {
        {429, 120, 120}, {429, std::nullopt, 60}, {429, 0, 0},     {503, std::nullopt, std::nullopt},
        {503, 30, 30},   {503, 1e9, 86400},       {200, 30, std::nullopt}, {404, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RetryAfter::wait({c.status, {}, c.retryAfter}), c.wait) << c.status;
}

// The two members are read independently: a number under "error" empties the code but leaves the
// message "m".
TEST(JSONPostReply, ErrorFields) {
    const auto fields = [](const std::string& body) {
        return JSONPostReply{400, common::Bytes(body.begin(), body.end()), std::nullopt}.errorFields();
    };
    using P = JSONPostReply::ErrorFields;
    EXPECT_EQ(fields(R"({"error":"slow_down","message":"try later","x":1})"), (P{"slow_down", "try later"}));
    EXPECT_EQ(fields(R"({"error":5,"message":"m"})"), (P{"", "m"}));
    EXPECT_EQ(fields(""), P{});
    EXPECT_EQ(fields(R"(["error"])"), P{});
}

// Answers every post with the next scripted result, on the caller's thread.
class ScriptedTransport final : public JSONPostTransport {
public:
    // Needs one entry for each post that gets through, since front() on an empty deque is
    // undefined.
    std::deque<JSONPostResult> results;
    std::vector<std::string> posted;
    void post(const std::string& url, common::Bytes, Completion completion) override {
        posted.push_back(url);
        auto r = results.front();
        results.pop_front();
        completion(std::move(r));
    }
};

TEST(PacedTransport, HeldEndpointIsAnsweredLocallyUntilTheWaitEnds) {
    Time now = std::chrono::system_clock::from_time_t(1772388245);
    auto inner = std::make_shared<ScriptedTransport>();
    RetryAfterGate gate;
    // The clock reads the local `now` by reference, so adding to it below moves the gate's time
    // without sleeping.
    PacedTransport paced(inner, gate, [&] { return now; });
    const common::Bytes body{'{', '}'};
    inner->results = {JSONPostReply{429, body, 120}, JSONPostReply{200, {}, std::nullopt}};
    std::vector<JSONPostReply> got;
    const auto keep = [&](JSONPostResult r) { got.push_back(std::get<JSONPostReply>(r)); };

    Log::Capture capture;
    paced.post("https://api.example.test/v1/roamwise/ticket", {}, keep);
    EXPECT_TRUE(capture.contains("WARN [api] api.example.test asked to wait 120 s before /v1/roamwise/ticket again (429)"));
    now += 30s;
    // The host's upper case and the query both drop out of the key, so this meets the same hold:
    // the inner transport still has one post, and 120 - 30 leaves 90 s.
    paced.post("https://API.example.test/v1/roamwise/ticket?x=1", {}, keep);
    EXPECT_EQ(inner->posted.size(), 1u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (JSONPostReply{429, body, 90.0}));
    EXPECT_EQ(gate.wait("https://api.example.test/v1/roamwise/ticket", now), 90.0);
    // Other endpoints are not held.
    EXPECT_FALSE(gate.heldReply("https://api.example.test:443/v1/roamwise/ticket", now));
    EXPECT_FALSE(gate.heldReply("https://api.example.test/v1/roamwise/ticket/more", now));
    // Now 30 + 90 = 120 s have passed, exactly the wait. The hold is over at that instant, so the
    // next post goes through and takes the scripted 200.
    now += 90s;
    paced.post("https://api.example.test/v1/roamwise/ticket", {}, keep);
    EXPECT_EQ(inner->posted.size(), 2u);
    EXPECT_EQ(got.back().status, 200);
    EXPECT_FALSE(gate.wait("https://api.example.test/v1/roamwise/ticket", now));
}

TEST(RetryAfterGate, WhichRepliesStartAHold) {
    const Time now = std::chrono::system_clock::from_time_t(1772388245);
    struct Case {
        JSONPostReply reply;
        std::optional<double> held;
    };
    const Case cases[] = {
        {{429, {}, std::nullopt}, 60}, {{503, {}, std::nullopt}, std::nullopt}, {{503, {}, 10}, 10},
        {{429, {}, 0}, std::nullopt},  {{200, {}, 30}, std::nullopt},           {{404, {}, 30}, std::nullopt},
        {{429, {}, 1e12}, 86400},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh gate, since all use the same URL and an earlier hold would show in
        // later rows.
        RetryAfterGate gate;
        gate.record(c.reply, "http://h/p", now);
        EXPECT_EQ(gate.wait("http://h/p", now), c.held) << c.reply.status;
    }
    RetryAfterGate gate;
    auto inner = std::make_shared<ScriptedTransport>();
    // An error carries no status and no wait, so it reaches the caller and starts no hold.
    inner->results = {JSONPostError{"t", JSONPostError::Kind::timedOut}};
    PacedTransport paced(inner, gate, [&] { return now; });
    bool error = false;
    paced.post("http://h/p", {}, [&](JSONPostResult r) { error = std::holds_alternative<JSONPostError>(r); });
    EXPECT_TRUE(error);
    EXPECT_FALSE(gate.wait("http://h/p", now));
}

// User name, query and fragment are left out. An unnamed port becomes 0 and not the scheme's
// default, so a URL with :443 and one without are separate endpoints.
TEST(RetryAfterGate, EndpointKeys) {
    EXPECT_EQ(RetryAfterGate::endpoint("https://User@API.Example.test/v1/x?q=1#f"), "api.example.test:0/v1/x");
    EXPECT_EQ(RetryAfterGate::endpoint("https://api.example.test:443/v1/x"), "api.example.test:443/v1/x");
}

}  // namespace
}  // namespace tolvane
