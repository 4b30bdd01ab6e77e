#pragma once
#include <string>

namespace common {

// A fresh random UUID in its 36-character text form, upper case.
std::string uuidUpper();
// The same, lower case.
std::string uuidLower();

}  // namespace common
