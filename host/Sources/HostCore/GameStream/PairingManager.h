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
// One PIN dialog at a time for the whole host: further PIN requests wait
// their turn in order of arrival, one per address and a few in all, so that
// no address can hold the dialog for everyone. After a declined dialog the
// client's address may not ask for a PIN for 300 s (code pairing still
// works). A client that gives up while its PIN is awaited ("/unpair" from
// the pairing's own address) closes the dialog and is not held off: it was
// not declined at the host. Every answer is XML with HTTP status 200.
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
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/GameStream/HTTPRequest.h"
#include "HostCore/GameStream/XMLEscape.h"
#include "common/Bytes.h"
#include "common/Clock.h"

namespace tolvane {

class HostState;
class PairingCodeWindow;
class ServerIdentity;

// A pairing failure; its text is what the client sees in "status_message".
class PairError : public std::exception {
public:
    // `ends`: the failure proves this pairing cannot succeed (a wrong PIN
    // shown by the client's own signed secret, a closed pairing window), so
    // its record goes. Any other failure leaves the record as it was.
    explicit PairError(std::string description, bool ends = false)
        : description_(std::move(description)), ends_(ends) {}
    const std::string& description() const { return description_; }
    bool ends() const { return ends_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
    bool ends_ = false;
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
    // PIN requests waiting for the dialog, besides the one it shows.
    static constexpr std::size_t maxWaitingForPin = 4;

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
        // While `step` is 0: its PIN request is shown or waits its turn.
        bool askingForPin = false;
        // Tells records apart that replaced each other under one uniqueid.
        std::uint64_t serial = 0;
        // The address that started it ("unknown" when none was known).
        std::string address;
        // When it last moved.
        common::SteadyTime lastStep{};
        // The client gave up while its PIN was awaited.
        bool withdrawn = false;
    };

    PairingManager(const ServerIdentity& identity, HostState& state, std::shared_ptr<PairingCodeWindow> codeWindow,
                   const common::Clock& clock = common::systemClock());
    PairingManager(const PairingManager&) = delete;
    PairingManager& operator=(const PairingManager&) = delete;

    // Answers one "/pair" request. `reply` is called exactly once: at once,
    // or for a PIN request when the PIN dialog ends.
    // `peerCertDER`: the certificate the request came with over TLS.
    void handle(const Query& query, const std::optional<std::string>& remoteIP, Reply reply,
                const std::optional<common::Bytes>& peerCertDER = std::nullopt);

    void setPinProvider(PinProvider provider);
    // Called (on the withdrawing request's thread) when a client gives up
    // while its PIN dialog is open; it closes the dialog.
    void setPinWithdrawal(std::function<void()> withdrawal);
    // The client `uniqueID` at `remoteIP` gives up its pairing. Only a
    // pairing that waits for its PIN and belongs to that address is touched;
    // true when one was withdrawn.
    bool withdraw(const std::string& uniqueID, const std::optional<std::string>& remoteIP);
    PairingCodeWindow& codeWindow() const { return *codeWindow_; }

    // A copy of the client's pending record.
    std::optional<Pending> get(const std::string& uniqueID) const;

    // The failure answer with `message`.
    static HTTPResponse failure(std::string_view message);
    // The success answer with `inner` after "<paired>1</paired>".
    static HTTPResponse success(std::string_view inner = {});

private:
    void getServerCert(const std::string& id, const Query& q, const Requester& from, Reply& reply);
    // The pending record of `id` when `from` may take its next step; throws
    // a PairError when another requester's pairing is in progress.
    std::optional<Pending> record(const std::string& id, const Requester& from) const;
    static bool belongsTo(const Pending& record, const Requester& from);
    common::Bytes clientChallenge(const std::string& id, const std::string& hex, const Requester& from);
    common::Bytes serverChallengeResponse(const std::string& id, const std::string& hex, const Requester& from);
    void clientPairingSecret(const std::string& id, const std::string& hex, const Requester& from);
    void pinAnswered(const std::string& id, const std::string& address, const common::Bytes& salt,
                     std::uint64_t serial, const std::optional<std::string>& pin, const Reply& reply);
    // Answers with the failure; with `ends`, the requester's own record goes.
    void fail(const std::string& id, const std::string& message, const Requester& from, const Reply& reply,
              bool ends);
    HTTPResponse serverCertAnswer() const;
    // A PIN request that waits for the dialog.
    struct PinRequest {
        std::string id;
        std::string address;
        common::Bytes salt;
        std::uint64_t serial = 0;
        Reply reply;
    };
    // Shows the dialog for `request`.
    void askForPin(const PinRequest& request);
    // After a dialog: the next waiting request gets it.
    void nextPinRequest();

    const ServerIdentity& identity_;
    HostState& state_;
    mutable std::mutex lock_;
    std::map<std::string, Pending> pending_;
    bool pinDialogOpen_ = false;
    std::deque<PinRequest> pinQueue_;
    std::map<std::string, common::SteadyTime> declinedUntil_;
    const common::Clock& clock_;
    PinProvider pinProvider_;
    std::function<void()> pinWithdrawal_;
    std::shared_ptr<PairingCodeWindow> codeWindow_;
    std::uint64_t nextSerial_ = 0;
};

}  // namespace tolvane
