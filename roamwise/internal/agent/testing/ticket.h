#pragma once
// An account ticket for an agent under test, signed with a test account
// service's Ed25519 seed.

#include <string>

#include "common/Bytes.h"
#include "roamwise/internal/noise/keypair.h"

namespace roamwise::agent::testing {

// A ticket for `kp` in `role` ("mac" or "laptop") named `name`, valid for an
// hour from now.
std::string signedTicket(common::ByteView seed, const noise::Keypair& kp, const std::string& account,
                         const std::string& role, const std::string& name);

}  // namespace roamwise::agent::testing
