/*
 * Draws random UUIDs from libuuid and returns them as text.
 */
#include "common/Uuid.h"

#include <uuid/uuid.h>

namespace common {

std::string uuidUpper() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the terminating null.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

std::string uuidLower() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace common
