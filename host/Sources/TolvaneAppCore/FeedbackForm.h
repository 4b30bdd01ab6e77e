#pragma once
// The feedback window's checks, apart from drawing: the trimmed texts, the
// character count as a person sees characters, the counter line and whether
// the report may be sent.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::feedback {

constexpr std::size_t limit = 5000;

// The message without white space and line breaks at both ends.
std::string trimmedMessage(std::string_view message);
// The e-mail text without spaces and tabs at both ends (line breaks stay).
std::string trimmedEmail(std::string_view email);
// User-perceived characters of UTF-8 text: combining marks, variation
// selectors, emoji modifiers and tags join the character before them, a
// zero-width joiner joins its two neighbours, and two regional indicators
// make one flag.
std::size_t characterCount(std::string_view text);
// "<n> of 5,000", or "<n> of 5,000 characters" above the limit.
std::string counter(std::string_view message);
bool overLimit(std::string_view message);
bool canSend(std::string_view message, bool busy);

}  // namespace tolvane::feedback
