#pragma once
// A small HTTP/1.1 client and server for the agent's JSON API: one request
// per connection, bodies with Content-Length (chunked answers are read too),
// plain TCP or TLS 1.2 and newer. Everything it reads has a size limit and
// every wait a deadline.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::gocompat::http {

// ---- client ----

struct ClientResponse {
    int StatusCode = 0;
    std::string Body;  // at most the asked number of bytes
};

// A POST to an "http://" or "https://" URL (certificates are verified
// against the system's trust store). `timeout` bounds the whole exchange.
// Errors read `Post "url": dial tcp 127.0.0.1:1: connect: connection
// refused`.
Result<ClientResponse> Post(const std::string& url, const std::string& contentType, std::string_view body,
                            Duration timeout, std::size_t maxBody);
Result<ClientResponse> Get(const std::string& url, Duration timeout, std::size_t maxBody);

// ---- server ----

struct Request {
    std::string Method;
    std::string Path;  // without the query
    std::vector<std::pair<std::string, std::string>> Header;
    std::string Body;
    bool BodyTooLarge = false;  // the body went past the limit; Body holds none of it
    // The first header of that name (case-insensitive), or empty text.
    std::string header(std::string_view name) const;
};

struct Response {
    int StatusCode = 200;
    std::string ContentType = "text/plain; charset=utf-8";
    std::string Body;
};

using Handler = std::function<Response(const Request&)>;

// A certificate and key for TLS, loaded from PEM files.
struct Identity;
Result<std::shared_ptr<const Identity>> LoadIdentity(const std::string& certFile, const std::string& keyFile);

struct ServerOptions {
    std::size_t MaxHeaderBytes = 16384;
    std::size_t MaxBodyBytes = 16384;
    Duration ReadHeaderTimeout = std::chrono::seconds(5);
    Duration ReadTimeout = std::chrono::seconds(15);
    Duration WriteTimeout = std::chrono::seconds(15);
    int MaxConnections = 256;  // more are closed at once
    // Set for TLS: gives the identity for each handshake.
    std::function<Result<std::shared_ptr<const Identity>>()> TLS;
};

class Server {
public:
    // Listens on a TCP address ("127.0.0.1:0", ":8443") and serves on a
    // thread of its own; each connection gets a thread of its own.
    static Result<std::unique_ptr<Server>> Listen(const std::string& addr, Handler handler, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // "ip:port" of the listener.
    std::string Addr() const;
    // Stops accepting, ends open connections and waits for them.
    void Close();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code ("Not Found").
std::string StatusText(int code);

// Reads a request head: the request line and the header lines, each ending
// in CRLF, without the blank line after them. Fills the method, path and
// headers of `req` and the announced body length. Answers 0, or the status
// the server refuses the request with: 400 (malformed request line or
// Content-Length) or 411 (a Transfer-Encoding, which the server doesn't read).
int ParseRequestHead(std::string_view head, Request& req, std::uint64_t& contentLength);

}  // namespace roamwise::gocompat::http
