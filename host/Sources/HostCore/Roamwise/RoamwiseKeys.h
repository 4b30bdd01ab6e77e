#pragma once
// The host's remote-access identity: one long-lived X25519 key pair whose
// private key lives in the secret store, and what is derived from it (public
// key, its hex form, the device identifier the agent computes too).

#include <array>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "common/Status.h"

namespace tolvane {

// A keyed secret store: items by service and account.
class ItemStore {
public:
    virtual ~ItemStore() = default;
    // The stored bytes, or nothing when there is no item. Throws the store's error.
    virtual std::optional<common::Bytes> read(const std::string& service, const std::string& account) = 0;
    // Present bytes replace the item; absent bytes delete it. Throws the store's error.
    virtual void write(const std::optional<common::Bytes>& data, const std::string& service,
                       const std::string& account) = 0;
};

// The platform's secret store: a private file ("secrets.json", 0600) in a
// 0700 folder, shared with the microphone core's store of the same form.
// Errors of that store (vxl::SecretStoreError) pass through unchanged.
class FileItemStore final : public ItemStore {
public:
    // The folder "Secrets" in the state folder.
    static std::filesystem::path defaultFolder();
    explicit FileItemStore(std::filesystem::path folder = defaultFolder());

    std::optional<common::Bytes> read(const std::string& service, const std::string& account) override;
    void write(const std::optional<common::Bytes>& data, const std::string& service,
               const std::string& account) override;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

struct RoamwiseIdentity {
    std::array<std::uint8_t, 32> publicKey{};
    std::string publicKeyHex() const;
    std::string deviceID() const;
    bool operator==(const RoamwiseIdentity& other) const { return publicKey == other.publicKey; }
};

class RoamwiseKeys {
public:
    // Service and account of the key's item; the item holds the private key's
    // 32 raw bytes.
    static constexpr std::string_view service = "com.brisalt.korvel.roamwise";
    static constexpr std::string_view account = "device-key";

    explicit RoamwiseKeys(std::shared_ptr<ItemStore> store);
    // Wipes the key it keeps.
    ~RoamwiseKeys();
    RoamwiseKeys(const RoamwiseKeys&) = delete;
    RoamwiseKeys& operator=(const RoamwiseKeys&) = delete;

    // The private key's 32 raw bytes, read or made on first use; a failure is
    // RoamwiseError's secretStore or badKey as a status.
    common::StatusOr<std::array<std::uint8_t, 32>> privateKey();
    common::StatusOr<RoamwiseIdentity> identity();

    // 32 lower-case hex characters: SHA-256 over the agent's device-identifier
    // label and the key, first 16 bytes.
    static std::string deviceID(common::ByteView publicKey);
    // A laptop key handed in as 64 hex characters (either case): its 32 bytes,
    // or nothing.
    static std::optional<std::array<std::uint8_t, 32>> parsePublicKey(std::string_view text);

private:
    std::shared_ptr<ItemStore> store_;
    std::mutex lock_;
    std::optional<std::array<std::uint8_t, 32>> cached_;
};

}  // namespace tolvane
