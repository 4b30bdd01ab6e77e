#pragma once
// Pairing of a streaming client ("/pair"): four request phases turn a secret
// both sides know -- a 4-digit PIN typed at the host, or the code the host's
// pair window shows -- into a stored trust: the client's certificate
// fingerprint in the paired list.
//
//   1 getservercert        the client's certificate and salt; the host's
//                          certificate back. Key = SHA-256(salt ‖ secret)[0..<16].
//   2 clientchallenge      the client's challenge, AES-128-ECB; back: the
//                          host's hash and challenge.
//   3 serverchallengeresp  the client's hash; back: the host's secret, signed.
//   4 clientpairingsecret  the client's secret, signed; checked against the
//                          hash of phase 3 and the client's certificate.
//   "pairchallenge"        answers success; nothing is checked.
//
// One PIN dialog at a time for the whole host, from the request until the
// pairing it asked for has ended: a PIN request from anyone else meanwhile
// is answered at once with "another pairing is waiting for its PIN on the
// Linux computer" (the client shows it), so a stranger's dialog on screen is never
// followed by the laptop's. Once a PIN is typed, the pairing's outcome
// (paired, wrong PIN, the laptop gave up, or time ran out after
// `outcomeWait`) is told through the outcome handler.
//
// A requester is counted by its address, its address group (an IPv6 /64;
// an IPv4 address is its own), the certificate it announces and its
// uniqueid, however many addresses it uses. After a declined dialog its
// address may not ask for a PIN for 300 s (code pairing still works); an
// IPv6 /64 is held only once a second request from it was declined within
// 300 s, so that a stranger next to a laptop on its network does not hold
// the laptop off. A requester the person blocked may not ask again while
// the host runs: not from its address, nor with its certificate or its
// uniqueid from anywhere. A client that gives up ("/unpair" from the
// pairing's own address) while its PIN is awaited closes the dialog; once
// is not held against it, but an address group, a certificate or a
// uniqueid whose requests were withdrawn twice within 300 s is held off as
// a declined address is, and once `maxGiveUpsPerMinute` requests of anyone
// were given up within a minute, PIN requests wait until that minute has
// passed (except from an address where a paired client was seen), so that
// no one can keep the dialog from others by asking and giving up again,
// whatever it asks as. A hold or a block of a group never refuses an
// address another address of it caused it for when a paired client was
// seen there (over HTTPS, or pairing), nor does any hold or block of an
// address refuse one the person unblocked. The dialog is told how often the
// requester has asked within 300 s, and from how many addresses. Every
// answer is XML with HTTP status 200.
//
// A pairing in progress belongs to the address that started it and to the
// certificate it announced: a step from another address, or over TLS with
// another certificate, fails on its own and neither advances nor cancels
// it; nor can another address start over under the same uniqueid while the
// pairing is live (waiting for its PIN, or within 60 s of its last step),
// nor the same address with another certificate. A step that comes out of
// order or malformed fails on its own too: the record stays as it was. The
// last step is checked against the key of the certificate the pairing
// announced before anything else, so only that client can end it with a
// wrong PIN.
//
// Create it with std::make_shared: PIN completions hold it weakly.
// Thread-safe; the lock is never held during crypto, logging or callbacks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/GameStream/HTTPRequest.h"
#include "HostCore/GameStream/XMLEscape.h"
#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/Status.h"

namespace tolvane {

class AddressLog;
class HostState;
class PairingCodeWindow;
class ServerIdentity;

// How a PIN pairing ended after its PIN was typed.
struct PinOutcome {
    enum class Kind {
        paired,
        // The laptop's last step showed another PIN.
        wrongPin,
        // The laptop stopped ("/unpair", or it started over); a laptop that
        // finds the PIN wrong itself usually does this.
        laptopGaveUp,
        // The laptop did not finish within PairingManager::outcomeWait.
        timedOut,
    };
    Kind kind = Kind::paired;
    std::string uniqueID;
    std::optional<std::string> deviceName;
    std::string address;
    bool operator==(const PinOutcome&) const = default;
};

class PairingManager : public std::enable_shared_from_this<PairingManager> {
public:
    using Query = std::map<std::string, std::string>;
    using Reply = std::function<void(HTTPResponse)>;
    // Receives the typed PIN, or none when the person declined or did not answer.
    using PinCompletion = std::function<void(std::optional<std::string>)>;
    // Asks for a PIN for the client with this uniqueid; the completion runs
    // once, on any thread.
    using PinProvider = std::function<void(const std::string& uniqueID, PinCompletion)>;

