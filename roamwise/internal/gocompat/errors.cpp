/*
 * Streams an error's text, with a nil marker for success.
 */
#include "roamwise/internal/gocompat/errors.h"

#include <ostream>

namespace roamwise::gocompat {

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.text() : "<nil>"); }

}  // namespace roamwise::gocompat
