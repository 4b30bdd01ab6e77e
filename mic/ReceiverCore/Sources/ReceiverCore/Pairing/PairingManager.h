#pragma once
// Issues and remembers the microphone pairing secret (32 bytes: the key of
// every handshake MAC and the input of the session keys).
//
// A pairing begins when a paired laptop fetches pairing links: a fresh secret
// is kept as the pending secret for 600 s and one "vxl1://" link is made per
// usable IPv4 address. A session authenticated with the pending secret binds
// it once confirmed: it becomes the bound secret, with the laptop's client id,
// and the pending secret is used up. Nothing expires a bound secret.
//
// Items in the store: "pending-secret" (the secret, then its issue time as 8
// big-endian whole seconds since 1970), "bound-secret" (32 bytes),
// "bound-client-id" (16 bytes); an item of another size counts as absent.
// Failed store reads count as absent everywhere; failed writes and deletes
// are passed on (except the deletion of an expired pending secret).

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ReceiverCore/Pairing/InterfaceAddress.h"
#include "ReceiverCore/Pairing/SecretStore.h"
#include "common/Bytes.h"
#include "common/Clock.h"

namespace vxl {

struct PendingPairing {
    std::vector<std::string> uris;
    common::WallTime expiresAt;
};

class PairingError : public std::exception {
public:
    enum class Kind {
        randomFailed,     // the random source refused (status kept)
        noUsableAddress,  // no wired, wireless or overlay-tunnel address
    };
    explicit PairingError(Kind kind, std::int32_t status = 0) : kind_(kind), status_(status) {}
    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }
    std::string description() const;
    const char* what() const noexcept override;

private:
    Kind kind_;
    std::int32_t status_;
};

class PairingManager {
public:
    // The IPv4 addresses to put into links, in link order.
    using HostProvider = std::function<std::vector<std::string>()>;

    static constexpr std::chrono::seconds pendingLifetime{600};
    static constexpr const char* pendingAccount = "pending-secret";
    static constexpr const char* boundSecretAccount = "bound-secret";
    static constexpr const char* boundClientIDAccount = "bound-client-id";

    // An empty host provider means enumerateLocalIPv4Hosts().
    explicit PairingManager(std::shared_ptr<SecretStore> store, common::Clock& clock = common::systemClock(),
                            HostProvider hostProvider = {});

    // A new pending secret and its links ("vxl1://<address>:<port>/#<secret
    // in base64url>?v=1"); replaces an earlier pending secret, leaves a bound
    // one alone. Throws PairingError (nothing stored) or SecretStoreError.
    PendingPairing beginPairing(std::uint16_t port);

    // The pending secret while it is at most 600 s old (an expired one is
    // deleted on the way).
    std::optional<common::Bytes> pendingSecret();
    // When the pending secret expires, while that lies in the future.
    std::optional<common::WallTime> pendingExpiry();
    std::optional<common::Bytes> boundSecret() const;
    std::optional<common::Bytes> boundClientID() const;

    // Stores `pendingUsed` (32 bytes) as the bound secret and `clientID` (16
    // bytes) as its laptop, then uses up the pending secret when it is that
    // same secret. Throws SecretStoreError; earlier steps are not undone.
    void bind(common::ByteView clientID, common::ByteView pendingUsed);
    // Forgets every secret; the first failing deletion ends it (thrown).
    void reset();
    // A bound secret or a valid pending one exists.
    bool hasAnySecret();

    // This machine's usable IPv4 addresses in link order.
    static std::vector<std::string> enumerateLocalIPv4Hosts();

    static std::array<std::uint8_t, 8> bigEndianSeconds(common::WallTime time);
    static common::WallTime dateFromBigEndianSeconds(common::ByteView eightBytes);

private:
    std::optional<common::Bytes> pendingSecretLocked();
    std::optional<common::Bytes> readSized(const char* account, std::size_t size) const;

    std::shared_ptr<SecretStore> store_;
    common::Clock& clock_;
    HostProvider hostProvider_;
    std::mutex lock_;
};

}  // namespace vxl
