// Feeds arbitrary HTTP requests to the device-token API as its listener
// hands them over: the head is read by the server's request-head parser,
// the body is the bytes after the blank line (as many as Content-Length
// names). Checks the parser's promises (a known refusal, or a method, a
// path without its query and a length the body can have) and the API's: a
// status code of HTTP's range, JSON answers that parse as objects with
// "code" and "message" for refusals, and nothing but the health route
// answering 2xx, since no input can hold a ticket the fuzzer's account
// service signed or a refresh token the empty store issued.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/gocompat/http.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/server/server.h"

namespace {

using namespace roamwise::server;
namespace http = roamwise::gocompat::http;
namespace json = roamwise::gocompat::json;

struct Fixture {
    common::ManualClock clock{common::WallTime(std::chrono::seconds(1767225600))};
    common::ManualScheduler scheduler{clock};
    std::unique_ptr<Server> server;

    Fixture() {
        Config cfg;
        cfg.UDPAddrs = {"127.0.0.1:0"};
        cfg.Secret = common::Bytes(32, 0x42);
        cfg.TicketKey = common::Bytes(32, 0x11);
        cfg.Logf = [](const std::string&) {};
        server = std::move(Server::New(cfg, clock, scheduler).value);
        if (!server) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto blank = input.find("\r\n\r\n");
    if (blank == std::string_view::npos) return 0;
    http::Request req;
    std::uint64_t length = ~std::uint64_t{0};
    const int refusal = http::ParseRequestHead(input.substr(0, blank + 2), req, length);
    if (refusal != 0) {
        if (refusal != 400 && refusal != 411) std::abort();
        return 0;
    }
    if (req.Method.empty() || req.Method.find(' ') != std::string::npos) std::abort();
    if (req.Path.find('?') != std::string::npos || req.Path.find(' ') != std::string::npos) std::abort();
    if (length == ~std::uint64_t{0}) std::abort();
    const std::string_view rest = input.substr(blank + 4);
    if (length > rest.size()) return 0;  // the listener waits for the rest
    req.Body = std::string(rest.substr(0, length));

    const http::Response answer = f.server->HandleAPI(req);
    if (answer.StatusCode < 100 || answer.StatusCode > 599) std::abort();
    if (answer.StatusCode / 100 == 2 && req.Path != "/v1/health") std::abort();
    if (answer.ContentType == "application/json") {
        const auto body = json::Parse(answer.Body);
        if (body.err || !body.value.isObject()) std::abort();
        if (answer.StatusCode >= 400) {
            const auto* code = body.value.find("code");
            const auto* message = body.value.find("message");
            if (!code || !code->isString() || !message || !message->isString()) std::abort();
        }
    }
    return 0;
}
