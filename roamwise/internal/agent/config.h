#pragma once
// The agent program's files: the configuration, the token cache, the
// JSON-lines result files, the port presets, and the program's log output.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/Bytes.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/noise/keypair.h"
#include "roamwise/internal/tunnel/tunnel.h"

namespace roamwise::agent {

using common::ByteView;
using common::Bytes;
using gocompat::Error;
using gocompat::Result;
namespace json = gocompat::json;

// Wrapped by the error of reading a file that does not exist.
extern const Error ErrNotExist;

// One pinned device of account mode.
struct PeerEntry {
    std::string DeviceID;   // "device_id"
    std::string PublicKey;  // "public_key"
    std::string Name;       // "name", left out when empty
};

// This device's configuration.
struct Config {
    std::string Mode;                  // "mode"
    std::string Role;                  // "role": "host" or "client"
    std::string Name;                  // "name"
    std::vector<std::string> Servers;  // "servers", null when empty
    std::string PrivateKey;            // "private_key"
    std::string PairingSecret;         // "pairing_secret"
    std::string API;                   // "api"
    std::string Ticket;                // "ticket"
    std::vector<PeerEntry> Peers;      // "peers"
    bool AllowVPN = false;             // "allow_vpn"
    std::string DeviceID;              // "device_id"
    std::string Token;                 // "token"
    std::string MacID;                 // "mac_id"
    std::string MacName;               // "mac_name"
    std::string MacKey;                // "mac_key"

    std::string path;  // where it was read from; not written

    json::Value toJSON() const;
    // Writes it (0600) beside its path and renames it into place; the
    // folder is made with 0700 when missing.
    Error save() const;
    Result<noise::Keypair> keypair() const;
    Result<Bytes> secret() const;
    // The pairing code, or empty text when the secret is unusable.
    std::string code() const;
};

Result<Config> loadConfig(const std::string& path);
// Decodes a configuration document (no role check).
Error decodeConfig(std::string_view data, Config& out);
// A fresh configuration with a new key pair and the given secret (10 random
// bytes when empty).
Result<Config> newConfig(const std::string& path, const std::string& role, const std::string& name,
                         ByteView secret = {});

// The token cache of account mode.
struct agentState {
    std::string DeviceID;   // "device_id"
    std::string AccountID;  // "account_id"
    std::string Token;      // "token"
    std::int64_t TokenExp = 0;  // "token_exp"
    std::string TicketSHA;  // "ticket_sha"
    bool TicketBad = false;  // "ticket_bad"
    bool UDPAuth = false;    // "udp_auth"
    std::int64_t UDPAuthAt = 0;  // "udp_auth_at"

    json::Value toJSON() const;
};
// A missing, unreadable or malformed file gives an empty cache.
agentState loadState(const std::string& path);
// Written beside the path (0600) and renamed into place; failures ignored.
void saveState(const std::string& path, const agentState& st);

// A private key from the first line of `in` (at most 256 bytes).
Result<Bytes> readKey(std::istream& in);
std::vector<std::string> splitList(std::string_view text);
// Two-space indented JSON and a newline.
void printJSON(std::ostream& out, const json::Value& v);
// One compact JSON line appended to `path` (0644); nothing for an empty path.
void appendJSONL(const std::string& path, const json::Value& v);
// Writes `data` to path + ".tmp" (created with `mode`) and renames it over
// `path`. False on any failure.
bool writeReplacing(const std::string& path, std::string_view data, unsigned mode);
// The first 8 bytes of SHA-256 over the ticket as hex; empty for no ticket.
std::string ticketSHA(std::string_view ticket);
// Rounded half away from zero to two decimals.
double round2(double v);

// Port presets.
const std::vector<tunnel::Forward>& gameStreamPreset();
// The preset and the speed-test rows (paired mode).
std::vector<tunnel::Forward> pairedForwards();

// The program's log output: every line gets the local date and time in
// front and goes to standard error, or to the file set with setLogFile.
void logLine(const std::string& text);
// True when the file could be opened for appending; an empty path goes
// back to standard error.
bool setLogFile(const std::string& path);
// A log function that puts "[prefix] " before each line.
std::function<void(const std::string&)> prefixedLog(const std::string& role);

}  // namespace roamwise::agent
