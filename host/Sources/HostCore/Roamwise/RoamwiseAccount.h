#pragma once
// The host's sign-in to the account service: the service's address (a user
// setting, the built-in address when none is set) and the credential the
// service issued, kept in the secret store (a 0600 file in a 0700 folder).
// The credential is never logged and never taken from a command line.
//
// Thread-safe. The change callback runs after every sign-in, sign-out and
// refusal, outside the object's lock, on the caller's thread; the
// remote-access controller points it at its credentialChanged().

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "HostCore/Roamwise/RoamwiseTicketClient.h"

namespace tolvane {

namespace platform {
class UserDefaults;
}
class ItemStore;

class RoamwiseAccount {
public:
    // The secret item that holds the credential, and the member that carries
    // it in a ticket request.
    static constexpr std::string_view service = "com.brisalt.korvel.account";
    static constexpr std::string_view account = "token";
    static constexpr std::string_view member = "account_token";
    // The user setting with the account service's address.
    static constexpr std::string_view serviceKey = "roamwiseAccountService";
    static constexpr std::size_t longestCredential = 4096;
    static constexpr std::size_t longestAddress = 2048;

    struct Status {
        bool signedIn = false;
        // The account service's address in use (the setting or the built-in one).
        std::string service;
        // Set when the service refused the credential: its message; the
        // credential is then gone and the person is asked to sign in again.
        std::optional<std::string> refused;
        bool operator==(const Status&) const = default;
    };

    RoamwiseAccount(std::shared_ptr<ItemStore> store, std::shared_ptr<platform::UserDefaults> defaults,
                    std::string uniqueID);

    // Checks both, then stores the address as the setting and the credential
    // in the secret store. Gives the text to show when something is wrong;
    // nothing is stored then. An empty address means the built-in one.
    std::optional<std::string> signIn(std::string_view address, std::string_view credential);
    // Removes the credential. Gives the text to show when the store fails.
    std::optional<std::string> signOut();
    // The credential for a ticket request, or none while signed out.
    std::optional<RoamwiseCredential> credential() const;
    // Cheap: the store is read once, later changes are this object's own.
    Status status() const;
    // The service refused `which` (a wrong or expired credential): when it is
    // still the stored one it is removed and `message` is kept for the person.
    void refused(const RoamwiseCredential& which, const std::string& message);

    // Set once, before the account is used from other threads.
    void setOnChange(std::function<void()> changed) { onChange_ = std::move(changed); }

    // A ticket answer that says the credential itself is wrong or expired.
    static bool refusesCredential(const RoamwiseError& error);
    // The address as it is used, or the text of what is wrong with it: an
    // https URL without user information; plain http only to this machine.
    static std::variant<std::string, std::string> checkAddress(std::string_view address);
    // The credential without surrounding white space, or the text of what is
    // wrong with it: 1 to 4096 printable ASCII characters, no spaces inside.
    static std::variant<std::string, std::string> checkCredential(std::string_view credential);
    // Reads a credential from standard input ("-", up to end of file) or from
    // a regular file that only its owner may read or write (mode 0600 or
    // 0400). Gives the credential checked as above, or the text of what is
    // wrong. `stdinFd` stands for standard input (tests pass a pipe).
    static std::variant<std::string, std::string> readCredential(const std::string& source, int stdinFd = 0);

private:
    std::string addressLocked() const;
    std::optional<RoamwiseCredential> credentialLocked() const;
    void changed();

    const std::shared_ptr<ItemStore> store_;
    const std::shared_ptr<platform::UserDefaults> defaults_;
    const std::string uniqueID_;
    mutable std::mutex lock_;
    std::function<void()> onChange_;
    std::optional<std::string> refused_;
    // Whether a credential is stored, read once and then kept up to date.
    mutable std::optional<bool> signedIn_;
};

}  // namespace tolvane
