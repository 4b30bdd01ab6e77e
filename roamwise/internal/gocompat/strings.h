#pragma once
// Text helpers with the agent's rules for white space and encodings.

#include <optional>
#include <string_view>

#include "common/Bytes.h"

namespace roamwise::gocompat {

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// Base64url without padding as the agent reads it: line breaks (CR, LF)
// anywhere are skipped, a padding character is refused, and unused bits of
// the last character need not be zero.
std::optional<common::Bytes> DecodeRawURLBase64(std::string_view s);

}  // namespace roamwise::gocompat
