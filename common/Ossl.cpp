#include "common/Ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

// OpenSSL frees its global state from an exit handler of its own, and with
// it the hook that frees each thread's state when the thread ends. Threads
// that outlive main (detached connection threads, pool workers, queues joined
// by a later exit handler) may still be inside OpenSSL then or end after it:
// what such a thread held (its error queue, its random generators) is never
// freed, and one still inside OpenSSL meets freed tables. The process is
// ending anyway, so OpenSSL is told, before anything else can start it, to
// keep its state until the very end. Every program that links this library
// links this file (the library asks the linker for the symbol below).
extern "C" const int tolvaneOpenSSLKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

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
