#pragma once
// The %v and %q forms of the agent's messages: V gives a value's default
// text form, Q a double-quoted, escaped text.

#include <string>
#include <string_view>
#include <type_traits>

#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/gocompat/strconv.h"

namespace roamwise::gocompat::fmt {

// %q of a text.
inline std::string Q(std::string_view s) { return strconv::Quote(s); }

// %v.
inline std::string V(std::string_view s) { return std::string(s); }
inline std::string V(const char* s) { return std::string(s); }
inline std::string V(const std::string& s) { return s; }
inline std::string V(bool b) { return b ? "true" : "false"; }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string V(T v) {
    return std::to_string(v);
}
// The shortest %g form: an exponent below 1e-4 and from 1e6 ("1e+06").
std::string V(double f);
// "1h2m3.5s", "250ms".
inline std::string V(Duration d) { return DurationString(d); }
// The error's text; "<nil>" for no error.
inline std::string V(const Error& e) { return e ? e.text() : "<nil>"; }
// A decoded JSON value as the agent prints one: null as "<nil>", numbers
// as floats, lists as "[a b]", objects as "map[k:v ...]" with sorted keys.
std::string V(const json::Value& v);
// A value that may be missing ("<nil>").
inline std::string V(const json::Value* v) { return v ? V(*v) : "<nil>"; }

}  // namespace roamwise::gocompat::fmt
