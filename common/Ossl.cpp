#include "common/Ossl.h"

#include <openssl/err.h>

namespace common::ossl {

std::string errorText() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

Bio memoryBio(const void* data, std::size_t size) {
    return Bio(BIO_new_mem_buf(data, static_cast<int>(size)));
}

}  // namespace common::ossl
