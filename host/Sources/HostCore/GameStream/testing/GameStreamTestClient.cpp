/*
 * Plays the client against a running host. GameStreamTestClient::get builds a request, exchange
 * sends it on a fresh connection from openFrom and collects the reply, and parseAnswer splits it
 * into status, headers and body. The static pair drives the whole pairing through a Transport, and
 * the member pair passes its own get as that transport. Salt, key, challenges and secrets live in
 * locals of that one call, and each phase uses values from earlier ones, so the phases can't be
 * reordered or run apart.
 */
#include "HostCore/GameStream/testing/GameStreamTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "HostCore/Core/AESECB.h"
#include "common/Crypto.h"
#include "common/Ossl.h"

namespace tolvane::testing {

namespace ossl = common::ossl;

ClientIdentity ClientIdentity::generate(const std::string& commonName) {
    ossl::PKey pkey(EVP_RSA_gen(2048));
    ossl::Cert cert(X509_new());
    if (!pkey || !cert) throw std::runtime_error("cannot make a client key");
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    const auto serial = common::crypto::randomBytes(8);
    // The shift clears the top bit, so the serial is a positive number of at most 63 bits and fits
    // in eight bytes.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), common::loadBE64(serial.data()) >> 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Offsets are in seconds from now: 60 * 60 * 24 * 365 is 31536000, one year.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
    X509_set_pubkey(cert.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Issuer equal to subject, signed with the certificate's own key, makes it self-signed. The
    // signature covers all fields set above, so any new field must be set before X509_sign.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a client cert");

    ClientIdentity id;
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // `data` points into the memory of the BIO, so the text is copied out while `bio` still lives.
    const long len = BIO_get_mem_data(bio.get(), &data);
    id.certPEM.assign(data, static_cast<std::size_t>(len));
    // The first i2d_X509 call, with no buffer, only returns the length. The second writes the
    // bytes and moves its pointer past them, which is why it gets the separate `p`.
    const int derLen = i2d_X509(cert.get(), nullptr);
    id.certDER.resize(static_cast<std::size_t>(derLen));
    unsigned char* p = id.certDER.data();
    i2d_X509(cert.get(), &p);
    // release() hands the key over to the KeyHandle, which frees it with EVP_PKEY_free; without it
    // both owners would free the same key.
    id.key = KeyHandle(pkey.release(), EVP_PKEY_free);
    return id;
}

namespace {


// Leaves only letters, digits and "-._~" as they are. Bytes are read as unsigned, since a negative
// value would break both isalnum and the digit lookup. A slash, 0x2F, gives digits 2 and 15, so
// "%2F".
std::string percentEncode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Joins the parts in the order given. Most callers hash the result and the host must hash the same
// bytes, so the order of the parts is part of the protocol.
common::Bytes concat(std::initializer_list<common::ByteView> parts) {
    common::Bytes out;
    for (const auto& p : parts) common::append(out, p);
    return out;
}

}  // namespace

common::Bytes signSha256(const KeyHandle& key, common::ByteView message) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    // The call without an output buffer asks for the largest size the signature can take; the one
    // below signs and sets `len` to the size really used, to which the buffer is then cut.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    common::Bytes out(len);
    if (EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    out.resize(len);
    return out;
}

int openFrom(const char* source, std::uint16_t port, std::chrono::milliseconds timeout) {
    // An IPv6 source connects to ::1.
    const bool v6 = source && std::string_view(source).find(':') != std::string_view::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The
    // limit holds for each single wait on the socket, not for the whole conversation.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (v6) {
        // The local port stays 0, so the system picks a free one and only the source address is
        // fixed.
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        // The steps run in order and stop at the first failure. A source that isn't a valid
        // address makes inet_pton return 0 and ends here too, with the socket closed.
        if (::inet_pton(AF_INET6, source, &local.sin6_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Without a source there is no bind, and the system chooses the local address when connecting.
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Fills in the result as it gets further, so an early return shows how far it came: with no
// connection all flags are false, and after a failed SSL_connect only `connected` is true.
Exchange exchange(std::uint16_t port, std::string_view request, bool tls, const ClientIdentity* identity,
                  std::chrono::milliseconds timeout, const char* source) {
    Exchange result;
    const int fd = openFrom(source, port, timeout);
    if (fd < 0) return result;
    result.connected = true;

    ossl::SslCtx ctx;
    ossl::Ssl ssl;
    if (tls) {
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        // The host's certificate isn't checked during the handshake, so a self-signed one doesn't
        // end the connection.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        if (identity) {
            ossl::Bio bio = ossl::memoryBio(identity->certPEM.data(), identity->certPEM.size());
            ossl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            SSL_CTX_use_certificate(ctx.get(), cert.get());
            SSL_CTX_use_PrivateKey(ctx.get(), identity->key.get());
        }
        ssl.reset(SSL_new(ctx.get()));
        // SSL_set_fd doesn't take ownership of the socket: freeing the Ssl object leaves it open,
        // so each way out closes it separately.
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) != 1) {
            ERR_clear_error();
            ::close(fd);
            return result;
        }
        // With TLS 1.3 a refused client certificate shows only on the first
        // read, so the handshake counts as done once data or a clean close
        // arrives (see below).
    }
    result.handshake = true;

    std::size_t sent = 0;
    while (sent < request.size()) {
        // Either call may take only part of the request, hence the loop. MSG_NOSIGNAL turns a
        // write to a closed connection into an error instead of a SIGPIPE that would end the test
        // process.
        const int n = ssl ? SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent))
                          : static_cast<int>(::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL));
        // A failed write goes on to the reading part rather than returning, so an answer the
        // server sent before closing can still be collected.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    char buffer[16384];
    // Reads until the connection ends, without looking at the length in the answer. A server that
    // keeps the connection open therefore costs the full timeout.
    for (;;) {
        int n;
        if (ssl) {
            n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) {
                // Tells the endings apart. ZERO_RETURN is an orderly TLS close, an SSL error
                // before any data counts as a refused handshake, and a system error with errno 0
                // or ECONNRESET is a close without a TLS goodbye. A timeout matches none of these,
                // so closedByServer stays false.
                const int e = SSL_get_error(ssl.get(), n);
                if (e == SSL_ERROR_ZERO_RETURN) {
                    result.closedByServer = true;
                } else if (e == SSL_ERROR_SSL && result.received.empty()) {
                    result.handshake = false;  // the server refused us after all
                    result.closedByServer = true;
                } else if (e == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) {
                    result.closedByServer = true;
                }
                // OpenSSL's error queue belongs to the thread; entries left in it could make
                // SSL_get_error misjudge a later connection.
                ERR_clear_error();
                break;
            }
        } else {
            n = static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A timeout gives -1 with another errno, so it doesn't count as a close by the
                // server.
                result.closedByServer = n == 0 || errno == ECONNRESET;
                break;
            }
        }
        result.received.append(buffer, static_cast<std::size_t>(n));
    }
    // The Ssl object still refers to the socket, so it goes first.
    ssl.reset();
    ::close(fd);
    return result;
}

