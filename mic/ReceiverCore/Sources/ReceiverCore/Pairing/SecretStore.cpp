/*
 * Words the error for a refused secret-store operation, and keeps secrets in a mutex-guarded map
 * that hands out and takes in copies.
 */
#include "ReceiverCore/Pairing/SecretStore.h"

#include <cstring>

namespace vxl {

SecretStoreError::SecretStoreError(std::int32_t status) : status_(status) {
    text_ = "the secret store refused the operation (status " + std::to_string(status) + ")";
    // Only a positive status can be an errno value; a negative one such as -25299 appears as the
    // bare number.
    if (status > 0) text_ += ": " + std::string(std::strerror(status));
}

std::optional<common::Bytes> InMemorySecretStore::read(const std::string& account) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void InMemorySecretStore::write(const std::string& account, common::ByteView data) {
    std::lock_guard<std::mutex> guard(lock_);
    items_[account] = common::Bytes(data.begin(), data.end());
}

void InMemorySecretStore::remove(const std::string& account) {
    std::lock_guard<std::mutex> guard(lock_);
    items_.erase(account);
}

}  // namespace vxl