    // How long an address may not ask for a PIN after a declined dialog.
    static constexpr common::Duration declinedWait = std::chrono::seconds(300);
    // A pairing whose last step is this old may be taken over from another
    // address.
    static constexpr common::Duration pendingLife = std::chrono::seconds(60);
    // Client hashes a pairing keeps.
    static constexpr std::size_t maxClientHashes = 64;
    // How long a laptop has to finish pairing once its PIN is typed.
    static constexpr common::Duration outcomeWait = std::chrono::seconds(60);
    // The answer to a PIN request while the dialog is another's.
    // (What the laptop shows: "the Linux computer" is the host.)
    static constexpr const char* busyMessage = "another pairing is waiting for its PIN on the Linux computer";
    static constexpr const char* declinedMessage =
        "pairing was declined on the Linux computer: wait 5 minutes, or use Pair a Laptop in Korvel on the Linux "
        "computer";
    static constexpr const char* blockedMessage =
        "pairing requests from this laptop were blocked on the Linux computer; use Pair a Laptop in Korvel on the "
        "Linux computer";
    static constexpr const char* withdrawnMessage =
        "this laptop asked for a PIN and gave up again too often: wait 5 minutes, or use Pair a Laptop in Korvel on "
        "the Linux computer";
    static constexpr const char* givenUpMessage =
        "too many PIN requests were given up on the Linux computer in the last minute: wait a minute, or use Pair a "
        "Laptop in Korvel on the Linux computer";
    // Withdrawals within declinedWait that hold a group, a certificate or a
    // uniqueid off.
    static constexpr int maxWithdrawals = 2;
    // Withdrawals of anyone within a minute past which PIN requests wait.
    static constexpr int maxGiveUpsPerMinute = 6;
    // Declines of an IPv6 /64 within declinedWait that hold the whole /64.
    static constexpr int maxDeclinesInGroup = 2;
    // Addresses remembered as paired clients' and as unblocked, and
    // requesters (address groups, certificates, uniqueids) whose requests
    // are counted; past them the oldest are forgotten.
    static constexpr std::size_t maxAddresses = 64;
    static constexpr std::size_t maxGroups = 256;

    // Who sent a step: the address and, over TLS, the certificate.
    struct Requester {
        std::string address;
        std::optional<common::Bytes> certDER;
    };

    // One client's pairing in progress, keyed by its uniqueid.
    struct Pending {
        std::string clientCertPEM;
        common::Bytes clientCertDER;
        common::Bytes salt;
        std::optional<common::Bytes> key;
        // Made by the first challenge step and kept: the answers to later
        // steps do not depend on who else sent one.
        std::optional<common::Bytes> serverSecret;
        std::optional<common::Bytes> serverChallenge;
        // What each challenge-response step decrypted to, the newest last
        // (at most maxClientHashes); the last step must match one of them.
        std::vector<common::Bytes> clientHashes;
        // The host's code this attempt uses (code pairing only).
        std::optional<std::string> code;
        std::optional<std::string> deviceName;
        // 0 waiting for the PIN, 1 key known, 2 challenge answered, 3 a client hash stored.
        int step = 0;
        // While `step` is 0: its PIN dialog is shown.
        bool askingForPin = false;
        // When its PIN request came (PIN pairing).
        common::SteadyTime askedAt{};
        // Its PIN was typed; its outcome is still to be told.
        bool awaitingOutcome = false;
        // Tells records apart that replaced each other under one uniqueid.
        std::uint64_t serial = 0;
        // The address that started it ("unknown" when none was known).
        std::string address;
        // When it last moved.
        common::SteadyTime lastStep{};
        // The client gave up while its PIN was awaited.
        bool withdrawn = false;
        // PIN dialogs its requester (by address group, certificate or
        // uniqueid, whichever asked most) was shown within declinedWait, its
        // own included, and from how many addresses.
        int asks = 0;
        int askAddresses = 0;
    };