// Splits at the first blank line and takes everything after it as the body, whatever the headers
// say about its length.
std::optional<Answer> parseAnswer(std::string_view raw) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    Answer a;
    std::string_view head = raw.substr(0, end);
    a.body = std::string(raw.substr(end + 4));
    auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // Twelve characters are the nine of "HTTP/1.1 " and three for the status, so the substr below
    // has its full width. In "HTTP/1.1 404 Not Found" the status starts at 9 and the reason at 13.
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) return std::nullopt;
    a.status = std::stoi(std::string(statusLine.substr(9, 3)));
    a.reason = std::string(statusLine.size() > 13 ? statusLine.substr(13) : std::string_view());
    // Each round drops the line just read with its line break. On the last header find returns
    // npos, so that line is still handled and then the loop ends; a head with only a status line
    // skips the loop.
    while (lineEnd != std::string_view::npos) {
        head = head.substr(lineEnd + 2);
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const auto colon = line.find(": ");
        // Lines without ": " are passed over, and when a name is repeated the last value wins.
        if (colon != std::string_view::npos) a.headers[std::string(line.substr(0, colon))] = line.substr(colon + 2);
    }
    return a;
}

// Matches only a start tag without attributes, and returns the raw text with entities left as they
// are. For "<paired>1</paired>" the open tag is 8 long and the close tag starts at 9, so one
// character is returned.
std::optional<std::string> xmlElement(std::string_view xml, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const auto start = xml.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = xml.find(close, start + open.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(xml.substr(start + open.size(), end - start - open.size()));
}

std::optional<std::string> xmlAttribute(std::string_view xml, std::string_view element, std::string_view attribute) {
    const std::string open = "<" + std::string(element);
    auto start = xml.find(open);
    while (start != std::string_view::npos) {
        // The name must end here: a search for "root" would otherwise also stop at a longer name
        // such as "rootless". The '\0' stands for the end of the text and matches none of the
        // accepted characters.
        const char next = start + open.size() < xml.size() ? xml[start + open.size()] : '\0';
        if (next == ' ' || next == '>' || next == '/') break;
        start = xml.find(open, start + 1);
    }
    if (start == std::string_view::npos) return std::nullopt;
    const auto tagEnd = xml.find('>', start);
    const std::string_view tag = xml.substr(start, tagEnd - start);
    // The leading space makes the name match from its start, so "code" isn't found inside
    // "status_code".
    const std::string key = " " + std::string(attribute) + "=\"";
    const auto at = tag.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto valueStart = at + key.size();
    const auto valueEnd = tag.find('"', valueStart);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(valueStart, valueEnd - valueStart));
}

