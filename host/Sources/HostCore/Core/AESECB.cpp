/*
 * Wraps OpenSSL's AES-128-ECB, SHA-256 and random bytes in the host's own byte and status types.
 * Both cipher directions go through one function that checks sizes first and turns a failing
 * OpenSSL call into a status.
 */
#include "HostCore/Core/AESECB.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "HostCore/Core/CertError.h"
#include "common/Crypto.h"
#include "common/Ossl.h"

namespace tolvane {

namespace AESECB {

namespace {

enum class Operation { encrypt, decrypt };

common::StatusOr<common::Bytes> crypt(Operation operation, common::ByteView data, common::ByteView key) {
    // The upper bound is there because EVP_CipherUpdate takes its length as an int.
    if (data.size() % 16 != 0 || key.size() != 16 || data.size() > static_cast<std::size_t>(INT_MAX - 16)) {
        return cryptoFailure(common::StatusCode::invalidArgument, "ECB needs 16-byte blocks and key");
    }
    common::Bytes out(data.size());
    // Comes after the size check, so empty data with a wrong key size is still refused.
    if (data.empty()) return out;
    common::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int fin = 0;
    const int enc = operation == Operation::encrypt ? 1 : 0;
    // The chain stops at the first failing call. Padding must be off before the data goes in: with
    // it on, encrypting 32 bytes would yield 48 and overrun the output, which has room for 32.
    const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, enc) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) == 1 &&
                    static_cast<std::size_t>(len + fin) == data.size();
    if (!ok) {
        // Read ahead of errorText, so the status does not depend on what that call does to the
        // error queue. With nothing queued the status is -1.
        const unsigned long code = ERR_peek_last_error();
        common::ossl::errorText();
        const int status = code != 0 ? ERR_GET_REASON(code) : -1;
        return cryptoFailure(common::StatusCode::failed, "CCCrypt " + std::to_string(status));
    }
    return out;
}

}  // namespace

common::StatusOr<common::Bytes> encrypt(common::ByteView data, common::ByteView key) {
    return crypt(Operation::encrypt, data, key);
}
common::StatusOr<common::Bytes> decrypt(common::ByteView data, common::ByteView key) {
    return crypt(Operation::decrypt, data, key);
}

}  // namespace AESECB

common::Bytes sha256(common::ByteView data) {
    const auto digest = common::crypto::sha256(data);
    return common::Bytes(digest.begin(), digest.end());
}

common::Bytes randomBytes(std::size_t count) {
    return common::crypto::randomBytes(count);
}

}  // namespace tolvane
