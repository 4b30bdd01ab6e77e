#pragma once
// A streaming client for tests: its own RSA certificate, plain and TLS
// requests over loopback, and the client side of the four pairing phases
// (by PIN or by the host's code). Tests of other routes reuse it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "HostCore/Core/X509.h"
#include "common/Bytes.h"

namespace tolvane::testing {

// A client certificate with its key.
struct ClientIdentity {
    std::string certPEM;
    common::Bytes certDER;
    KeyHandle key;

    std::string fingerprint() const { return X509::fingerprint(certDER); }
    // A fresh self-signed RSA-2048 certificate (SHA-256).
    static ClientIdentity generate(const std::string& commonName = "Test Client");
};

// What came back on one connection.
struct Exchange {
    bool connected = false;
    // False when the TLS handshake failed (always true without TLS).
    bool handshake = false;
    // Everything received until the server closed (or the time ran out).
    std::string received;
    // The server closed the connection (as opposed to the time running out).
    bool closedByServer = false;
};

// Connects to 127.0.0.1:port, optionally with TLS presenting `identity`,
// sends `request` and reads until the server closes or `timeout` passes.
// `source`: the local address to connect from (127.0.0.x models another
// machine; an IPv6 source such as "::1" connects to ::1 instead); none: the
// system's choice.
Exchange exchange(std::uint16_t port, std::string_view request, bool tls, const ClientIdentity* identity,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20), const char* source = nullptr);

// A TCP connection from `source` (none: the system's choice) to
// 127.0.0.1:port, reads and writes waiting at most `timeout`; -1 when it
// could not be made. The caller closes it.
int openFrom(const char* source, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A PKCS#1 v1.5 SHA-256 signature of `message` with `key`.
common::Bytes signSha256(const KeyHandle& key, common::ByteView message);

struct Answer {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;
};
// The status line, headers and body of an answer; nothing when malformed.
std::optional<Answer> parseAnswer(std::string_view raw);

// The text of the first element `name` (<name>text</name>); nothing when absent.
std::optional<std::string> xmlElement(std::string_view xml, std::string_view name);
// The value of `attribute` in the first start tag of `element`.
std::optional<std::string> xmlAttribute(std::string_view xml, std::string_view element, std::string_view attribute);

class GameStreamTestClient {
public:
    GameStreamTestClient(std::uint16_t httpPort, std::uint16_t httpsPort, ClientIdentity identity,
                         std::string uniqueID);

    const ClientIdentity& identity() const { return identity_; }
    const std::string& uniqueID() const { return uniqueID_; }

    // GET `target` over HTTP, or over HTTPS presenting this client's
    // certificate. A failed connection or handshake gives status 0.
    Answer get(const std::string& target, bool tls) const;

    struct Pairing {
        bool paired = false;
        // Why not: the host's status_message, or what the client found wrong.
        std::string failure;
        // The host certificate handed out in the first phase.
        std::string serverCertPEM;
        // The host's hash in the second phase matched the secret.
        bool hostKnewSecret = false;
    };
    // What the client does when the host's answer to the second phase shows
    // that it does not know the secret: go on, so the host's own verdict on
    // the last phase can be seen, or give up there with "/unpair" as
    // clients in the field do.
    enum class OnWrongSecret { goOn, giveUp };
    // The four phases and "pairchallenge" with `secret` (the PIN typed at the
    // host, or the host's code when `code` is true). Phase 1 waits for the
    // host's PIN dialog. Over HTTP, as clients do; the last step over HTTPS.
    Pairing pair(const std::string& secret, bool code, std::optional<std::string> deviceName = std::nullopt,
                 OnWrongSecret onWrongSecret = OnWrongSecret::goOn) const;

    // A "/pair?..." target with this client's uniqueid and the given items.
    std::string pairTarget(const std::map<std::string, std::string>& items) const;

    // How requests reach the host: a target and whether over TLS (with the
    // client's certificate) in, the answer out.
    using Transport = std::function<Answer(const std::string& target, bool tls)>;
    // The pairing exchange over any transport.
    static Pairing pair(const Transport& transport, const ClientIdentity& identity, const std::string& uniqueID,
                        const std::string& secret, bool code, std::optional<std::string> deviceName,
                        OnWrongSecret onWrongSecret = OnWrongSecret::goOn);
    static std::string pairTarget(const std::string& uniqueID, const std::map<std::string, std::string>& items);

private:
    std::uint16_t httpPort_;
    std::uint16_t httpsPort_;
    ClientIdentity identity_;
    std::string uniqueID_;
};

}  // namespace tolvane::testing
