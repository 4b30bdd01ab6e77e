#pragma once
// The server's store: accounts and devices, kept in one append-only file of
// JSON lines (one whole record per change, forced to disk), replayed at
// open and rewritten through a temporary file when it holds too many
// superseded records; plus the in-memory presence of each device.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/gocompat/time.h"
#include "roamwise/internal/server/udp.h"
#include "roamwise/internal/token/token.h"

namespace roamwise::server {

struct Account {
    static constexpr std::string_view goType = "server.Account";
    std::string ID;          // "id"
    std::string SecretHash;  // "secret_hash", omitted when empty
    std::string Lookup;      // "lookup", omitted when empty
};

struct Device {
    static constexpr std::string_view goType = "server.Device";
    std::string ID;               // "id"
    std::string Account;          // "account"
    std::string Role;             // "role": "host" or "client"
    std::string Name;             // "name"
    std::string Key;              // "key", omitted when empty
    std::string Tag;              // "tag", omitted when empty
    std::int64_t Created = 0;     // "created", omitted when 0
    std::int64_t Updated = 0;     // "updated", omitted when 0
    std::int64_t TicketIat = 0;   // "ticket_iat", omitted when 0
    bool UDPAuth = false;         // "udp_auth", omitted when false
};

gocompat::json::Value ToJSON(const Account& a);
gocompat::json::Value ToJSON(const Device& d);
void ReadJSON(gocompat::json::Fields& f, Account& a);
void ReadJSON(gocompat::json::Fields& f, Device& d);

// Where a device was last heard from; never written to the file.
struct Presence {
    Addr observed;                  // sender of its last Register (or a laptop's last accepted Connect)
    UDPConn* conn = nullptr;        // the server socket that datagram came in on
    std::vector<std::string> local; // its own candidates, at most 12
    gocompat::WallTime seen{};      // when observed was set
    std::optional<token::Key32> key;  // its UDP key when its last Register was signed
    std::string regN;               // the nonce of that Register
};

// Record operations of the file.
inline constexpr std::string_view OpAccount = "account";
inline constexpr std::string_view OpDevice = "device";
inline constexpr std::string_view OpDeleteDevice = "delete_device";

class Store {
public:
    // Opens (and replays) the file at `path`; an empty path gives a store in
    // memory only.
    static gocompat::Result<std::unique_ptr<Store>> NewStore(std::string path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Taken by every user around every access to the tables.
    std::mutex mu;
    std::map<std::string, Account> Accounts;
    std::map<std::string, Device> Devices;
    std::map<std::string, Presence> presence;

    // Appends one record and forces it to disk (mu held). The tables must
    // already hold the change; a failure leaves them as they are.
    gocompat::Error appendLocked(std::string_view op, const Account* account, const Device* device,
                                 std::string_view id = {});
    // Rewrites the file with one record per account and device (mu held).
    gocompat::Error compactLocked();
    // Closes the file; later appends fail with "store is closed".
    void Close();

    const std::string& path() const { return path_; }
    // Records in the file (mu held).
    std::size_t lines() const { return lines_; }

private:
    explicit Store(std::string path) : path_(std::move(path)) {}
    gocompat::Error replay(std::string_view content, bool& tornTail);
    gocompat::Error openAppend(bool create);

    std::string path_;
    int fd_ = -1;
    std::size_t lines_ = 0;
};

// prefix + 16 lower-case hex digits of 8 random bytes ("acct_", "dev_").
std::string newID(std::string_view prefix);
// 48 lower-case hex digits of 24 random bytes.
std::string newSecret();

}  // namespace roamwise::server
