/*
 * Runs the host's side of pairing: handle() sends each request to the method for its step. The
 * first step takes the host's code or asks for a PIN; the key made from it protects the challenge
 * steps, and the last step checks the client's signature and hash before storing the client as
 * paired. The steps share a record in pending_, guarded by lock_, whose serial tells a stale
 * answer from the live pairing. Tallies, holds and blocks decide who may open the PIN dialog,
 * which serves one request at a time. Replies, log lines and handlers run after the lock is
 * released.
 */
#include "HostCore/GameStream/PairingManager.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "HostCore/Core/AESECB.h"
#include "HostCore/Core/AddressLog.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ListenSocket.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/X509.h"
#include "HostCore/GameStream/PairingCodeWindow.h"
#include "common/Crypto.h"
#include "common/IPAddress.h"
#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

constexpr const char* kPairingManagerCategory = "pair";

// AES-128 key = SHA-256(salt ‖ secret as UTF-8)[0..<16].
common::Bytes deriveKey(const common::Bytes& salt, const std::string& secret) {
    // The secret is hashed as text, so leading zeros count: a 16-byte salt and the PIN "0123" make
    // 20 bytes of input. The 32-byte digest is then cut to the 16 bytes an AES-128 key needs.
    common::Bytes input = salt;
    common::append(input, common::view(secret));
    common::Bytes digest = sha256(input);
    digest.resize(16);
    return digest;
}

common::Bytes concat(common::ByteView a, common::ByteView b, common::ByteView c) {
    // The pieces are joined without lengths or separators, so the order of the arguments is part
    // of the protocol: a hash over another order would not match the client's.
    common::Bytes out(a.begin(), a.end());
    common::append(out, b);
    common::append(out, c);
    return out;
}

// Points into the query, so the result lives only as long as the query does. A parameter that is
// present but empty is found, not reported as missing.
const std::string* find(const PairingManager::Query& q, const char* key) {
    const auto it = q.find(key);
    return it == q.end() ? nullptr : &it->second;
}

}  // namespace

// The manager must be owned by a shared_ptr: PIN answers and the outcome timer reach it through
// weak_from_this(), and without an owner each PIN answer would end as "pairing cancelled". The
// scheduler may be null; an overdue PIN pairing is then ended by the next PIN request, in
// releaseStaleHolder().
PairingManager::PairingManager(const ServerIdentity& identity, HostState& state,
                               std::shared_ptr<PairingCodeWindow> codeWindow, const common::Clock& clock,
                               common::Scheduler* scheduler)
    : identity_(identity),
      state_(state),
      clock_(clock),
      scheduler_(scheduler),
      refusals_(std::make_unique<AddressLog>(kPairingManagerCategory, clock)),
      codeWindow_(std::move(codeWindow)) {}

// The timer's callback holds the manager weakly, so one that fires during or after destruction
// finds no owner and returns.
PairingManager::~PairingManager() {
    if (scheduler_ && outcomeTimer_) scheduler_->cancel(*outcomeTimer_);
}

// With an empty provider PIN requests are refused, while pairing with the host's code goes on
// working.
void PairingManager::setPinProvider(PinProvider provider) {
    std::lock_guard lock(lock_);
    pinProvider_ = std::move(provider);
}

void PairingManager::setPinOutcome(std::function<void(const PinOutcome&)> handler) {
    std::lock_guard lock(lock_);
    pinOutcome_ = std::move(handler);
}

void PairingManager::setPinWithdrawal(std::function<void()> withdrawal) {
    std::lock_guard lock(lock_);
    pinWithdrawal_ = std::move(withdrawal);
}

// Builds the keys under which a request is counted and held. The prefixes "certificate " and
// "uniqueid " keep the kinds apart, since addresses, certificates and uniqueids are all keys of
// the same maps.
PairingManager::Asker PairingManager::askerOf(const std::string& address, const common::Bytes& certDER,
                                              const std::string& uniqueID) {
    Asker a;
    a.address = std::string(common::withoutIPv4Mapping(address));
    a.group = admissionGroup(a.address);
    a.certificate = "certificate " + X509::fingerprint(certDER);
    // A uniqueid is whatever the client sends: it counts by a hash of fixed size.
    const common::Bytes digest = sha256(common::view(uniqueID));
    // Eight bytes of the digest give 16 hex digits, so a very long uniqueid takes no more room in
    // the maps than a short one.
    a.uniqueID = "uniqueid " + common::hex(common::ByteView(digest).first(8));
    return a;
}

// The group is left out when it equals the address; otherwise one request would be counted twice
// under the same key.
std::vector<std::string> PairingManager::Asker::keys() const {
    std::vector<std::string> out{address};
    if (group != address) out.push_back(group);
    out.push_back(certificate);
    out.push_back(uniqueID);
    return out;
}

