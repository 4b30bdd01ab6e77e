#pragma once
// The system's secret store for one service name. On this platform it is a
// private file: "secrets.json" in a folder the caller names (made 0700; the
// file is 0600 and replaced as a whole on every change). The file holds the
// items of every service kept in that folder, keyed by service name and then
// by account name, the bytes in base64. Operations on stores over the same
// folder are serialised within the process; the store keeps no state but its
// service name and folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "ReceiverCore/Pairing/SecretStore.h"

namespace vxl {

class FileSecretStore final : public SecretStore {
public:
    // The microphone core's own service name (the host uses its own).
    static constexpr std::string_view service = "com.ostrevane.sonoquill";
    static constexpr std::string_view fileName = "secrets.json";

    FileSecretStore(std::string serviceName, std::filesystem::path folder);

    // Failures carry an errno value; a damaged file gives EBADMSG and is left
    // as it is.
    std::optional<common::Bytes> read(const std::string& account) override;
    void write(const std::string& account, common::ByteView data) override;
    void remove(const std::string& account) override;

    const std::string& serviceName() const { return serviceName_; }
    std::filesystem::path filePath() const { return folder_ / fileName; }

private:
    std::string serviceName_;
    std::filesystem::path folder_;
};

}  // namespace vxl
