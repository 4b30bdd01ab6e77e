#pragma once
// A stand-in for the account service, for tests: an HTTP server on a free
// loopback port that answers ticket requests as the real service does. A
// good credential gets an account ticket for the request's public key,
// signed with the service's own Ed25519 key (which a test server trusts);
// other answers are chosen by the test. Every request is recorded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"

namespace roamwise::gocompat::http {
class Server;
}

namespace tolvane::testing {

class AccountService {
public:
    // What the next answers are.
    enum class Answer { ticket, refuse, expired, malformed, oversize, busy, failure };

    AccountService();
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // "http://127.0.0.1:<port>".
    std::string address() const;
    // The 32-byte public key that verifies this service's tickets.
    common::Bytes ticketKey() const { return publicKey_; }
    // An account ticket for a device key, as the service signs them.
    std::string ticketFor(const std::string& publicKeyHex, const std::string& role, const std::string& name,
                          std::int64_t lifetimeSeconds = 3600) const;

    // The credential this service accepts ("" : any), the answers to give,
    // and the servers a ticket names.
    void setCredential(std::string credential);
    void setAnswer(Answer answer);
    void setServers(std::string api, std::vector<std::string> udp);

    struct Request {
        std::string path;
        std::string body;
        // Members of the JSON body ("" when absent).
        std::string credential, macDeviceID, publicKey, role, name;
    };
    std::vector<Request> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    common::Bytes seed_;
    common::Bytes publicKey_;
};

}  // namespace tolvane::testing
