/*
 * Builds the certificate errors through named factories that fill in just the payload their case
 * uses. The text is composed once, in the constructor, so later readers share one stored string.
 */
#include "HostCore/Core/CertError.h"

#include <utility>

namespace tolvane {

namespace {

std::string textOf(CertError::Code code, const std::string& detail, std::int32_t status) {
    switch (code) {
        case CertError::Code::openssl:
            return "openssl failed: " + detail;
        case CertError::Code::identity:
            return "could not load identity (" + std::to_string(status) + ")";
        case CertError::Code::crypto:
            return "crypto error: " + detail;
        case CertError::Code::pem:
            return "could not read PEM";
        case CertError::Code::der:
            return "could not parse certificate DER";
        case CertError::Code::key:
            return "could not load key";
    }
    // Reached only by a value outside the enumeration; the switch returns for each named code.
    return {};
}

}  // namespace

// The text is built from the members, because the detail parameter has already been moved from.
// This relies on text_ being declared last in the class: members are initialized in declaration
// order.
CertError::CertError(Code code, std::string detail, std::int32_t status)
    : code_(code), detail_(std::move(detail)), status_(status), text_(textOf(code_, detail_, status_)) {}

CertError CertError::openssl(std::string output) {
    return CertError(Code::openssl, std::move(output), 0);
}
CertError CertError::identity(std::int32_t status) {
    return CertError(Code::identity, {}, status);
}
CertError CertError::crypto(std::string text) {
    return CertError(Code::crypto, std::move(text), 0);
}
// Borrows the exception's wording without throwing: "bad tag" becomes a status with the message
// "crypto error: bad tag".
common::Status cryptoFailure(common::StatusCode code, std::string text) {
    return common::Status(code, CertError::crypto(std::move(text)).description());
}

CertError CertError::pem() {
    return CertError(Code::pem, {}, 0);
}
CertError CertError::der() {
    return CertError(Code::der, {}, 0);
}
CertError CertError::key() {
    return CertError(Code::key, {}, 0);
}

}  // namespace tolvane
