/*
 * Issues pairing secrets, checks their age and turns a used one into the bound secret.
 * beginPairing() stores a fresh secret with its issue time and builds the links; pendingSecret()
 * hands it out until it expires; bind() stores it as bound and removes the pending item. All
 * secrets live in the store and are read again on each call. lock_ keeps the steps of the pending
 * item together and is not recursive, so code that holds it uses pendingSecretLocked().
 */
#include "ReceiverCore/Pairing/PairingManager.h"

#include <limits>
#include <stdexcept>

#include "VXLProtocol/VXL.h"
#include "common/Crypto.h"

namespace vxl {

namespace {

using common::Bytes;
using common::ByteView;
using common::WallTime;

// The key followed by the 8-byte issue time: 40 bytes for a 32-byte key.
constexpr std::size_t pendingItemSize = VXL::keySize + 8;

// Seconds since 1970 as a real number, like the dates they are compared with.
double secondsSince1970(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

std::string PairingError::description() const {
    switch (kind_) {
        case Kind::randomFailed:
            return "the random source failed (status " + std::to_string(status_) + ")";
        case Kind::noUsableAddress: return "this computer has no network address to put into a pairing link";
    }
    return "pairing failed";
}

// Returns literals because it is noexcept and must not allocate; description() builds the longer
// text with the status.
const char* PairingError::what() const noexcept {
    return kind_ == Kind::noUsableAddress ? "no usable address for pairing links" : "the random source failed";
}

PairingManager::PairingManager(std::shared_ptr<SecretStore> store, common::Clock& clock, HostProvider hostProvider)
    : store_(std::move(store)), clock_(clock), hostProvider_(std::move(hostProvider)) {
    // Filled in here so that beginPairing() can call the provider without a check.
    if (!hostProvider_) hostProvider_ = [] { return enumerateLocalIPv4Hosts(); };
}

std::vector<std::string> PairingManager::enumerateLocalIPv4Hosts() {
    return rankedIPv4Hosts(localInterfaceAddresses());
}

// Fractions of a second are dropped, and a time before 1970 is stored as 0 because the field is
// unsigned. For example, 1.9 s becomes seven zero bytes and a 1.
std::array<std::uint8_t, 8> PairingManager::bigEndianSeconds(WallTime time) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    std::array<std::uint8_t, 8> out{};
    common::storeBE64(out.data(), secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
    return out;
}

// Reads exactly 8 bytes without checking the size, so the caller must pass that many.
WallTime PairingManager::dateFromBigEndianSeconds(ByteView eightBytes) {
    const std::uint64_t secs = common::loadBE64(eightBytes.data());
    using Rep = WallTime::duration;
    // The largest whole number of seconds the clock's own tick can hold; larger counts would
    // overflow in the conversion below and are capped instead. With 64-bit nanosecond ticks the
    // limit is 9223372036 s.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Rep::max()).count();
    if (secs >= static_cast<std::uint64_t>(limit)) return WallTime::max();
    return WallTime(std::chrono::duration_cast<Rep>(std::chrono::seconds(static_cast<std::int64_t>(secs))));
}

std::optional<Bytes> PairingManager::readSized(const char* account, std::size_t size) const {
    try {
        auto item = store_->read(account);
        // An item of the wrong size falls through to nullopt, so callers may index into the result
        // without further checks.
        if (item && item->size() == size) return item;
    } catch (const SecretStoreError&) {
        // An unreadable store counts as holding nothing.
    }
    return std::nullopt;
}

PendingPairing PairingManager::beginPairing(std::uint16_t port) {
    std::lock_guard<std::mutex> guard(lock_);
    // Asked before anything is made or stored, so having no address leaves an earlier pending
    // secret in place. The provider runs under lock_ and must not call back into a method that
    // takes it.
    const std::vector<std::string> hosts = hostProvider_();
    if (hosts.empty()) throw PairingError(PairingError::Kind::noUsableAddress);
    // The random source aborts the process rather than fail, so randomFailed
    // is never raised here.
    Bytes secret = common::crypto::randomBytes(VXL::keySize);
    const WallTime t = clock_.wallNow();

    Bytes item = secret;
    const auto issued = bigEndianSeconds(t);
    item.insert(item.end(), issued.begin(), issued.end());
    // Stored before the links are built: if the write throws, no link goes out with a secret the
    // store does not hold.
    store_->write(pendingAccount, item);

    const std::string encoded = common::base64url(secret, common::Padding::without);
    PendingPairing pending;
    for (const auto& host : hosts)
        pending.uris.push_back("vxl1://" + host + ":" + std::to_string(port) + "/#" + encoded + "?v=1");
    pending.expiresAt = t + std::chrono::duration_cast<WallTime::duration>(pendingLifetime);
    return pending;
}

// The caller must hold lock_, since this both reads and may delete the pending item.
std::optional<Bytes> PairingManager::pendingSecretLocked() {
    auto item = readSized(pendingAccount, pendingItemSize);
    if (!item) return std::nullopt;
    const std::uint64_t issued = common::loadBE64(item->data() + VXL::keySize);
    // Computed as double because an unsigned difference would wrap if the issue time were later
    // than now.
    const double age = secondsSince1970(clock_.wallNow()) - static_cast<double>(issued);
    // The limit itself still counts: a secret issued at second 1000 is valid up to and including
    // 1600.
    if (age <= static_cast<double>(pendingLifetime.count())) {
        // Cuts off the issue time, so callers get the bare key.
        item->resize(VXL::keySize);
        return item;
    }
    try {
        store_->remove(pendingAccount);
    } catch (const SecretStoreError&) {
        // Expired either way; the next lookup tries again.
    }
    return std::nullopt;
}

std::optional<Bytes> PairingManager::pendingSecret() {
    std::lock_guard<std::mutex> guard(lock_);
    return pendingSecretLocked();
}

// Only looks: unlike pendingSecret(), it leaves an expired item in the store.
std::optional<WallTime> PairingManager::pendingExpiry() {
    std::lock_guard<std::mutex> guard(lock_);
    auto item = readSized(pendingAccount, pendingItemSize);
    if (!item) return std::nullopt;
    const WallTime issued = dateFromBigEndianSeconds(ByteView(*item).subspan(VXL::keySize, 8));
    const auto lifetime = std::chrono::duration_cast<WallTime::duration>(pendingLifetime);
    // The lifetime is subtracted from the maximum rather than added to the issue time, because a
    // date capped at WallTime::max() would overflow in the sum.
    const WallTime expiry = issued > WallTime::max() - lifetime ? WallTime::max() : issued + lifetime;
    if (expiry > clock_.wallNow()) return expiry;
    return std::nullopt;
}

// Takes no lock_, so it can be called with or without it held.
std::optional<Bytes> PairingManager::boundSecret() const { return readSized(boundSecretAccount, VXL::keySize); }

std::optional<Bytes> PairingManager::boundClientID() const {
    return readSized(boundClientIDAccount, VXL::clientIDSize);
}

void PairingManager::bind(ByteView clientID, ByteView pendingUsed) {
    // Checked before any write: readSized() would treat a stored item of another size as absent.
    if (clientID.size() != VXL::clientIDSize || pendingUsed.size() != VXL::keySize)
        throw std::invalid_argument("pairing: bind needs a 16-byte client id and a 32-byte secret");
    std::lock_guard<std::mutex> guard(lock_);
    // Bound items are written before the pending one is removed, so if a write fails the pending
    // secret can still be used.
    store_->write(boundSecretAccount, pendingUsed);
    store_->write(boundClientIDAccount, clientID);
    const auto pending = pendingSecretLocked();
    // A newer beginPairing() may have replaced the pending secret since this one was used; the
    // comparison keeps that newer one alive.
    if (pending && common::crypto::constantTimeEqual(*pending, pendingUsed)) store_->remove(pendingAccount);
}

void PairingManager::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    store_->remove(pendingAccount);
    store_->remove(boundSecretAccount);
    store_->remove(boundClientIDAccount);
}

// A bound secret answers at once. Otherwise the pending lookup runs, which deletes an expired
// item, so this is not a pure query.
bool PairingManager::hasAnySecret() {
    if (boundSecret()) return true;
    std::lock_guard<std::mutex> guard(lock_);
    return pendingSecretLocked().has_value();
}

}  // namespace vxl
