#pragma once
#include <string>

namespace common {

// Names the calling thread (cut to the 15 bytes the kernel keeps).
void setCurrentThreadName(const std::string& name);
std::string currentThreadName();

}  // namespace common
