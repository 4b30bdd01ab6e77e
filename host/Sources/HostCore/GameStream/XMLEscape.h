#pragma once
// Escapes variable text for the XML answers of the GameStream routes.

#include <string>
#include <string_view>

namespace tolvane {

// Replaces, in this order, "&" by "&amp;", "<" by "&lt;", ">" by "&gt;" and
// the double quote by "&quot;". The apostrophe stays.
std::string xmlEscape(std::string_view text);

}  // namespace tolvane
