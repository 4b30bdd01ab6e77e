/*
 * Turns a short shared secret into a code a person can type, reads such a code back, and derives
 * two values from the secret: a tag that ties a role and public key to it, and a lookup name. Code
 * and Parse are inverses for secrets of SecretSize bytes. Check recomputes Tag, so both ends must
 * use the same secret, role and key bytes.
 */
#include "roamwise/internal/pairing/pairing.h"

#include "common/Crypto.h"
#include "roamwise/internal/gocompat/utf8.h"
#include "roamwise/internal/wire/labels.h"

namespace roamwise::pairing {

using common::ByteView;
using common::Bytes;

const gocompat::Error ErrBadCode = gocompat::Error::New(
    "that pairing code doesn't look right: it is 16 letters and digits, like ABCD-EFGH-JKLM-NPQR");

Bytes NewSecret() { return common::crypto::randomBytes(SecretSize); }

std::string Code(ByteView secret) {
    const std::string plain = common::base32(secret, common::Padding::without);
    std::string out;
    out.reserve(plain.size() + plain.size() / 4);
    for (std::size_t i = 0; i < plain.size(); i += 4) {
        // The hyphen goes before each group but the first, so none trails. Ten bytes are 80 bits,
        // or 16 letters of five bits: four groups and three hyphens.
        if (i > 0) out.push_back('-');
        // append stops at the end of plain, which is what makes a short last group work.
        out.append(plain, i, 4);
    }
    return out;
}

gocompat::Result<Bytes> Parse(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    while (!text.empty()) {
        const auto [r, size] = gocompat::utf8::DecodeRune(text);
        char32_t c = r;
        // Upper case; among other characters only U+0131 and U+017F turn
        // into letters of the alphabet.
        if (c >= 'a' && c <= 'z') c -= 32;
        else if (c == 0x131) c = 'I';
        else if (c == 0x17F) c = 'S';
        // The rune is consumed before the switch, since the skipped characters use continue and
        // would otherwise be read again forever.
        text.remove_prefix(size);
        switch (c) {
        case '-':
        case ' ':
        case '\r':
        case '\n': continue;
        case '0': c = 'O'; break;
        case '1': c = 'I'; break;
        case '8': c = 'B'; break;
        default: break;
        }
        // Must come before the narrowing to char: U+0141 cut to one byte would be 0x41 and pass as
        // the letter A.
        if (c >= 0x80) return ErrBadCode;
        cleaned.push_back(char(c));
    }
    auto secret = common::fromBase32(cleaned, common::Padding::without);
    if (!secret || secret->size() != SecretSize) return ErrBadCode;
    return std::move(*secret);
}

std::array<std::uint8_t, 32> Tag(ByteView secret, std::string_view role, ByteView publicKey) {
    Bytes input = common::toBytes(wire::labels::PairingTag);
    common::append(input, common::view(role));
    // The zero byte marks where the role ends, so a role's last letters cannot be taken for the
    // key's first bytes, as long as roles contain no zero byte.
    input.push_back(0);
    common::append(input, publicKey);
    return common::crypto::hmacSha256(secret, input);
}

bool Check(ByteView secret, std::string_view role, ByteView publicKey, ByteView tag) {
    const auto expected = Tag(secret, role, publicKey);
    return common::crypto::constantTimeEqual(expected, tag);
}

std::string Lookup(ByteView secret) {
    Bytes input = common::toBytes(wire::labels::PairingLookup);
    common::append(input, secret);
    const auto digest = common::crypto::sha256(input);
    return common::hex(ByteView(digest).first(16));
}

}  // namespace roamwise::pairing
