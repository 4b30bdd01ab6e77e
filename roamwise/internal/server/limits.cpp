// Test pairing (enrolment with a pairing code's lookup value), the laptop
// limit of ticket accounts, the Connect rate limit and the janitor.

#include <algorithm>

#include "common/Bytes.h"
#include "common/Strings.h"
#include "roamwise/internal/server/server.h"

namespace roamwise::server {

using namespace std::chrono_literals;

namespace {

bool isHexOfLength(std::string_view s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Thirty days. In enroll it becomes 2,592,000 seconds added to the enrolment time, so enrolling
// again moves the expiry forward.
constexpr auto EnrolledTokenTTL = 24h * 30;

}  // namespace

// The lookup value selects the account, then role and key select the device in it. An unknown host
// code makes an account, an unknown laptop key makes a device. The search, the limits and the
// changes share one hold of the store lock, so two enrolments cannot both take the last free
// place.
EnrollResult Server::enroll(bool asMac, std::string lookup, std::string name, std::string key, std::string tag,
                            common::WallTime now) {
    EnrollResult out;
    // Lengths count hex digits: 32 digits are 16 bytes, 64 are 32 bytes. Either letter case passes
    // here.
    if (!isHexOfLength(lookup, 32) || !isHexOfLength(key, 64) || !isHexOfLength(tag, 64)) {
        out.error = wire::codes::BadRequest;
        return out;
    }
    // Codes and keys are compared as plain strings below; without lower case, AB and ab would
    // count as different ones.
    lookup = common::toLowerAscii(lookup);
    key = common::toLowerAscii(key);
    tag = common::toLowerAscii(tag);
    // Cut on a character boundary, never inside one.
    name = std::string(common::utf8Prefix(name, MaxNameBytes));
    const std::int64_t nowSec = token::unixSeconds(now);

    Device dev;
    {
        std::lock_guard lock(store_->mu);
        int codes = 0;
        const Account* account = nullptr;
        for (const auto& [id, a] : store_->Accounts) {
            // An account without a lookup value neither matches nor uses up a place under
            // MaxTestAccounts.
            if (a.Lookup.empty()) continue;
            ++codes;
            if (a.Lookup == lookup) account = &a;
        }
        Device* mac = nullptr;
        std::vector<Device*> laptops;
        if (account)
            for (auto& [id, d] : store_->Devices) {
                if (d.Account != account->ID) continue;
                if (d.Role == "host")
                    mac = &d;
                else
                    laptops.push_back(&d);
            }

        Device* target = nullptr;
        if (asMac) {
            if (!account) {
                // The limit is tested just when a new account is needed, so a known code still
                // enrols on a full server.
                if (codes >= cfg.MaxTestAccounts) {
                    out.error = wire::codes::ServerFull;
                    return out;
                }
                Account a{newID("acct_"), "", lookup};
                account = &(store_->Accounts[a.ID] = a);
                if (auto err = store_->appendLocked(OpAccount, account, nullptr))
                    logf("roamwise: store: " + err.text());
            }
            // The first host key holds the code. The same key passes and keeps its device ID.
            if (mac && mac->Key != key) {
                out.error = wire::codes::CodeTaken;
                return out;
            }
            if (!mac) {
                Device d;
                d.ID = newID("dev_");
                d.Account = account->ID;
                d.Role = "host";
                d.Created = nowSec;
                mac = &(store_->Devices[d.ID] = d);
            }
            target = mac;
        } else {
            if (!account || !mac) {
                out.error = wire::codes::NoSuchCode;
                return out;
            }
            // A known key reuses its record and so skips the laptop limit below.
            for (Device* l : laptops)
                if (l->Key == key) target = l;
            if (!target) {
                if (laptops.size() >= std::size_t(MaxLaptopsPerCode)) {
                    out.error = wire::codes::TooManyLaptops;
                    return out;
                }
                Device d;
                d.ID = newID("dev_");
                d.Account = account->ID;
                d.Role = "client";
                d.Created = nowSec;
                // mac is read after this insertion, so Devices must keep its elements in place
                // while it grows.
                target = &(store_->Devices[d.ID] = d);
            }
            out.enrolled.MacID = mac->ID;
            out.enrolled.MacName = mac->Name;
            out.enrolled.MacKey = mac->Key;
            out.enrolled.MacTag = mac->Tag;
        }
        target->Name = name;
        target->Key = key;
        target->Tag = tag;
        target->Updated = nowSec;
        if (auto err = store_->appendLocked(OpDevice, nullptr, target)) logf("roamwise: store: " + err.text());
        // target points into the store, so signing after the unlock works on a copy.
        dev = *target;
    }

    auto tok = token::sign(cfg.Secret, token::Device{dev.Account, dev.ID, dev.Role,
                                                     nowSec + std::chrono::seconds(EnrolledTokenTTL).count()});
    if (!tok.ok()) {
        out.error = wire::codes::Internal;
        return out;
    }
    out.enrolled.Device = dev.ID;
    out.enrolled.Token = tok.value;
    out.enrolled.UDPAuth = cfg.LegacyUDP ? 0 : 1;
    return out;
}

// Touches the store without locking, so the caller must hold its mutex. Returns the removed IDs,
// or an empty list when the account is within the limit.
std::vector<std::string> Server::trimClientsLocked(const std::string& account) {
    std::vector<const Device*> clients;
    for (const auto& [id, d] : store_->Devices)
        if (d.Account == account && d.Role == "client") clients.push_back(&d);
    if (clients.size() <= std::size_t(MaxClientsPerAccount)) return {};
    const auto ticketTime = [](const Device* d) { return d->TicketIat > 0 ? d->TicketIat : d->Updated; };
    // Newest ticket first, then newest creation, then smaller ID. The ID settles full ties, so the
    // same devices are dropped whatever order they were collected in.
    std::sort(clients.begin(), clients.end(), [&](const Device* a, const Device* b) {
        if (ticketTime(a) != ticketTime(b)) return ticketTime(a) > ticketTime(b);
        if (a->Created != b->Created) return a->Created > b->Created;
        return a->ID < b->ID;
    });
    std::vector<std::string> removed;
    // IDs are copied out first because erasing a device leaves its pointer in clients dangling.
    for (std::size_t i = MaxClientsPerAccount; i < clients.size(); ++i) removed.push_back(clients[i]->ID);
    for (const auto& id : removed) {
        store_->Devices.erase(id);
        store_->presence.erase(id);
        if (auto err = store_->appendLocked(OpDeleteDevice, nullptr, nullptr, id))
            logf("roamwise: store: " + err.text());
    }
    return removed;
}

// A token bucket per device. With a burst of 5 and ConnectEvery at 10 s, five connects pass at
// once, the sixth is refused, and one more passes 10 s later.
bool Server::takeConnect(const std::string& device) {
    const auto now = clock_.now();
    const double burst = double(cfg.ConnectBurst);
    std::lock_guard lock(cmu);
    auto [it, fresh] = connects.try_emplace(device, ConnBucket{burst, now});
    ConnBucket& b = it->second;
    if (!fresh) {
        const double elapsed = std::chrono::duration<double>(now - b.at).count();
        const double every = std::chrono::duration<double>(cfg.ConnectEvery).count();
        // Fractions are kept, so moving the time stamp on a refused attempt loses no earned
        // credit.
        b.tokens = std::min(b.tokens + elapsed / every, burst);
        b.at = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

void Server::janitor() {
    const auto now = clock_.now();
    // This is the time an empty bucket needs to fill up. Past it, a dropped bucket and the full
    // one made on the next connect behave the same.
    const auto idle = cfg.ConnectEvery * cfg.ConnectBurst;
    {
        std::lock_guard lock(cmu);
        std::erase_if(connects, [&](const auto& e) { return now - e.second.at > idle; });
    }
    pruneGuard();
}

}  // namespace roamwise::server
