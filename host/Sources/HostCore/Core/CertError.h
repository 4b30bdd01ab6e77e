#pragma once
// The errors of the certificate, identity and pairing crypto helpers. Each
// case has one text, used wherever the error is shown or logged.

#include <cstdint>
#include <exception>
#include <string>

#include "common/Status.h"

namespace tolvane {

// Thrown where an identity or a TLS context cannot be made (constructors);
// the crypto steps of a pairing answer cryptoFailure() instead.
class CertError : public std::exception {
public:
    enum class Code { openssl, identity, crypto, pem, der, key };

    // The openssl tool failed; `output` is what it printed.
    static CertError openssl(std::string output);
    // The PKCS#12 identity could not be imported; `status` says why (0 when
    // the import ran but gave no usable identity).
    static CertError identity(std::int32_t status);
    static CertError crypto(std::string text);
    static CertError pem();
    static CertError der();
    static CertError key();

    Code code() const { return code_; }
    // The text payload of openssl and crypto, empty otherwise.
    const std::string& detail() const { return detail_; }
    // The status of identity, 0 otherwise.
    std::int32_t status() const { return status_; }

    // "openssl failed: <output>", "could not load identity (<status>)",
    // "crypto error: <text>", "could not read PEM",
    // "could not parse certificate DER", "could not load key".
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    CertError(Code code, std::string detail, std::int32_t status);
    Code code_;
    std::string detail_;
    std::int32_t status_;
    std::string text_;
};

// The status of a failed crypto step (`code` says how it failed); its
// message is CertError::crypto(text)'s description, "crypto error: <text>".
common::Status cryptoFailure(common::StatusCode code, std::string text);

}  // namespace tolvane