namespace {

// What a hold covers, as a line names it: "from 192.0.2.7, with its
// certificate or with its uniqueid".
std::string coveredText(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator depends on whether this is the last name: one name stands alone, two give
        // "a or b", three give "a, b or c".
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

// Works only while the request still waits for its PIN (step 0); later, or for an unknown
// uniqueid, it does nothing. The open request itself isn't ended here: the block acts on the
// requests that follow.
void PairingManager::block(const std::string& uniqueID) {
    Asker asker;
    {
        std::lock_guard lock(lock_);
        const auto it = pending_.find(uniqueID);
        if (it == pending_.end() || it->second.step != 0) return;
        asker = askerOf(it->second.address, it->second.clientCertDER, uniqueID);
        // Its address, and who it is wherever it asks from.
        for (const auto& key : {asker.address, asker.certificate, asker.uniqueID}) {
            // Each key keeps the addresses that caused its block, because refuses() treats those
            // more strictly than others that merely share the key.
            blocked_[key].insert(asker.address);
        }
        // An earlier unblock would otherwise outweigh the new block on this address, since
        // refuses() looks at unblocked_ first for keys that aren't an identity.
        unblocked_.erase(asker.address);
    }
    Log::info(kPairingManagerCategory, "no more PIN requests from " + asker.address + ", nor with the certificate or the "
                                       "uniqueid of " + loggedPath(uniqueID) + " from anywhere, until the app quits");
}

// Notes when an address was last seen, in a map that never grows past maxAddresses. When it is
// full, a new address pushes out the one seen longest ago, while a known one only gets a new time.
// The caller holds lock_.
void PairingManager::remember(std::map<std::string, common::SteadyTime>& where, const std::string& address) {
    if (where.size() >= maxAddresses && where.count(address) == 0) {
        where.erase(std::min_element(where.begin(), where.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    where[address] = clock_.now();
}

void PairingManager::pairedClientSeen(const std::string& address) {
    std::lock_guard lock(lock_);
    remember(pairedAddresses_, std::string(common::withoutIPv4Mapping(address)));
}

// Leaves blocked_ and holds_ as they are and only records an exception for this address. A block
// or hold on the certificate or uniqueid therefore still refuses, and if remember() later drops
// the address for lack of room, its old block applies again.
void PairingManager::unblock(const std::string& address) {
    const std::string plain(common::withoutIPv4Mapping(address));
    {
        std::lock_guard lock(lock_);
        remember(unblocked_, plain);
    }
    Log::info(kPairingManagerCategory, "PIN requests from " + plain + " are let in again");
}

// Lists what is refused at the moment. A key that is both blocked and held appears once, as
// blocked, and a block carries no end time. Holds that have run out are skipped here and erased by
// the next PIN request.
std::vector<PairingManager::HeldOff> PairingManager::heldOff() const {
    std::lock_guard lock(lock_);
    const common::SteadyTime now = clock_.now();
    std::vector<HeldOff> out;
    for (const auto& [key, addresses] : blocked_) {
        out.push_back({key, std::vector<std::string>(addresses.begin(), addresses.end()), true, {}});
    }
    for (const auto& [key, hold] : holds_) {
        if (hold.until <= now || blocked_.count(key) != 0) continue;
        out.push_back({key, std::vector<std::string>(hold.addresses.begin(), hold.addresses.end()), false, hold.until});
    }
    return out;
}

// Returns the counts for a key after dropping everything older than declinedWait, creating them if
// needed. The caller holds lock_ and must be done with the reference before calling again, because
// a call for a new key may erase another entry to make room.
PairingManager::Tally& PairingManager::tally(const std::string& key, common::SteadyTime now) {
    // Returns true when nothing recent is left, which lets the sweep below erase the whole entry.
    const auto prune = [&](Tally& t) {
        std::erase_if(t.asked, [&](const auto& at) { return now - at.first >= declinedWait; });
        for (auto* times : {&t.withdrawn, &t.declined}) {
            std::erase_if(*times, [&](common::SteadyTime at) { return now - at >= declinedWait; });
        }
        return t.asked.empty() && t.withdrawn.empty() && t.declined.empty();
    };
    // Only a new key can make the map grow, so only then is room made: first by dropping all
    // entries that have gone empty, and if that frees none, by dropping the one whose latest event
    // is oldest.
    if (tallies_.count(key) == 0 && tallies_.size() >= maxGroups) {
        for (auto it = tallies_.begin(); it != tallies_.end();) it = prune(it->second) ? tallies_.erase(it) : std::next(it);
        if (tallies_.size() >= maxGroups) {
            // Times are appended as they happen, so the last element of each list is its newest.
            const auto last = [](const Tally& t) {
                common::SteadyTime at{};
                if (!t.asked.empty()) at = t.asked.back().first;
                for (const auto* times : {&t.withdrawn, &t.declined}) {
                    if (!times->empty()) at = std::max(at, times->back());
                }
                return at;
            };
            tallies_.erase(std::min_element(tallies_.begin(), tallies_.end(), [&](const auto& a, const auto& b) {
                return last(a.second) < last(b.second);
            }));
        }
    }
    Tally& t = tallies_[key];
    prune(t);
    return t;
}

// Decides whether a block or hold found under one of the asker's keys really applies to this
// asker. Say one address in a shared group was declined too often: an unknown neighbour is refused
// as well, but a neighbour that has paired before is not, unless it is itself among the addresses
// that caused the hold.
bool PairingManager::refuses(const Asker& asker, const std::string& key, const std::set<std::string>& addresses) const {
    // Who it is refuses it wherever it asks from.
    if (asker.isIdentity(key)) return true;
    // The person let this address in again.
    if (unblocked_.count(asker.address) != 0) return false;
    // Another address's doing does not spill over onto a paired client's.
    return addresses.count(asker.address) != 0 || pairedAddresses_.count(asker.address) == 0;
}

// The order gives the precedence: a block, then a hold, then the general limit on give-ups, and
// last a busy dialog, so an asker who is held off hears that instead of being told to wait for the
// dialog. The caller holds lock_ and has already called releaseStaleHolder(); otherwise a dead
// pairing would still count as busy.
PairingManager::Refusal PairingManager::refusalOf(const Asker& asker, common::SteadyTime now) const {
    const auto keys = asker.keys();
    for (const auto& key : keys) {
        const auto it = blocked_.find(key);
        if (it != blocked_.end() && refuses(asker, key, it->second)) return Refusal::blocked;
    }
    for (const auto& key : keys) {
        const auto it = holds_.find(key);
        if (it != holds_.end() && it->second.until > now && refuses(asker, key, it->second.addresses))
            return it->second.withdrawals ? Refusal::withdrawn : Refusal::declined;
    }
    // Counts give-ups from all clients together, which catches requests that change their address,
    // certificate and uniqueid each time. Addresses that have paired or were let in again are
    // exempt.
    const auto lately = std::count_if(giveUps_.begin(), giveUps_.end(),
                                      [&](common::SteadyTime at) { return now - at < std::chrono::minutes(1); });
    if (lately >= maxGiveUpsPerMinute && pairedAddresses_.count(asker.address) == 0 &&
        unblocked_.count(asker.address) == 0)
        return Refusal::givenUp;
    return pinHolder_ ? Refusal::busy : Refusal::none;
}

void PairingManager::hold(const std::string& key, const std::string& address, bool withdrawals,
                          common::SteadyTime now) {
    Hold& h = holds_[key];
    // A hold that has run out, or a new one, starts with no addresses, so old causes don't carry
    // over. One still running is extended from now and gathers the further address.
    if (h.until <= now) h.addresses.clear();
    h.until = now + declinedWait;
    h.withdrawals = withdrawals;
    h.addresses.insert(address);
}

// The laptop takes back its own PIN request. Returns false when there is nothing to take back: no
// record, one already withdrawn, one from another address, or a pairing that isn't at the PIN
// stage.
bool PairingManager::withdraw(const std::string& uniqueID, const std::optional<std::string>& remoteIP) {
    // No certificate is given, so belongsTo() compares the address alone.
    const Requester from{remoteIP ? *remoteIP : "unknown", std::nullopt};
    std::function<void()> withdrawal;
    std::optional<PinOutcome> outcome;
    {
        std::lock_guard lock(lock_);
        const auto it = pending_.find(uniqueID);
        if (it == pending_.end() || it->second.withdrawn || !belongsTo(it->second, from)) return false;
        if (it->second.awaitingOutcome) {
            // The PIN was typed: the laptop stopped before the end.
            outcome = endPinPairing(uniqueID, it->second.serial, PinOutcome::Kind::laptopGaveUp);
        } else if (it->second.step == 0 && it->second.askingForPin) {
            // The record is only marked, not erased: the dialog is still open and holds the slot.
            // When its answer arrives, pinAnswered() reads the mark and counts a give-up instead
            // of a refusal by the person at the host.
            it->second.withdrawn = true;
            withdrawal = pinWithdrawal_;
        } else {
            return false;
        }
    }
    Log::info(kPairingManagerCategory, "the client " + loggedPath(uniqueID) + " gave up pairing" +
                                           (outcome ? " after its PIN was typed" : " while its PIN was awaited"));
    if (withdrawal) withdrawal();
    tell(outcome);
    return true;
}

// Erases the record and frees the dialog, but only for the given serial, so a late caller can't
// end a newer pairing under the same uniqueid. The caller holds lock_ and passes the result to
// tell() once it is released. There is an outcome only if a PIN had been typed.
std::optional<PinOutcome> PairingManager::endPinPairing(const std::string& id, std::uint64_t serial,
                                                        PinOutcome::Kind kind) {
    std::optional<PinOutcome> outcome;
    if (const auto it = pending_.find(id); it != pending_.end() && it->second.serial == serial) {
        if (it->second.awaitingOutcome) {
            outcome = PinOutcome{kind, id, it->second.deviceName, it->second.address};
        }
        pending_.erase(it);
    }
    // Checked apart from the record, because a code pairing may have replaced the record while
    // this serial still holds the dialog.
    if (pinHolder_ && pinHolder_->second == serial) {
        pinHolder_.reset();
        if (scheduler_ && outcomeTimer_) scheduler_->cancel(*outcomeTimer_);
        outcomeTimer_.reset();
    }
    return outcome;
}

// Frees the dialog from a pairing that can no longer finish, so that it doesn't make every later
// request busy. The caller holds lock_.
std::optional<PinOutcome> PairingManager::releaseStaleHolder(common::SteadyTime now) {
    if (!pinHolder_) return std::nullopt;
    const auto& [id, serial] = *pinHolder_;
    const auto it = pending_.find(id);
    if (it == pending_.end() || it->second.serial != serial) {
        // Its record was replaced (a code pairing under the same uniqueid)
        // or is gone: the dialog is free.
        pinHolder_.reset();
        return std::nullopt;
    }
    if (it->second.awaitingOutcome && now - it->second.lastStep >= outcomeWait) {
        // The id is copied because it refers into pinHolder_, which endPinPairing() resets.
        return endPinPairing(std::string(id), serial, PinOutcome::Kind::timedOut);
    }
    return std::nullopt;
}

// Announces how a PIN pairing ended; with no outcome it does nothing. Call it without lock_: it
// takes the lock itself to copy the handler, then calls the handler unlocked so that it may call
// back into the manager.
void PairingManager::tell(const std::optional<PinOutcome>& outcome) {
    if (!outcome) return;
    std::function<void(const PinOutcome&)> handler;
    {
        std::lock_guard lock(lock_);
        handler = pinOutcome_;
    }
    // Indexed by the number of the outcome's kind, so the words must stay in the order of that
    // enum.
    static constexpr const char* words[] = {"paired", "wrong PIN", "the laptop gave up", "time ran out"};
    Log::info(kPairingManagerCategory, "PIN pairing of " + loggedPath(outcome->uniqueID) + " at " + outcome->address + ": " +
                                           words[static_cast<int>(outcome->kind)]);
    if (handler) handler(*outcome);
}

// Ends a pairing whose PIN was typed but whose laptop never finishes within outcomeWait. Call it
// without lock_, which it takes itself.
void PairingManager::watchOutcome(const std::string& id, std::uint64_t serial) {
    if (!scheduler_) return;
    const auto timer = scheduler_->after(outcomeWait, [weak = weak_from_this(), id, serial] {
        const auto self = weak.lock();
        if (!self) return;
        std::optional<PinOutcome> outcome;
        {
            std::lock_guard lock(self->lock_);
            const auto it = self->pending_.find(id);
            // The pairing may have ended or been replaced since the timer was set; only the same
            // serial, still waiting, is timed out.
            if (it == self->pending_.end() || it->second.serial != serial || !it->second.awaitingOutcome) return;
            outcome = self->endPinPairing(id, serial, PinOutcome::Kind::timedOut);
        }
        self->tell(outcome);
    });
    std::lock_guard lock(lock_);
    if (outcomeTimer_) scheduler_->cancel(*outcomeTimer_);
    outcomeTimer_ = timer;
}

// Hands out a copy, so a step can do its cryptography without the lock. The copy may be stale by
// then, so a step that writes back must find the record again and compare serials.
std::optional<PairingManager::Pending> PairingManager::get(const std::string& uniqueID) const {
    std::lock_guard lock(lock_);
    const auto it = pending_.find(uniqueID);
    if (it == pending_.end()) return std::nullopt;
    return it->second;
}

HTTPResponse PairingManager::failure(std::string_view message) {
    // The message lands inside an XML attribute, where a quote or an angle bracket would break the
    // answer.
    return HTTPResponse::xml("<root status_code=\"400\" status_message=\"" + xmlEscape(message) +
                             "\"><paired>0</paired></root>");
}

HTTPResponse PairingManager::success(std::string_view inner) {
    // Unlike a failure message, the inner part is markup and goes in unescaped, so callers may put
    // only tags and hex text into it.
    return HTTPResponse::xml("<root status_code=\"200\"><paired>1</paired>" + std::string(inner) + "</root>");
}

HTTPResponse PairingManager::serverCertAnswer() const {
    return success("<plaincert>" + common::hex(common::view(identity_.certPEM())) + "</plaincert>");
}

// Picks the step by `phrase` first, then by whichever step parameter is present. A step returns a
// failed status to have it answered by fail(); an ok status from getServerCert() means it has
// answered already or that the PIN dialog will answer later, so nothing more may be sent here.
void PairingManager::handle(const Query& query, const std::optional<std::string>& remoteIP, Reply reply,
                            const std::optional<common::Bytes>& peerCertDER) {
    const std::string* uniqueID = find(query, "uniqueid");
    if (!uniqueID) {
        reply(failure("missing uniqueid"));
        return;
    }
    const std::string& id = *uniqueID;
    const Requester from{remoteIP ? *remoteIP : "unknown", peerCertDER};
    const std::string* phrase = find(query, "phrase");
    common::Status failed;
    try {
        if (phrase && *phrase == "getservercert") {
            failed = getServerCert(id, query, from, reply);
        } else if (phrase && *phrase == "pairchallenge") {
            reply(success());
        } else if (const std::string* v = find(query, "clientchallenge")) {
            const auto answer = clientChallenge(id, *v, from);
            if (answer.ok()) {
                reply(success("<challengeresponse>" + common::hex(*answer) + "</challengeresponse>"));
            } else {
                failed = answer.status();
            }
        } else if (const std::string* v = find(query, "serverchallengeresp")) {
            const auto answer = serverChallengeResponse(id, *v, from);
            if (answer.ok()) {
                reply(success("<pairingsecret>" + common::hex(*answer) + "</pairingsecret>"));
            } else {
                failed = answer.status();
            }
        } else if (const std::string* v = find(query, "clientpairingsecret")) {
            failed = clientPairingSecret(id, *v, from);
            if (failed.ok()) reply(success());
        } else {
            failed = common::Status::invalidArgument("unknown pair step");
        }
    } catch (const std::exception& e) {
        // An exception is answered as a failure but leaves the pairing in place, since it proves
        // nothing about the code or PIN.
        fail(id, e.what(), from, reply, false);
        return;
    }
    if (!failed.ok()) fail(id, failed.message(), from, reply, endsPairing(failed));
}

// The certificate is compared only when the connection presented one; without it, the address
// alone must match.
bool PairingManager::belongsTo(const Pending& record, const Requester& from) {
    return record.address == from.address && (!from.certDER || *from.certDER == record.clientCertDER);
}

// Keeps two cases apart: a uniqueid without a record gives an ok but empty result, which each step
// reports as out of order, while a record of another requester gives an error.
common::StatusOr<std::optional<PairingManager::Pending>> PairingManager::record(const std::string& id,
                                                                                const Requester& from) const {
    std::optional<Pending> found = get(id);
    if (found && !belongsTo(*found, from)) {
        return common::Status::unavailable("another pairing of this client is in progress");
    }
    return found;
}

// Logs and answers a failed step, and with `ends` also closes the requester's pairing. All
// announcements come after the lock is released.
void PairingManager::fail(const std::string& id, const std::string& message, const Requester& from,
                          const Reply& reply, bool ends) {
    refusals_->warn(from.address, loggedPath(id) + ": " + message);
    std::optional<Pending> record;
    std::optional<PinOutcome> outcome;
    if (ends) {
        std::lock_guard lock(lock_);
        // Only the requester's own pairing ends with its failure.
        if (const auto it = pending_.find(id); it != pending_.end() && belongsTo(it->second, from)) {
            // Copied first, because the record is erased just below while its serial and code are
            // still needed.
            record = it->second;
            // A PIN pairing ends only on the proof of another PIN.
            outcome = endPinPairing(id, record->serial, PinOutcome::Kind::wrongPin);
            pending_.erase(id);
        }
    }
    // Counts the failed attempt at once, so a random code is replaced before the laptop hears of
    // the failure and can try again.
    if (record && record->code) codeWindow_->attemptFailed();
    // Told before the laptop hears it, as a success is.
    tell(outcome);
    reply(failure(message));
}

// Starts a pairing, either with the code on show or with a PIN typed at the host. An error status
// is answered by handle(); on ok this method has sent the answer or left it to the PIN dialog.
common::Status PairingManager::getServerCert(const std::string& id, const Query& q, const Requester& from,
                                             Reply& reply) {
    // The client's certificate (hex of its PEM text) and its salt.
    const std::string* certHex = find(q, "clientcert");
    const std::string* saltHex = find(q, "salt");
    std::optional<common::Bytes> pemBytes = certHex ? common::fromHex(*certHex) : std::nullopt;
    const std::optional<common::Bytes> salt = saltHex ? common::fromHex(*saltHex) : std::nullopt;
    std::string pem = pemBytes ? common::toString(*pemBytes) : std::string();
    const std::optional<common::Bytes> der =
        pemBytes && common::isValidUtf8(pem) ? X509::derFromPEM(pem) : std::nullopt;
    // A PEM text that decodes to nothing is as bad as none at all.
    if (!der || der->empty() || !salt || salt->size() != 16) {
        return common::Status::invalidArgument("bad getservercert parameters");
    }

    std::optional<std::string> deviceName;
    if (const std::string* name = find(q, "devicename"); name && !name->empty()) deviceName = *name;

    // A live pairing under this uniqueid is not taken over from another
    // address, nor from its own address with another certificate.
    {
        std::lock_guard lock(lock_);
        if (const auto it = pending_.find(id); it != pending_.end()) {
            // At step 0 a record is live while its dialog is open, however long that takes. From
            // step 1 on it stays live until pendingLife has passed since its last step, after
            // which anyone may start anew under this uniqueid.
            const bool live = it->second.step == 0 ? it->second.askingForPin
                                                   : clock_.now() - it->second.lastStep < pendingLife;
            const bool same = it->second.address == from.address && it->second.clientCertDER == *der;
            if (live && !same) return common::Status::unavailable("another pairing of this client is in progress");
        }
    }

    // With the host's code.
    if (const std::string* tvcode = find(q, "tvcode"); tvcode && *tvcode == "1") {
        // Uses up one of the window's few attempts, so it comes after the parameter and takeover
        // checks: a malformed request costs nothing.
        const std::optional<std::string> code = codeWindow_->beginAttempt();
        if (!code) return common::Status::unavailable(codeWindow_->refusalMessage());
        Pending record;
        record.clientCertPEM = std::move(pem);
        record.clientCertDER = *der;
        record.salt = *salt;
        record.key = deriveKey(*salt, *code);
        record.code = code;
        record.deviceName = deviceName;
        // The code is known already, so the key is ready and the record starts where a PIN pairing
        // arrives only after the PIN was typed.
        record.step = 1;
        record.address = from.address;
        record.lastStep = clock_.now();
        std::optional<PinOutcome> ended;
        {
            std::lock_guard lock(lock_);
            // A PIN pairing of this client that waits for its end is given up.
            if (const auto it = pending_.find(id); it != pending_.end() && it->second.awaitingOutcome) {
                ended = endPinPairing(id, it->second.serial, PinOutcome::Kind::laptopGaveUp);
            }
            record.serial = ++nextSerial_;
            // Replaces any earlier record of this uniqueid. A PIN dialog still open for the old
            // one will find a different serial and leave this record alone.
            pending_[id] = std::move(record);
        }
        tell(ended);
        Log::info(kPairingManagerCategory, "pairing request from " + loggedPath(id) + " with this computer's code");
        reply(serverCertAnswer());
        return {};
    }

    // With a PIN typed at the host.
    PinProvider provider;
    {
        std::lock_guard lock(lock_);
        provider = pinProvider_;
    }
    if (!provider) return common::Status::unavailable("no PIN provider");

    const common::SteadyTime now = clock_.now();
    const std::string& address = from.address;
    const Asker asker = askerOf(address, *der, id);
    Refusal refusal = Refusal::none;
    std::optional<PinOutcome> ended;
    Pending record;
    record.clientCertPEM = std::move(pem);
    record.clientCertDER = *der;
    record.salt = *salt;
    record.deviceName = deviceName;
    record.step = 0;
    record.askingForPin = true;
    record.address = address;
    record.askedAt = now;
    record.lastStep = now;
    // The serial is filled in under the lock, once the request is let in.
    PinRequest request{id, asker, *salt, 0, reply};
    std::size_t givenUp = 0;
    {
        std::lock_guard lock(lock_);
        std::erase_if(holds_, [&](const auto& entry) { return entry.second.until <= now; });
        std::erase_if(giveUps_, [&](common::SteadyTime at) { return now - at >= std::chrono::minutes(1); });
        givenUp = giveUps_.size();
        // Must come before refusalOf(), which would otherwise report the dialog as busy because of
        // a pairing that is already over.
        ended = releaseStaleHolder(now);
        if (!ended && pinHolder_ && pinHolder_->first == id) {
            // The same laptop starting over after its PIN was typed gave up
            // the pairing before.
            const auto it = pending_.find(id);
            if (it != pending_.end() && it->second.awaitingOutcome && it->second.address == address &&
                it->second.clientCertDER == *der) {
                ended = endPinPairing(id, pinHolder_->second, PinOutcome::Kind::laptopGaveUp);
            }
        }
        // The decision and the claim on the dialog happen under one lock, so two requests arriving
        // together can't both get it.
        refusal = refusalOf(asker, now);
        if (refusal == Refusal::none) {
            request.serial = record.serial = ++nextSerial_;
            // It counts under each of its keys; the dialog tells the count
            // of the one that asked most.
            for (const auto& key : asker.keys()) {
                Tally& asked = tally(key, now);
                asked.asked.emplace_back(now, address);
                // Keeps the highest count. If the address has asked twice and the certificate
                // three times, the dialog is told 3, along with how many different addresses those
                // three came from. Ties keep the earlier key.
                if (static_cast<int>(asked.asked.size()) <= record.asks) continue;
                record.asks = static_cast<int>(asked.asked.size());
                std::set<std::string> from;
                for (const auto& [at, where] : asked.asked) from.insert(where);
                record.askAddresses = static_cast<int>(from.size());
            }
            pinHolder_.emplace(id, record.serial);
            pending_[id] = std::move(record);
        }
    }
    tell(ended);
    // Each refusal is answered here and returns ok, so handle() doesn't answer a second time. No
    // tally grows on a refusal: only requests that reach the dialog count.
    switch (refusal) {
        case Refusal::blocked:
            refusals_->info(address, "refused a PIN request from " + loggedPath(id) + " at " + address +
                                         ": blocked on this computer");
            reply(failure(blockedMessage));
            return {};
        case Refusal::declined:
            refusals_->info(address, "refused a PIN request from " + address +
                                         ": the last one from there was declined on this computer");
            reply(failure(declinedMessage));
            return {};
        case Refusal::withdrawn:
            refusals_->info(address, "refused a PIN request from " + loggedPath(id) + " at " + address +
                                         ": its requests were given up again too often");
            reply(failure(withdrawnMessage));
            return {};
        case Refusal::givenUp:
            refusals_->info(address, "refused a PIN request from " + loggedPath(id) + " at " + address + ": " +
                                         std::to_string(givenUp) + " requests were given up within the last minute");
            reply(failure(givenUpMessage));
            return {};
        case Refusal::busy:
            // The dialog shows another laptop's request: this one is not
            // queued behind it, so nobody types a PIN into the wrong dialog.
            refusals_->info(address, "refused a PIN request from " + loggedPath(id) + " at " + address +
                                         ": the PIN dialog is open for another pairing");
            reply(failure(busyMessage));
            return {};
        case Refusal::none:
            break;
    }
    Log::info(kPairingManagerCategory, "pairing request from " + loggedPath(id) + "; waiting for PIN");
    askForPin(request);
    return {};
}

// Hands the request to the PIN dialog and turns whatever comes back into a single call of
// pinAnswered(). The provider is called without lock_, because it may answer at once and
// pinAnswered() takes that lock.
void PairingManager::askForPin(const PinRequest& request) {
    PinProvider provider;
    {
        std::lock_guard lock(lock_);
        provider = pinProvider_;
    }
    // Shared by all copies of the callback, so only the first answer counts, even when two arrive
    // from different threads.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto done = [weak = weak_from_this(), request, once](std::optional<std::string> pin) {
        if (once->exchange(true)) return;
        const auto self = weak.lock();
        // The laptop is still waiting for its answer, so it gets one even when the manager is
        // gone.
        if (!self) {
            request.reply(failure("pairing cancelled"));
            return;
        }
        self->pinAnswered(request, pin);
    };
    // The provider may have been removed since getServerCert() checked it; answering with no PIN
    // frees the dialog again.
    if (!provider) {
        done(std::nullopt);
        return;
    }
    provider(request.id, std::move(done));
}

// Carries on after the dialog: a PIN lets the pairing proceed, while no PIN or an empty one ends
// it and may hold the asker off. A wrong PIN isn't noticed here; it shows only when the hash fails
// to match in clientPairingSecret().
void PairingManager::pinAnswered(const PinRequest& request, const std::optional<std::string>& pin) {
    const std::string& id = request.id;
    const std::uint64_t serial = request.serial;
    const Asker& asker = request.asker;
    if (pin && !pin->empty()) {
        const common::Bytes key = deriveKey(request.salt, *pin);
        bool mine = false;
        {
            std::lock_guard lock(lock_);
            // Only the record this dialog was opened for: a code pairing may
            // have replaced it meanwhile.
            if (const auto it = pending_.find(id); it != pending_.end() && it->second.serial == serial) {
                it->second.key = key;
                it->second.step = 1;
                it->second.askingForPin = false;
                it->second.awaitingOutcome = true;
                it->second.lastStep = clock_.now();
                mine = true;
            } else if (pinHolder_ && pinHolder_->second == serial) {
                // The record belongs to another pairing now, but this dialog has closed, so its
                // slot is freed.
                pinHolder_.reset();
            }
        }
        if (mine) watchOutcome(id, serial);
        request.reply(serverCertAnswer());
        return;
    }
    bool withdrawn = false;
    bool groupHeld = false;
    std::vector<std::string> heldNow;
    std::size_t withdrawals = 0;
    {
        std::lock_guard lock(lock_);
        if (const auto it = pending_.find(id); it != pending_.end() && it->second.serial == serial) {
            // Read before endPinPairing() erases the record and the mark with it.
            withdrawn = it->second.withdrawn;
        }
        endPinPairing(id, serial, PinOutcome::Kind::laptopGaveUp);
        const common::SteadyTime now = clock_.now();
        if (!withdrawn) {
            // Declined at the host: its address is held; an IPv6 /64 only
            // once a second request from it was declined.
            hold(asker.address, asker.address, false, now);
            if (asker.group != asker.address) {
                Tally& t = tally(asker.group, now);
                t.declined.push_back(now);
                // The count includes the decline just added, so the hold on the group starts with
                // the decline that reaches maxDeclinesInGroup.
                if (t.declined.size() >= std::size_t(maxDeclinesInGroup)) {
                    hold(asker.group, asker.address, false, now);
                    groupHeld = true;
                }
            }
        } else {
            // The client gave up by itself: nobody at the host declined it,
            // but giving up again soon holds it off all the same, by its
            // address group, its certificate or its uniqueid.
            giveUps_.push_back(now);
            // The three keys are counted separately, so changing only the address or only the
            // uniqueid doesn't start the count afresh under the others. Each key is held once its
            // own count reaches maxWithdrawals.
            for (const auto& key : {asker.group, asker.certificate, asker.uniqueID}) {
                Tally& t = tally(key, now);
                t.withdrawn.push_back(now);
                withdrawals = std::max(withdrawals, t.withdrawn.size());
                if (t.withdrawn.size() < std::size_t(maxWithdrawals)) continue;
                hold(key, asker.address, true, now);
                heldNow.push_back(key == asker.group        ? "from " + asker.group
                                  : key == asker.certificate ? std::string("with its certificate")
                                                             : std::string("with its uniqueid"));
            }
        }
    }
    if (!withdrawn) {
        Log::info(kPairingManagerCategory, "pairing cancelled; no new PIN request from " + asker.address +
                                               (groupHeld ? " (nor from " + asker.group +
                                                                ", where another was declined within 5 minutes)"
                                                          : std::string()) +
                                               " for 5 minutes");
    } else if (!heldNow.empty()) {
        Log::info(kPairingManagerCategory, "no new PIN request " + coveredText(heldNow) + " for 5 minutes: " +
                                               loggedPath(id) + " at " + asker.address + " gave up " +
                                               std::to_string(withdrawals) + " requests within 5 minutes");
    }
    // Answered last, so that a laptop asking again at once already meets the hold.
    request.reply(failure("pairing cancelled"));
}

// Decrypts the client's challenge and answers with proof that the host knows the same key. A wrong
// PIN goes unnoticed here: decryption just yields other bytes, and the mismatch shows at the end.
common::StatusOr<common::Bytes> PairingManager::clientChallenge(const std::string& id, const std::string& hex,
                                                                const Requester& from) {
    auto found = this->record(id, from);
    if (!found.ok()) return found.status();
    const std::optional<Pending>& record = *found;
    const auto data = common::fromHex(hex);
    if (!record || record->step < 1 || !record->key || !data) {
        return common::Status::invalidArgument("out of order clientchallenge");
    }
    // The challenge is exactly one AES block.
    if (data->size() != 16) return common::Status::invalidArgument("bad clientchallenge");

    const auto challenge = AESECB::decrypt(*data, *record->key);
    if (!challenge.ok()) return challenge.status();
    // The first challenge step makes the server's secret and challenge;
    // every later one is answered from the same.
    common::Bytes serverSecret = randomBytes(16);
    // Drawn before taking the lock and thrown away if the record already has its pair.
    common::Bytes serverChallenge = randomBytes(16);
    {
        std::lock_guard lock(lock_);
        const auto it = pending_.find(id);
        if (it == pending_.end() || it->second.serial != record->serial) {
            return common::Status::cancelled("pairing cancelled");
        }
        Pending& live = it->second;
        // A repeated request must get the same secret and challenge, or an answer the client has
        // already used would no longer fit the host's record.
        if (!live.serverSecret || !live.serverChallenge) {
            live.serverSecret = serverSecret;
            live.serverChallenge = serverChallenge;
            // A repeat arriving at step 3 must not throw the pairing back to step 2, which the
            // last step would refuse.
            live.step = std::max(live.step, 2);
        }
        live.lastStep = clock_.now();
        serverSecret = *live.serverSecret;
        serverChallenge = *live.serverChallenge;
    }
    const common::Bytes hash = sha256(concat(*challenge, identity_.certSignature(), serverSecret));
    common::Bytes plain = hash;
    // 32 bytes of hash and 16 of challenge make 48, three full AES blocks, so no padding is
    // needed.
    common::append(plain, serverChallenge);
    return AESECB::encrypt(plain, *record->key);
}

// Stores the client's hash without judging it, since the secret it was made with arrives only in
// the last step, and reveals the host's own secret with a signature over it.
common::StatusOr<common::Bytes> PairingManager::serverChallengeResponse(const std::string& id, const std::string& hex,
                                                                        const Requester& from) {
    auto found = this->record(id, from);
    if (!found.ok()) return found.status();
    const std::optional<Pending>& record = *found;
    const auto data = common::fromHex(hex);
    if (!record || record->step < 2 || !record->key || !record->serverSecret || !data || data->empty()) {
        return common::Status::invalidArgument("out of order serverchallengeresp");
    }
    auto decrypted = AESECB::decrypt(*data, *record->key);
    if (!decrypted.ok()) return decrypted.status();
    common::Bytes clientHash = std::move(decrypted).value();
    {
        std::lock_guard lock(lock_);
        const auto it = pending_.find(id);
        if (it == pending_.end() || it->second.serial != record->serial) {
            return common::Status::cancelled("pairing cancelled");
        }
        auto& hashes = it->second.clientHashes;
        // A client may send this step more than once, so the latest few hashes are kept and the
        // oldest dropped. The last step accepts a match with any of them.
        if (hashes.size() >= maxClientHashes) hashes.erase(hashes.begin());
        hashes.push_back(std::move(clientHash));
        it->second.step = 3;
        it->second.lastStep = clock_.now();
    }
    const auto signature = identity_.sign(*record->serverSecret);
    if (!signature.ok()) return signature.status();
    // The secret comes first and the signature takes up the rest, the same layout the client uses
    // in its last step.
    common::Bytes answer = *record->serverSecret;
    common::append(answer, *signature);
    return answer;
}

// The last step. Its checks run in a fixed order: first the signature, which shows that the sender
// owns the certificate, then whether the code is still on show, and only then the hash that proves
// the code or PIN.
common::Status PairingManager::clientPairingSecret(const std::string& id, const std::string& hex,
                                                   const Requester& from) {
    auto found = this->record(id, from);
    if (!found.ok()) return found.status();
    const std::optional<Pending>& record = *found;
    const auto data = common::fromHex(hex);
    // Sixteen bytes are the client's secret, so there must be at least one more for the signature.
    // It also keeps the length below from wrapping around.
    if (!record || record->step != 3 || record->clientHashes.empty() || !record->serverChallenge || !data ||
        data->size() <= 16) {
        return common::Status::invalidArgument("out of order clientpairingsecret");
    }
    const common::ByteView clientSecret(data->data(), 16);
    const common::ByteView clientSignature(data->data() + 16, data->size() - 16);
    // Only the client that announced the certificate can sign with its
    // key: anyone else's last step leaves the pairing as it was.
    if (!X509::verify(record->clientCertDER, clientSecret, clientSignature)) {
        return common::Status::invalidArgument("client signature did not verify");
    }
    // The code may have run out, been cancelled or been replaced since the first step; a pairing
    // begun with an old code can't finish.
    if (record->code && codeWindow_->current() != record->code) {
        return common::Status::permissionDenied("the pairing window closed");
    }
    const auto certSignature = X509::signature(record->clientCertDER);
    if (!certSignature) return common::Status::invalidArgument("bad client cert");
    // Repeats the hash the client should have sent: it covers this host's challenge, so one
    // recorded from another pairing doesn't match.
    const common::Bytes expected = sha256(concat(*record->serverChallenge, *certSignature, clientSecret));
    // A client hash shorter than the digest cannot match it.
    const bool matched =
        std::any_of(record->clientHashes.begin(), record->clientHashes.end(), [&](const common::Bytes& clientHash) {
            // A hash longer than the digest is compared by its first 32 bytes, as decryption works
            // in whole blocks and may leave more behind.
            return clientHash.size() >= expected.size() &&
                   common::crypto::constantTimeEqual(expected, common::ByteView(clientHash.data(), expected.size()));
        });
    if (!matched) return common::Status::permissionDenied("hash mismatch (wrong PIN?)");

    // Stored before anyone is told, so a handler or laptop that acts on the news finds the client
    // already paired.
    state_.addPaired(id, X509::fingerprint(record->clientCertDER), record->deviceName);
    std::optional<PinOutcome> outcome;
    {
        std::lock_guard lock(lock_);
        outcome = endPinPairing(id, record->serial, PinOutcome::Kind::paired);
        // "unknown" stands for a missing address; remembering it would exempt all requests without
        // one from the limits meant for strangers.
        if (record->address != "unknown") remember(pairedAddresses_, record->address);
    }
    Log::info(kPairingManagerCategory, "paired client " + loggedPath(id));
    if (record->code) codeWindow_->pairingSucceeded(*record->code, record->deviceName);
    tell(outcome);
    return {};
}

}  // namespace tolvane