GameStreamTestClient::GameStreamTestClient(std::uint16_t httpPort, std::uint16_t httpsPort, ClientIdentity identity,
                                           std::string uniqueID)
    : httpPort_(httpPort), httpsPort_(httpsPort), identity_(std::move(identity)), uniqueID_(std::move(uniqueID)) {}

Answer GameStreamTestClient::get(const std::string& target, bool tls) const {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The identity goes along only over TLS, so the host can recognise this client by certificate
    // only there.
    const Exchange e = exchange(tls ? httpsPort_ : httpPort_, request, tls, tls ? &identity_ : nullptr);
    if (auto a = parseAnswer(e.received)) return *a;
    // An answer that can't be parsed also gives status 0, which pair() treats as a failed phase.
    return Answer{};
}

std::string GameStreamTestClient::pairTarget(const std::map<std::string, std::string>& items) const {
    return pairTarget(uniqueID_, items);
}

std::string GameStreamTestClient::pairTarget(const std::string& uniqueID,
                                             const std::map<std::string, std::string>& items) {
    std::string target = "/pair?uniqueid=" + percentEncode(uniqueID);
    // Items follow in the map's key order, not the order they were written in. A single phrase
    // item gives "/pair?uniqueid=ID&phrase=pairchallenge".
    for (const auto& [k, v] : items) target += "&" + percentEncode(k) + "=" + percentEncode(v);
    return target;
}

GameStreamTestClient::Pairing GameStreamTestClient::pair(const std::string& secret, bool code,
                                                         std::optional<std::string> deviceName,
                                                         OnWrongSecret onWrongSecret) const {
    return pair([this](const std::string& target, bool tls) { return get(target, tls); }, identity_, uniqueID_,
                secret, code, std::move(deviceName), onWrongSecret);
}

