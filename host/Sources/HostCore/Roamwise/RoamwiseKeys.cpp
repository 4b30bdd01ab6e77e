/*
 * Keeps the host's X25519 private key in an ItemStore and derives the public key and device
 * identifier from it. privateKey() answers from memory first, then from the store, and makes a new
 * pair only when the store reports no item at all. identity() goes through privateKey(), so
 * whichever is called first may create the key. The lock guards the cached copy, which stays in
 * memory until the object is destroyed.
 */
#include "HostCore/Roamwise/RoamwiseKeys.h"

#include <algorithm>

#include "HostCore/Core/Brand.h"
#include "HostCore/Roamwise/RoamwiseError.h"
#include "ReceiverCore/Pairing/FileSecretStore.h"
#include "common/Crypto.h"
#include "common/Log.h"
#include "common/Strings.h"
#include "roamwise/internal/wire/labels.h"

namespace tolvane {

std::filesystem::path FileItemStore::defaultFolder() { return Brand::stateDirectory() / "Secrets"; }

FileItemStore::FileItemStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<common::Bytes> FileItemStore::read(const std::string& service, const std::string& account) {
    return vxl::FileSecretStore(service, folder_).read(account);
}

void FileItemStore::write(const std::optional<common::Bytes>& data, const std::string& service,
                              const std::string& account) {
    vxl::FileSecretStore store(service, folder_);
    if (data)
        store.write(account, *data);
    else
        store.remove(account);
}

std::string RoamwiseIdentity::publicKeyHex() const { return common::hex(publicKey); }

std::string RoamwiseIdentity::deviceID() const { return RoamwiseKeys::deviceID(publicKey); }

RoamwiseKeys::RoamwiseKeys(std::shared_ptr<ItemStore> store) : store_(std::move(store)) {}

RoamwiseKeys::~RoamwiseKeys() { common::crypto::wipe(cached_); }

namespace {
// A SecretStoreError carries its own wording in description(), so that is preferred over what().
std::string keyErrorText(const std::exception& e) {
    if (const auto* s = dynamic_cast<const vxl::SecretStoreError*>(&e)) return s->description();
    return e.what();
}
}  // namespace

// The lock is held across the store's read and write too, so two first callers can't each generate
// a pair and leave one with a key that was overwritten.
common::StatusOr<std::array<std::uint8_t, 32>> RoamwiseKeys::privateKey() {
    std::lock_guard<std::mutex> guard(lock_);
    if (cached_) return *cached_;
    const std::string svc(service), acct(account);
    std::optional<common::Bytes> stored;
    // Declared before the read so that each later return, the badKey one included, passes through
    // it.
    common::crypto::WipeOnExit wipeStored(stored);
    try {
        stored = store_->read(svc, acct);
    } catch (const std::exception& e) {
        return RoamwiseError::secretStore(keyErrorText(e)).asStatus();
    }
    if (stored) {
        // An item of 31 bytes is an error, not a missing key: generating over it would change the
        // device identifier that laptops already know.
        if (stored->size() != 32 || !common::crypto::x25519PublicKey(*stored))
            return RoamwiseError::badKey().asStatus();
        cached_.emplace();
        std::copy(stored->begin(), stored->end(), cached_->begin());
        return *cached_;
    }
    auto pair = common::crypto::x25519Generate();
    common::crypto::WipeOnExit wipeMade(pair.privateKey);
    try {
        std::optional<common::Bytes> item(std::in_place, pair.privateKey.begin(), pair.privateKey.end());
        common::crypto::WipeOnExit wipeItem(item);
        // Stored before it is cached or returned, so no caller ever holds a key that a restart
        // would lose. After a failed write nothing is cached, and the next call starts again from
        // the read.
        store_->write(item, svc, acct);
    } catch (const std::exception& e) {
        return RoamwiseError::secretStore(keyErrorText(e)).asStatus();
    }
    Log::info("roamwise", "made this computer's Roamwise key");
    cached_ = pair.privateKey;
    return pair.privateKey;
}

common::StatusOr<RoamwiseIdentity> RoamwiseKeys::identity() {
    const auto key = privateKey();
    if (!key.ok()) return key.status();
    const auto pub = common::crypto::x25519PublicKey(*key);
    if (!pub) return RoamwiseError::badKey().asStatus();
    RoamwiseIdentity id;
    id.publicKey = *pub;
    return id;
}

// The label's bytes come first, then the key's; changing the order or the cut changes the
// identifier. Half of the 32-byte digest, 16 bytes, gives 32 hex characters.
std::string RoamwiseKeys::deviceID(common::ByteView publicKey) {
    common::Bytes input(roamwise::wire::labels::DeviceID.begin(), roamwise::wire::labels::DeviceID.end());
    common::append(input, publicKey);
    const auto digest = common::crypto::sha256(input);
    return common::hex(common::ByteView(digest.data(), 16));
}

std::optional<std::array<std::uint8_t, 32>> RoamwiseKeys::parsePublicKey(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    const auto bytes = common::fromHex(common::toLowerAscii(text));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    // Sixty-four zero digits pass the length and hex checks above and are turned away only here.
    if (std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    // Any other 32 bytes form a raw X25519 public key.
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace tolvane
