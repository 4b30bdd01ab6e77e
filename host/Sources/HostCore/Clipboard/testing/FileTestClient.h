#pragma once
// One kept-alive TLS connection to the file server for tests: send raw bytes,
// read answers one at a time (Content-Length framed), see the server close.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HostCore/GameStream/testing/GameStreamTestClient.h"

namespace tolvane::testing {

class FileTestConnection {
public:
    // Connects to 127.0.0.1:port (from `source` when given) and shakes
    // hands, presenting `identity` (none: no client certificate). Every read
    // waits at most `timeout`.
    FileTestConnection(std::uint16_t port, const ClientIdentity* identity,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20), const char* source = nullptr);
    ~FileTestConnection();
    FileTestConnection(const FileTestConnection&) = delete;
    FileTestConnection& operator=(const FileTestConnection&) = delete;

    // TCP connected and the TLS handshake done (as far as the client sees).
    bool connected() const;
    bool send(std::string_view bytes);
    // The next answer; a "100 Continue" before it is noted in sawContinue.
    // Nothing when the server closed (or the time ran out) first.
    std::optional<Answer> read();
    // Reads until the server closes; true when it did (rather than the time
    // running out). What arrived is appended to rest().
    bool closedByServer();
    bool sawContinue() const { return sawContinue_; }
    const std::string& rest() const { return buffer_; }

    struct Impl;

private:
    bool fill();
    std::unique_ptr<Impl> impl_;
    std::string buffer_;
    bool sawContinue_ = false;
    bool eof_ = false;
};

}  // namespace tolvane::testing