GameStreamTestClient::Pairing GameStreamTestClient::pair(const Transport& get, const ClientIdentity& identity,
                                                         const std::string& uniqueID, const std::string& secret,
                                                         bool code, std::optional<std::string> deviceName,
                                                         OnWrongSecret onWrongSecret) {
    const auto pairTarget = [&](const std::map<std::string, std::string>& items) {
        return GameStreamTestClient::pairTarget(uniqueID, items);
    };
    Pairing result;
    // Prefers the host's own status_message and otherwise names the phase and the HTTP status. It
    // returns the result as filled so far, so a later failure still carries the host certificate
    // and hostKnewSecret.
    const auto failed = [&](const Answer& a, const char* phase) {
        if (auto message = xmlAttribute(a.body, "root", "status_message")) {
            result.failure = *message;
        } else {
            result.failure = std::string(phase) + ": unexpected answer (HTTP " + std::to_string(a.status) + ")";
        }
        return result;
    };
    // A phase counts only if three things hold: HTTP status 200, status_code "200" in the root
    // element, and "paired" equal to "1". HTTP 200 alone isn't enough, as the document has a
    // status of its own.
    const auto ok = [](const Answer& a) {
        return a.status == 200 && xmlAttribute(a.body, "root", "status_code") == "200" &&
               xmlElement(a.body, "paired") == "1";
    };

    // 1: the host's certificate, and the shared key.
    const common::Bytes salt = randomBytes(16);
    // The certificate travels as the hex of its PEM text, not of its DER form; the host's
    // plaincert is read back in the same way.
    std::map<std::string, std::string> items{{"phrase", "getservercert"},
                                             {"salt", common::hex(salt)},
                                             {"clientcert", common::hex(common::view(identity.certPEM))}};
    if (code) items["tvcode"] = "1";
    if (deviceName) items["devicename"] = *deviceName;
    Answer a = get(pairTarget(items), false);
    if (!ok(a)) return failed(a, "getservercert");
    const auto serverPEM = common::fromHex(xmlElement(a.body, "plaincert").value_or(""));
    if (!serverPEM) return failed(a, "getservercert");
    result.serverCertPEM = common::toString(*serverPEM);
    const auto serverDER = X509::derFromPEM(result.serverCertPEM);
    const auto serverSignature = serverDER ? X509::signature(*serverDER) : std::nullopt;
    if (!serverSignature) {
        result.failure = "the host's certificate has no signature";
        return result;
    }
    // The key is the first 16 of the 32 bytes of SHA-256 over salt, then secret. Both sides derive
    // it on their own, so a different PIN gives a different key and shows only when the hashes are
    // compared.
    const common::Bytes key = [&] {
        auto digest = sha256(concat({salt, common::view(secret)}));
        digest.resize(16);
        return digest;
    }();

    // 2: our challenge; the host's hash and challenge come back.
    const common::Bytes challenge = randomBytes(16);
    a = get(pairTarget({{"clientchallenge", common::hex(AESECB::encrypt(challenge, key).value())}}), false);
    if (!ok(a)) return failed(a, "clientchallenge");
    const auto response = common::fromHex(xmlElement(a.body, "challengeresponse").value_or(""));
    // 48 bytes are the host's 32-byte SHA-256 hash followed by its 16-byte challenge; the split
    // below relies on this exact size.
    if (!response || response->size() != 48) return failed(a, "clientchallenge");
    const common::Bytes plain = AESECB::decrypt(*response, key).value();
    const common::Bytes serverHash(plain.begin(), plain.begin() + 32);
    const common::Bytes serverChallenge(plain.begin() + 32, plain.end());

    // 3: our hash over the host's challenge; the host's secret comes back signed.
    const common::Bytes clientSecret = randomBytes(16);
    const auto clientSignature = X509::signature(identity.certDER);
    // Binds the client to its secret before revealing it: the hash covers the host's challenge,
    // the client certificate's signature and the secret. The secret itself follows in phase 4,
    // when the host can recompute the hash.
    const common::Bytes clientHash = sha256(concat({serverChallenge, *clientSignature, clientSecret}));
    a = get(pairTarget({{"serverchallengeresp", common::hex(AESECB::encrypt(clientHash, key).value())}}), false);
    if (!ok(a)) return failed(a, "serverchallengeresp");
    const auto pairingSecret = common::fromHex(xmlElement(a.body, "pairingsecret").value_or(""));
    // The first 16 bytes are the host's secret and the rest is its signature, so anything up to 16
    // bytes would leave no signature.
    if (!pairingSecret || pairingSecret->size() <= 16) return failed(a, "serverchallengeresp");
    const common::Bytes serverSecret(pairingSecret->begin(), pairingSecret->begin() + 16);
    const common::Bytes serverSecretSignature(pairingSecret->begin() + 16, pairingSecret->end());
    // Shows that the host holds the private key of the certificate it gave out in phase 1. This
    // doesn't depend on the PIN, so it is checked apart from the hash.
    if (!X509::verify(*serverDER, serverSecret, serverSecretSignature)) {
        result.failure = "the host's signature did not verify";
        return result;
    }
    // A host that does not know the secret shows it here; go on anyway so
    // that the host's own verdict on the last phase can be seen.
    result.hostKnewSecret = sha256(concat({challenge, *serverSignature, serverSecret})) == serverHash;
    if (!result.hostKnewSecret && onWrongSecret == OnWrongSecret::giveUp) {
        get("/unpair?uniqueid=" + percentEncode(uniqueID), false);
        result.failure = "the host does not know the secret";
        return result;
    }

    // 4: our secret, signed.
    const common::Bytes signedSecret = concat({clientSecret, signSha256(identity.key, clientSecret)});
    a = get(pairTarget({{"clientpairingsecret", common::hex(signedSecret)}}), false);
    if (!ok(a)) return failed(a, "clientpairingsecret");

    // 5: the final check over HTTPS with our certificate.
    a = get(pairTarget({{"phrase", "pairchallenge"}}), true);
    if (!ok(a)) return failed(a, "pairchallenge");
    // Even when the host accepted each phase, the client counts itself as paired only if the host
    // also proved that it knew the secret.
    result.paired = result.hostKnewSecret;
    if (!result.paired) result.failure = "the host does not know the secret";
    return result;
}

}  // namespace tolvane::testing
