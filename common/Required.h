#pragma once
// A dependency handed over by pointer in an options record that the receiver
// cannot work without: the object it points to, or std::invalid_argument
// naming it when the owner left it out.

#include <stdexcept>
#include <string>

namespace common {

template <class T>
T& required(T* given, const char* what) {
    if (!given) throw std::invalid_argument(std::string(what) + " is required");
    return *given;
}

}  // namespace common