    // Without `scheduler` a pairing that runs out of time after its PIN is
    // noticed at the next PIN request.
    PairingManager(const ServerIdentity& identity, HostState& state, std::shared_ptr<PairingCodeWindow> codeWindow,
                   const common::Clock& clock = common::systemClock(), common::Scheduler* scheduler = nullptr);
    ~PairingManager();
    PairingManager(const PairingManager&) = delete;
    PairingManager& operator=(const PairingManager&) = delete;

    // Answers one "/pair" request. `reply` is called exactly once: at once,
    // or for a PIN request when the PIN dialog ends.
    // `peerCertDER`: the certificate the request came with over TLS.
    void handle(const Query& query, const std::optional<std::string>& remoteIP, Reply reply,
                const std::optional<common::Bytes>& peerCertDER = std::nullopt);

    void setPinProvider(PinProvider provider);
    // Told, on the thread that ended it, how each PIN pairing whose PIN was
    // typed ended.
    void setPinOutcome(std::function<void(const PinOutcome&)> handler);
    // The person chose to hear no more from the client `uniqueID` (whose PIN
    // dialog is open): PIN requests from its address, with its certificate
    // or with its uniqueid are refused while this manager lives. Call it
    // before the dialog's completion.
    void block(const std::string& uniqueID);
    const common::Clock& clock() const { return clock_; }
    // Called (on the withdrawing request's thread) when a client gives up
    // while its PIN dialog is open; it closes the dialog.
    void setPinWithdrawal(std::function<void()> withdrawal);
    // The client `uniqueID` at `remoteIP` gives up its pairing. Only a PIN
    // pairing that waits for its PIN, or for its outcome, and belongs to that
    // address is touched; true when one was withdrawn.
    bool withdraw(const std::string& uniqueID, const std::optional<std::string>& remoteIP);
    // A request with a paired client's certificate came from `address`: no
    // hold another address of its group caused refuses it.
    void pairedClientSeen(const std::string& address);
    // The person lets `address` ask for a PIN again, whatever its group did.
    void unblock(const std::string& address);
    // The requesters held off or blocked now (an address, an address group,
    // "certificate <fingerprint>" or "uniqueid <its hash>"), with the
    // addresses that caused it.
    struct HeldOff {
        std::string group;
        std::vector<std::string> addresses;
        bool blocked = false;  // else held until `until`
        common::SteadyTime until{};
        bool operator==(const HeldOff&) const = default;
    };
    std::vector<HeldOff> heldOff() const;
    PairingCodeWindow& codeWindow() const { return *codeWindow_; }

    // A copy of the client's pending record.
    std::optional<Pending> get(const std::string& uniqueID) const;

