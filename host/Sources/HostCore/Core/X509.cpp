/*
 * Takes certificates from PEM text to DER bytes and reads from those what a caller needs. The
 * signature is found by a small DER walk built on readTLV, while keys and signature checks go
 * through OpenSSL, with verify relying on publicKey. Failures come back as an empty optional, a
 * null handle or false.
 */
#include "HostCore/Core/X509.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/Crypto.h"
#include "common/Ossl.h"
#include "common/Strings.h"

namespace tolvane::X509 {

namespace {

// Value of a Base64 alphabet character, 64 for '=', -1 for anything else.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return -1;
}

// Base64 that skips every character outside the alphabet; the rest must be
// whole groups of four with padding only at the very end.
std::optional<common::Bytes> decodeLenientBase64(std::string_view text) {
    std::string symbols;
    symbols.reserve(text.size());
    for (unsigned char c : text) {
        if (base64Value(c) >= 0) symbols.push_back(static_cast<char>(c));
    }
    if (symbols.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A non-empty text has at least four symbols here, so looking at the last two is in range.
    if (!symbols.empty() && symbols.back() == '=') padding = symbols[symbols.size() - 2] == '=' ? 2 : 1;
    // The first '=' must be where the final padding starts. "QU=D" has padding 0 but a '=' at 2,
    // below 4, and "Q===" has padding 2 but a '=' at 1, below 2; both are refused. Without any
    // '=', find gives npos, which is never smaller.
    if (symbols.find('=') < symbols.size() - padding) return std::nullopt;

    common::Bytes out;
    out.reserve(symbols.size() / 4 * 3);
    for (std::size_t i = 0; i < symbols.size(); i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = base64Value(static_cast<unsigned char>(symbols[i + j]));
            // Padding counts as zero bits, and the bytes it stands for are not written. "QUI="
            // gives 16, 20, 8, 0, so the group is 0x414200; with padding 1, take is 2 and "AB"
            // comes out.
            group = group << 6 | static_cast<std::uint32_t>(v == 64 ? 0 : v);
        }
        const bool last = i + 4 == symbols.size();
        const std::size_t take = last ? 3 - padding : 3;
        for (std::size_t k = 0; k < take; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return out;
}

common::ossl::Cert parseCertificate(common::ByteView der) {
    // The size limit keeps the cast to long exact even where long has 32 bits.
    if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    const unsigned char* p = der.data();
    return common::ossl::Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::optional<common::Bytes> derFromPEM(std::string_view pem) {
    std::string body;
    body.reserve(pem.size());
    for (const auto& line : common::split(pem, '\n', false)) {
        if (line.starts_with("-----")) continue;
        body += line;
    }
    return decodeLenientBase64(body);
}

std::optional<TLV> readTLV(common::ByteView bytes, std::size_t pos) {
    // The position is checked first, since the unsigned subtraction would wrap for a position past
    // the end.
    if (pos >= bytes.size() || bytes.size() - pos < 2) return std::nullopt;
    const std::uint8_t tag = bytes[pos];
    const std::uint8_t first = bytes[pos + 1];
    std::size_t length = 0;
    std::size_t contentStart = pos + 2;
    if (first >= 0x80) {
        const std::size_t n = first & 0x7F;
        // A count of 0 is the indefinite form. More than four bytes could overflow a 32-bit
        // size_t.
        if (n < 1 || n > 4) return std::nullopt;
        if (bytes.size() - contentStart < n) return std::nullopt;
        // Big-endian: the bytes 82 01 00 give n = 2 and a length of 256.
        for (std::size_t i = 0; i < n; ++i) length = length << 8 | bytes[contentStart + i];
        contentStart += n;
    } else {
        length = first;
    }
    // Compared with what is left instead of adding to contentStart, so a huge length cannot wrap
    // around.
    if (length > bytes.size() - contentStart) return std::nullopt;
    return TLV{tag, contentStart, length};
}

std::optional<common::Bytes> signature(common::ByteView der) {
    const auto outer = readTLV(der, 0);
    if (!outer || outer->tag != 0x30) return std::nullopt;
    std::optional<TLV> elements[3];
    std::size_t count = 0;
    std::size_t pos = outer->contentStart;
    const std::size_t end = outer->contentStart + outer->length;
    while (pos < end && count < 3) {
        const auto element = readTLV(der, pos);
        if (!element) break;
        elements[count++] = element;
        pos = element->contentStart + element->length;
    }
    if (count < 3) return std::nullopt;
    const TLV& value = *elements[2];
    // The first content byte counts the unused bits, so a length of 2 leaves at least one byte of
    // signature.
    if (value.tag != 0x03 || value.length < 2) return std::nullopt;
    const auto* start = der.data() + value.contentStart + 1;
    return common::Bytes(start, start + value.length - 1);
}

std::string fingerprint(common::ByteView der) {
    return common::hex(common::crypto::sha256(der));
}

KeyHandle publicKey(common::ByteView der) {
    auto cert = parseCertificate(der);
    if (!cert) return nullptr;
    EVP_PKEY* key = X509_get_pubkey(cert.get());
    if (!key) return nullptr;
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed on
    // return.
    return KeyHandle(key, EVP_PKEY_free);
}

bool verify(common::ByteView der, common::ByteView message, common::ByteView signature) {
    const KeyHandle key = publicKey(der);
    bool ok = false;
    // Other key types stop here, before the RSA padding call that would not fit them.
    if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA && !signature.empty()) {
        common::ossl::MdCtx ctx(EVP_MD_CTX_new());
        // Belongs to ctx once the init call sets it, so it is not freed separately.
        EVP_PKEY_CTX* pctx = nullptr;
        ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    }
    common::ossl::errorText();  // leave no stale entries on this thread's error queue
    return ok;
}

}  // namespace tolvane::X509
