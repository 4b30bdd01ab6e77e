/*
 * Makes a signed ticket for a test device: the claims become JSON, the JSON becomes unpadded
 * base64url, and the Ed25519 signature follows after a dot.
 */
#include "roamwise/internal/agent/testing/ticket.h"

#include <chrono>

#include "common/Crypto.h"
#include "common/Bytes.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/token/roamwiseticket.h"
#include "roamwise/internal/token/token.h"

namespace roamwise::agent::testing {

std::string signedTicket(common::ByteView seed, const noise::Keypair& kp, const std::string& account,
                         const std::string& role, const std::string& name) {
    token::RoamwiseTicket t;
    t.Typ = "kv-roamwise-ticket";
    t.V = 1;
    t.DeviceID = token::DeviceID(kp.Public);
    t.AccountID = account;
    t.Role = role;
    t.PublicKey = common::hex(kp.Public);
    t.Name = name;
    t.IAT = token::unixSeconds(std::chrono::system_clock::now());
    t.EXP = t.IAT + 3600;
    const std::string encoded =
        common::base64url(common::view(gocompat::json::Marshal(ToJSON(t)).value), common::Padding::without);
    // The signature covers the encoded text and not the JSON, so a verifier can check the
    // characters it received without having to reproduce the same JSON bytes.
    return encoded + "." +
           common::base64url(common::crypto::ed25519Sign(seed, common::view(encoded)), common::Padding::without);
}

}  // namespace roamwise::agent::testing