    // The failure answer with `message`.
    static HTTPResponse failure(std::string_view message);
    // The success answer with `inner` after "<paired>1</paired>".
    static HTTPResponse success(std::string_view inner = {});

private:
    // The steps below fail with a status whose message is what the client
    // sees in "status_message". `permissionDenied` proves that this pairing
    // cannot succeed (a wrong PIN shown by the client's own signed secret, a
    // closed pairing window), so its record goes; any other failure leaves
    // the record as it was.
    static bool endsPairing(const common::Status& failure) {
        return failure.code() == common::StatusCode::permissionDenied;
    }
    // Answers the request itself unless it fails.
    common::Status getServerCert(const std::string& id, const Query& q, const Requester& from, Reply& reply);
    // The pending record of `id` when `from` may take its next step;
    // `unavailable` when another requester's pairing is in progress.
    common::StatusOr<std::optional<Pending>> record(const std::string& id, const Requester& from) const;
    static bool belongsTo(const Pending& record, const Requester& from);
    common::StatusOr<common::Bytes> clientChallenge(const std::string& id, const std::string& hex,
                                                    const Requester& from);
    common::StatusOr<common::Bytes> serverChallengeResponse(const std::string& id, const std::string& hex,
                                                            const Requester& from);
    common::Status clientPairingSecret(const std::string& id, const std::string& hex, const Requester& from);
    // Who asks for a PIN, by each of the keys its requests count under: its
    // address, its address group (the same for IPv4), "certificate <its
    // fingerprint>" and "uniqueid <a hash of it>".
    struct Asker {
        std::string address;
        std::string group;
        std::string certificate;
        std::string uniqueID;
        // The keys, each once.
        std::vector<std::string> keys() const;
        // Those that say who it is wherever it asks from.
        bool isIdentity(const std::string& key) const { return key == certificate || key == uniqueID; }
    };
    static Asker askerOf(const std::string& address, const common::Bytes& certDER, const std::string& uniqueID);
    struct PinRequest;
    void pinAnswered(const PinRequest& request, const std::optional<std::string>& pin);
    // Answers with the failure; with `ends`, the requester's own record goes.
    void fail(const std::string& id, const std::string& message, const Requester& from, const Reply& reply,
              bool ends);
    HTTPResponse serverCertAnswer() const;
    // A PIN request whose dialog is shown.
    struct PinRequest {
        std::string id;
        Asker asker;
        common::Bytes salt;
        std::uint64_t serial = 0;
        Reply reply;
    };
    // Shows the dialog for `request`.
    void askForPin(const PinRequest& request);
    // The pairing that holds the dialog, when it has ended without a word
    // (its record replaced or gone, or out of time): freed, and its outcome
    // returned. Under the lock.
    std::optional<PinOutcome> releaseStaleHolder(common::SteadyTime now);
    // Ends the PIN pairing `serial` of `id` with `kind`: its record goes,
    // the dialog is free. Under the lock; the outcome to tell, if any.
    std::optional<PinOutcome> endPinPairing(const std::string& id, std::uint64_t serial, PinOutcome::Kind kind);
    void tell(const std::optional<PinOutcome>& outcome);
    void watchOutcome(const std::string& id, std::uint64_t serial);

    const ServerIdentity& identity_;
    HostState& state_;
    mutable std::mutex lock_;
    std::map<std::string, Pending> pending_;
    // The PIN pairing that holds the dialog: its uniqueid and serial.
    std::optional<std::pair<std::string, std::uint64_t>> pinHolder_;
    // A requester's hold after a decline or withdrawals, and its block: the
    // addresses that caused it.
    struct Hold {
        common::SteadyTime until{};
        bool withdrawals = false;  // else a decline
        std::set<std::string> addresses;
    };
    // What a requester did within declinedWait.
    struct Tally {
        std::vector<std::pair<common::SteadyTime, std::string>> asked;  // and from where
        std::vector<common::SteadyTime> withdrawn;
        std::vector<common::SteadyTime> declined;
    };
    // Under the lock: the tally of `key` with what is older than
    // declinedWait gone.
    Tally& tally(const std::string& key, common::SteadyTime now);
    // Under the lock: whether a hold (or block) of `key` caused by
    // `addresses` refuses `asker`.
    bool refuses(const Asker& asker, const std::string& key, const std::set<std::string>& addresses) const;
    // Under the lock: why a PIN request of `asker` is refused now, if it is.
    enum class Refusal { none, blocked, declined, withdrawn, givenUp, busy };
    Refusal refusalOf(const Asker& asker, common::SteadyTime now) const;
    // Under the lock: remembers `address` in `where`, forgetting the oldest
    // past maxAddresses.
    void remember(std::map<std::string, common::SteadyTime>& where, const std::string& address);
    void hold(const std::string& key, const std::string& address, bool withdrawals, common::SteadyTime now);
    // By requester key.
    std::map<std::string, Hold> holds_;
    std::map<std::string, std::set<std::string>> blocked_;
    std::map<std::string, Tally> tallies_;
    // When requests of anyone were given up, within the last minute.
    std::vector<common::SteadyTime> giveUps_;
    // By address, when last seen or unblocked.
    std::map<std::string, common::SteadyTime> pairedAddresses_;
    std::map<std::string, common::SteadyTime> unblocked_;
    const common::Clock& clock_;
    common::Scheduler* scheduler_ = nullptr;
    std::optional<common::Scheduler::TimerId> outcomeTimer_;
    std::unique_ptr<AddressLog> refusals_;
    PinProvider pinProvider_;
    std::function<void(const PinOutcome&)> pinOutcome_;
    std::function<void()> pinWithdrawal_;
    std::shared_ptr<PairingCodeWindow> codeWindow_;
    std::uint64_t nextSerial_ = 0;
};

}  // namespace tolvane
