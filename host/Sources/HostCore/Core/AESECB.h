#pragma once
// The small crypto helpers of the pairing exchange: AES-128 in ECB mode,
// SHA-256 and secure random bytes. Stateless; any thread.

#include <cstddef>

#include "common/Bytes.h"
#include "common/Status.h"

namespace tolvane {

namespace AESECB {

// AES-128 (16-byte key) in ECB mode without padding; the data must be whole
// 16-byte blocks (empty data gives empty output). A wrong size is
// `invalidArgument` ("crypto error: ECB needs 16-byte blocks and key"), a
// failing cipher `failed` ("crypto error: CCCrypt <reason>").
common::StatusOr<common::Bytes> encrypt(common::ByteView data, common::ByteView key);
common::StatusOr<common::Bytes> decrypt(common::ByteView data, common::ByteView key);

}  // namespace AESECB

// The 32-byte SHA-256 digest.
common::Bytes sha256(common::ByteView data);

// `count` bytes from the system's secure random source. A failing source
// ends the process: a host without randomness must not run.
common::Bytes randomBytes(std::size_t count);

}  // namespace tolvane
