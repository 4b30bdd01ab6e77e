#pragma once
// The process's one store of incoming file drops, shared by the file server
// and the streaming sessions.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

class DropStore {
public:
    // One transferred path of a drop.
    struct Item {
        std::string path;  // relative, components joined by "/"
        bool isDirectory = false;
        std::int64_t size = 0;
        std::optional<std::int64_t> modified;  // seconds since 1970
        bool operator==(const Item&) const = default;
    };

    virtual ~DropStore() = default;
    // Opens a drop for `owner` (a client fingerprint) into `folder`; answers
    // its identifier. Throws when it cannot be opened.
    virtual std::string start(const std::string& owner, const std::vector<Item>& items,
                              const std::filesystem::path& folder, std::optional<std::int64_t> free) = 0;
    // Blocks until the drop finishes (true) or the timeout passes (false).
    virtual bool waitUntilDone(const std::string& id, std::chrono::duration<double> timeout) = 0;
};

}  // namespace tolvane
