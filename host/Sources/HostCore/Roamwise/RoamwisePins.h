#pragma once
// The laptop keys pinned through remote-access pairing, kept in
// "roamwise-peers.json" in the state folder (0600). Each entry ties a paired
// laptop's client fingerprint to its agent's public key.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Status.h"

namespace tolvane {

struct RoamwisePeer {
    std::string fingerprint;
    std::string deviceID;
    std::string publicKey;
    std::optional<std::string> name;
    std::chrono::system_clock::time_point pinnedAt;
    bool operator==(const RoamwisePeer&) const = default;
};

class RoamwisePins {
public:
    static constexpr const char* fileName = "roamwise-peers.json";

    // Reads the file once; a missing, unreadable or undecodable file gives an
    // empty list. Never fails.
    explicit RoamwisePins(std::filesystem::path file);
    static std::shared_ptr<RoamwisePins> inStateFolder(const std::filesystem::path& directory);

    // Pins the key under the fingerprint, replacing entries with the same
    // fingerprint or device identifier, saves and calls onChange. Fails with
    // RoamwiseError::badPeerKey's status, or the errno's status when saving
    // fails (the list is then as it was).
    common::StatusOr<RoamwisePeer> pin(const std::string& fingerprint, const std::string& publicKeyHex,
                                       const std::optional<std::string>& name,
                                       std::chrono::system_clock::time_point now);
    // Removes the fingerprint's entries; saves and calls onChange when there
    // were any. Fails with the errno's status when saving fails.
    common::Status remove(const std::string& fingerprint);

    std::vector<RoamwisePeer> peers(const std::function<bool(const std::string&)>& isPaired) const;
    std::optional<RoamwisePeer> peer(const std::string& fingerprint) const;

    const std::filesystem::path& file() const { return file_; }

    // Called after a change has reached the file, on the changing thread.
    void setOnChange(std::function<void()> callback);

    // The file's text for a list (also used by tests).
    static std::string encode(const std::vector<RoamwisePeer>& list);
    static std::optional<std::vector<RoamwisePeer>> decode(std::string_view text);

private:
    common::Status save(const std::vector<RoamwisePeer>& list) const;
    std::function<void()> onChange() const;

    const std::filesystem::path file_;
    mutable std::mutex lock_;         // guards all_ and onChange_
    std::mutex changeLock_;           // one change (and its write) at a time
    std::vector<RoamwisePeer> all_;
    std::function<void()> onChange_;
};

}  // namespace tolvane
