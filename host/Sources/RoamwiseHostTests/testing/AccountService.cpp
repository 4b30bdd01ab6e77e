/*
 * Answers ticket requests over loopback HTTP in place of the real account service, either with a
 * chosen failure or with a ticket signed by a key made afresh for each instance. The handler set
 * up in the constructor records each request, then picks its answer from settings that tests
 * change while it runs; one mutex guards both. Addresses have to be set before a ticket answer is
 * of use, since it passes on whatever is stored. Tickets can also be issued directly, without a
 * request, for a second device.
 */
#include "RoamwiseHostTests/testing/AccountService.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

#include "common/Crypto.h"
#include "roamwise/internal/gocompat/http.h"
#include "roamwise/internal/token/token.h"

namespace tolvane::testing {

namespace http = roamwise::gocompat::http;
using Json = nlohmann::json;

// The lock guards the settings and the recorded requests, which the handler and the test's thread
// both use. The server pointer is set once in the constructor and read without it.
struct AccountService::Impl {
    mutable std::mutex lock;
    std::string credential;
    Answer answer = Answer::ticket;
    std::string api;
    std::vector<std::string> udp;
    std::vector<Request> requests;
    std::unique_ptr<http::Server> server;
};

AccountService::AccountService() : impl_(std::make_unique<Impl>()) {
    seed_ = common::crypto::randomBytes(32);
    const auto pair = common::crypto::ed25519FromSeed(seed_);
    publicKey_.assign(pair->publicKey.begin(), pair->publicKey.end());
    http::ServerOptions options;
    // Caps the size of a request's body only; the oversize answer below is not bound by it.
    options.MaxBodyBytes = 65536;
    auto made = http::Server::Listen(
        "127.0.0.1:0",
        [this](const http::Request& r) {
            Request seen{r.Path, r.Body, {}, {}, {}, {}, {}};
            // With exceptions turned off, a body that is not JSON gives a discarded value. It is
            // no object, so every member reads as empty and the request is still recorded.
            const Json body = Json::parse(r.Body, nullptr, false);
            auto member = [&body](const char* name) {
                return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>()
                                                                                        : std::string();
            };
            seen.credential = member("account_token");
            seen.macDeviceID = member("mac_device_id");
            seen.publicKey = member("public_key");
            seen.role = member("role");
            seen.name = member("name");
            // Held until the answer is built. ticketFor is called under it and so must not take
            // the lock itself, as std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> guard(impl_->lock);
            // Recorded before the path and credential are looked at, so requests() also counts
            // those answered with 404 or 401.
            impl_->requests.push_back(seen);
            const std::string json = "application/json";
            if (r.Path != "/v1/roamwise/ticket") return http::Response{404, json, R"({"error":"not_found"})"};
            // A chosen failure is sent whatever the credential; only Answer::ticket goes on to the
            // credential check.
            switch (impl_->answer) {
                case Answer::refuse:
                    return http::Response{401, json,
                                          R"({"error":"bad_credential","message":"Korvel doesn't know that credential."})"};
                case Answer::expired:
                    return http::Response{401, json,
                                          R"({"error":"credential_expired","message":"Your sign-in has expired."})"};
                // Valid JSON with the wrong shape: udp is a string where a ticket answer has a
                // list.
                case Answer::malformed: return http::Response{200, json, R"({"ticket":"x","server":{"udp":"no"}})"};
                case Answer::oversize: {
                    // Every member is present and of the right type, so the 100000-character
                    // ticket is what sets this answer apart.
                    Json t = {{"ticket", std::string(100000, 'a')},
                              {"device_id", "d"},
                              {"account_id", "acct_test"},
                              {"expires_at", "2030-01-01T00:00:00Z"},
                              {"server", {{"api", "http://x/"}, {"udp", Json::array({"x:1"})}}}};
                    return http::Response{200, json, t.dump()};
                }
                // The message is empty, so the text a user sees for this has to come from the
                // host.
                case Answer::busy: return http::Response{429, json, R"({"error":"slow_down","message":""})"};
                case Answer::failure: return http::Response{502, json, "{}"};
                case Answer::ticket: break;
            }
            // With no credential set, any credential gets a ticket.
            if (!impl_->credential.empty() && seen.credential != impl_->credential)
                return http::Response{401, json,
                                      R"({"error":"bad_credential","message":"Korvel doesn't know that credential."})"};
            // The outer device_id differs from the one ticketFor derives from the key, and extra
            // is an unknown member, so a host that relied on the first or rejected the second
            // would fail its tests.
            Json t = {{"ticket", ticketFor(seen.publicKey, "host", seen.name)},
                      {"device_id", "ignored"},
                      {"account_id", "acct_test"},
                      {"expires_at", "2030-01-01T00:00:00Z"},
                      {"server", {{"api", impl_->api}, {"udp", impl_->udp}}},
                      {"extra", 1}};
            return http::Response{200, json, t.dump()};
        },
        options);
    if (made.err) throw std::runtime_error("the stand-in account service could not listen: " + made.err.text());
    impl_->server = std::move(made.value);
}

// Closes the server while the state its handler uses still exists.
AccountService::~AccountService() {
    if (impl_->server) impl_->server->Close();
}

std::string AccountService::address() const { return "http://" + impl_->server->Addr(); }

// Builds a ticket of two base64url parts joined by a dot, the payload and its signature. It uses
// only the seed and its arguments, so it works for any role and without a request.
std::string AccountService::ticketFor(const std::string& publicKeyHex, const std::string& role,
                                      const std::string& name, std::int64_t lifetimeSeconds) const {
    // A key that is not valid hex becomes empty bytes instead of an error, and a ticket is still
    // made.
    const auto key = common::fromHex(publicKeyHex).value_or(common::Bytes());
    // Whole seconds since 1970: issued at 1000 with a lifetime of 600, a ticket expires at 1600.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Json payload = {{"typ", "kv-roamwise-ticket"},
                          {"v", 1},
                          {"device_id", roamwise::token::DeviceID(key)},
                          {"account_id", "acct_test"},
                          {"role", role},
                          {"public_key", publicKeyHex},
                          {"name", name},
                          {"iat", now},
                          {"exp", now + lifetimeSeconds}};
    const std::string text = payload.dump();
    const std::string encoded = common::base64url(common::view(text), common::Padding::without);
    // The signature covers the encoded text and not the JSON, so a verifier checks the characters
    // before the dot exactly as received.
    return encoded + "." +
           common::base64url(common::crypto::ed25519Sign(seed_, common::view(encoded)), common::Padding::without);
}

void AccountService::setCredential(std::string credential) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->credential = std::move(credential);
}

void AccountService::setAnswer(Answer answer) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->answer = answer;
}

void AccountService::setServers(std::string api, std::vector<std::string> udp) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->api = std::move(api);
    impl_->udp = std::move(udp);
}

// Returns a copy made under the lock, so a test can look through it while new requests arrive.
std::vector<AccountService::Request> AccountService::requests() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->requests;
}

}  // namespace tolvane::testing
