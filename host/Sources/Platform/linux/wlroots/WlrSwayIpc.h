#pragma once
// One connection to sway's IPC socket (SWAYSOCK): requests and their JSON
// replies, each read within a time limit and a size limit. One thread at a
// time.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/Status.h"

namespace tolvane::platform {

class WlrSwayIpc {
public:
    // Message types.
    static constexpr std::uint32_t runCommand = 0;
    static constexpr std::uint32_t getOutputs = 3;
    static constexpr std::uint32_t getTree = 4;

    // The connection; invalidArgument for a path no socket can have, or the
    // connect's own failure when sway does not accept.
    static common::StatusOr<std::unique_ptr<WlrSwayIpc>> open(const std::string& path);
    ~WlrSwayIpc();
    WlrSwayIpc(const WlrSwayIpc&) = delete;
    WlrSwayIpc& operator=(const WlrSwayIpc&) = delete;
    int fd() const { return fd_; }

    bool send(std::uint32_t type, const std::string& payload);
    // The next message: its type and its JSON; nothing when the connection
    // ends, says something that is not sway's IPC, or stays silent.
    std::optional<std::pair<std::uint32_t, nlohmann::json>> receive(int limitMs = replyLimitMs);
    // Sends a request and reads its reply, skipping events.
    std::optional<nlohmann::json> request(std::uint32_t type, const std::string& payload);

    static constexpr int replyLimitMs = 5000;

private:
    explicit WlrSwayIpc(int fd) : fd_(fd) {}
    bool readAll(char* into, std::size_t size, int limitMs);

    int fd_;
};

}  // namespace tolvane::platform
