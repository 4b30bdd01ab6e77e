#pragma once
// Counts the TLS objects (OpenSSL's SSL) this process makes: OpenSSL runs
// the constructor of every extra-data index for each one it makes, and the
// count registers one. A test reads the count before and after what it
// looks at; its own clients' objects count too.

#include <cstdint>

namespace tolvane::testing {

// TLS objects made since the first call (which starts the count).
std::uint64_t tlsObjectsMade();

}  // namespace tolvane::testing
