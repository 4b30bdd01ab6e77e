#pragma once
// A small store of secret byte strings under account names. The pairing
// manager keeps the microphone pairing in one; the host's remote-access side
// keeps its device key in another (under its own service name).

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace vxl {

// A store that refused an operation. `status` is the backend's own code as
// it gave it (for the file-backed store an errno value), never translated.
class SecretStoreError : public std::exception {
public:
    enum class Kind { secretStore };
    explicit SecretStoreError(std::int32_t status);
    Kind kind() const { return Kind::secretStore; }
    std::int32_t status() const { return status_; }
    std::string description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::int32_t status_;
    std::string text_;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The bytes under the account, or nothing. Throws SecretStoreError.
    virtual std::optional<common::Bytes> read(const std::string& account) = 0;
    // Stores the bytes, replacing what was there. Throws SecretStoreError.
    virtual void write(const std::string& account, common::ByteView data) = 0;
    // Removes the account's bytes; removing what is not there is no failure.
    // Throws SecretStoreError.
    virtual void remove(const std::string& account) = 0;
};

// In memory, one lock per operation; never fails.
class InMemorySecretStore final : public SecretStore {
public:
    std::optional<common::Bytes> read(const std::string& account) override;
    void write(const std::string& account, common::ByteView data) override;
    void remove(const std::string& account) override;

private:
    std::mutex lock_;
    std::map<std::string, common::Bytes> items_;
};

}  // namespace vxl
