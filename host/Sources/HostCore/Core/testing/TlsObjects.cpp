/*
 * Counts through a constructor callback registered with OpenSSL on the first call.
 */
#include "HostCore/Core/testing/TlsObjects.h"

#include <openssl/crypto.h>

#include <atomic>

namespace tolvane::testing {

namespace {

std::atomic<std::uint64_t> made{0};

void countOne(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++made; }

}  // namespace

std::uint64_t tlsObjectsMade() {
    // Static, so repeated calls register one index and each SSL is counted once.
    [[maybe_unused]] static const int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, countOne, nullptr, nullptr);
    return made.load();
}

}  // namespace tolvane::testing
