/*
 * Keeps one account credential in a secret store and the service address in user defaults, and
 * hands both out together for ticket requests. Text from outside passes the static checks before
 * signIn stores it. One mutex covers the store, the saved address and the cached sign-in state;
 * the methods with the Locked suffix expect the caller to hold it. Changes to the sign-in are made
 * under that mutex, which is released before the change callback runs. A refusal reported by the
 * service ends the sign-in only if it concerns the credential still stored.
 */
#include "HostCore/Roamwise/RoamwiseAccount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "Platform/UserDefaults.h"
#include "ReceiverCore/Pairing/SecretStore.h"
#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

constexpr const char* kRoamwiseAccountCategory = "roamwise";

// The pointer form of dynamic_cast gives null for other exception types instead of throwing, so
// those fall back to what().
std::string storeErrorText(const std::exception& e) {
    if (const auto* s = dynamic_cast<const vxl::SecretStoreError*>(&e)) return s->description();
    return e.what();
}

bool isLoopbackHost(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Reads at most `limit` + 1 bytes, so that a longer input shows as too long.
std::variant<std::string, std::string> readAll(int fd, std::size_t limit) {
    std::string got;
    char buffer[1024];
    // The size is tested before each read, so the result can pass the limit by up to one buffer.
    // With a limit of 4160 and full reads, the loop goes on at 4096 bytes and stops at 5120.
    // Callers compare the size with the limit to detect this.
    while (got.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                          std::string("couldn't read the credential: ") +
                                                              std::strerror(errno));
        }
        if (n == 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // Both alternatives are std::string, so only the index tells them apart: 0 is the value, 1 the
    // error text. That is why results are built with in_place_index and tested with index().
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(got));
}

}  // namespace

// The store must not be null, since it is used without a check. The defaults may be null; the
// built-in address then applies and no address is saved.
RoamwiseAccount::RoamwiseAccount(std::shared_ptr<ItemStore> store, std::shared_ptr<platform::UserDefaults> defaults,
                                 std::string uniqueID)
    : store_(std::move(store)), defaults_(std::move(defaults)), uniqueID_(std::move(uniqueID)) {}

bool RoamwiseAccount::refusesCredential(const RoamwiseError& error) {
    // The code is looked at only for a refusal, so errors of other kinds never cost the user the
    // stored credential.
    if (error.kind() != RoamwiseError::Kind::refused) return false;
    const std::string& code = error.code();
    return code == "bad_credential" || code == "credential_expired" || code == "http_401";
}

std::variant<std::string, std::string> RoamwiseAccount::checkAddress(std::string_view address) {
    using Result = std::variant<std::string, std::string>;
    auto wrong = [](std::string text) { return Result(std::in_place_index<1>, std::move(text)); };
    const std::string_view a = common::trim(address);
    // An empty or blank address is valid input and becomes the built-in one, so callers get a
    // usable address whenever the index is 0.
    if (a.empty()) return Result(std::in_place_index<0>, std::string(RoamwiseTicketClient::defaultBase));
    if (a.size() > longestAddress) return wrong("The account service's address is too long.");
    for (const char c : a)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return wrong("The account service's address can't contain spaces or special characters.");
    bool plain = false;
    std::string_view rest;
    if (a.substr(0, 8) == "https://") {
        rest = a.substr(8);
    } else if (a.substr(0, 7) == "http://") {
        plain = true;
        rest = a.substr(7);
    } else {
        return wrong("The account service's address must start with https://.");
    }
    // The authority ends at the first of "/?#", or at the end of the text: "localhost:8080/api"
    // gives "localhost:8080".
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return wrong("The account service's address has no host name.");
    if (authority.find('@') != std::string_view::npos)
        return wrong("The account service's address can't carry a user name or password.");
    if (rest.find_first_of("?#") != std::string_view::npos)
        return wrong("The account service's address can't carry a query.");
    // The host without the port: a bracketed IPv6 literal keeps its brackets.
    std::string_view host = authority;
    // Brackets are handled first because an IPv6 literal contains colons: cutting "[::1]:8080" at
    // its first colon would leave "[". Calling front() relies on the empty-authority check above.
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return wrong("The account service's address has no host name.");
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    // Catches an authority that holds only a port, such as ":8080".
    if (host.empty()) return wrong("The account service's address has no host name.");
    // The credential travels in the request: never in the clear over a network.
    if (plain && !isLoopbackHost(host))
        return wrong("The account service's address must start with https://.");
    return Result(std::in_place_index<0>, std::string(a));
}

std::variant<std::string, std::string> RoamwiseAccount::checkCredential(std::string_view credential) {
    using Result = std::variant<std::string, std::string>;
    const std::string_view c = common::trim(credential);
    if (c.empty()) return Result(std::in_place_index<1>, std::string("Enter the credential from your Korvel account."));
    if (c.size() > longestCredential)
        return Result(std::in_place_index<1>, std::string("That credential is too long to be one from Korvel."));
    for (const char ch : c)
        if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7f)
            return Result(std::in_place_index<1>,
                          std::string("That credential contains characters a Korvel credential never has."));
    return Result(std::in_place_index<0>, std::string(c));
}

std::variant<std::string, std::string> RoamwiseAccount::readCredential(const std::string& source, int stdinFd) {
    using Result = std::variant<std::string, std::string>;
    // Some room for white space around the credential.
    const std::size_t limit = longestCredential + 64;
    Result got;
    if (source == "-") {
        got = readAll(stdinFd, limit);
    } else {
        // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_NONBLOCK
        // keeps the open from waiting for a writer when the path names a FIFO, which the type
        // check then rejects.
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            return Result(std::in_place_index<1>,
                          "couldn't open the credential file " + source + ": " + std::strerror(errno));
        struct stat st{};
        // Checks the open descriptor rather than the path, so the file examined is the one read
        // even if the path is replaced meanwhile.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return Result(std::in_place_index<1>, "the credential file " + source + " is not a regular file");
        }
        // The mask 077 covers all group and other permission bits: 0600 leaves 0, while 0640
        // leaves 040 and is refused.
        if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
            ::close(fd);
            return Result(std::in_place_index<1>, "the credential file " + source +
                                                      " must belong to this user and be private (chmod 600)");
        }
        got = readAll(fd, limit);
        ::close(fd);
    }
    if (got.index() == 1) return got;
    // Measured before trimming, so white space beyond the spare room also counts as too long.
    if (std::get<0>(got).size() > limit)
        return Result(std::in_place_index<1>, std::string("That credential is too long to be one from Korvel."));
    return checkCredential(std::get<0>(got));
}

std::string RoamwiseAccount::addressLocked() const {
    // The saved setting is checked again on each use, since it may not have come from signIn; one
    // that fails the check gives way to the built-in address.
    if (defaults_)
        if (auto saved = defaults_->string(serviceKey))
            if (auto checked = checkAddress(*saved); checked.index() == 0) return std::get<0>(checked);
    return std::string(RoamwiseTicketClient::defaultBase);
}

std::optional<std::string> RoamwiseAccount::signIn(std::string_view address, std::string_view credential) {
    const auto a = checkAddress(address);
    if (a.index() == 1) return std::get<1>(a);
    const auto c = checkCredential(credential);
    if (c.index() == 1) return std::get<1>(c);
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::string& value = std::get<0>(c);
        try {
            // The credential is written first: if the store throws, the saved address and the
            // cached state stay as they were.
            store_->write(common::Bytes(value.begin(), value.end()), std::string(service), std::string(account));
        } catch (const std::exception& e) {
            Log::error(kRoamwiseAccountCategory, "couldn't keep the account credential: " + storeErrorText(e));
            return "Korvel couldn't keep your sign-in: " + storeErrorText(e);
        }
        if (defaults_) {
            // The built-in address is represented by having no setting, so a later change of the
            // built-in value reaches these users too.
            if (std::get<0>(a) == RoamwiseTicketClient::defaultBase)
                defaults_->remove(serviceKey);
            else
                defaults_->set(serviceKey, std::get<0>(a));
        }
        refused_.reset();
        signedIn_ = true;
    }
    Log::info(kRoamwiseAccountCategory, "signed in to the account service at " + std::get<0>(a));
    // Runs after the guard's scope has ended. The mutex is not recursive, so a callback that calls
    // status() or credential() would deadlock if it were still held.
    changed();
    return std::nullopt;
}

std::optional<std::string> RoamwiseAccount::signOut() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        try {
            store_->write(std::nullopt, std::string(service), std::string(account));
        } catch (const std::exception& e) {
            Log::error(kRoamwiseAccountCategory, "couldn't remove the account credential: " + storeErrorText(e));
            return "Korvel couldn't sign out: " + storeErrorText(e);
        }
        refused_.reset();
        signedIn_ = false;
    }
    Log::info(kRoamwiseAccountCategory, "signed out of the account service");
    changed();
    return std::nullopt;
}

std::optional<RoamwiseCredential> RoamwiseAccount::credential() const {
    std::lock_guard<std::mutex> guard(lock_);
    return credentialLocked();
}

std::optional<RoamwiseCredential> RoamwiseAccount::credentialLocked() const {
    std::optional<common::Bytes> stored;
    try {
        stored = store_->read(std::string(service), std::string(account));
    } catch (const std::exception&) {
        // A store that can't be read counts as having no credential.
        return std::nullopt;
    }
    if (!stored || stored->empty()) return std::nullopt;
    return RoamwiseCredential{std::string(member), common::toString(*stored), uniqueID_, addressLocked()};
}

RoamwiseAccount::Status RoamwiseAccount::status() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Tests whether the optional has been filled, not the bool inside it: a cached false is an
    // answer and does not cause another store read.
    if (!signedIn_) signedIn_ = credentialLocked().has_value();
    return Status{*signedIn_, addressLocked(), refused_};
}

void RoamwiseAccount::refused(const RoamwiseCredential& which, const std::string& message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto current = credentialLocked();
        // A late answer may concern an older credential. If a request went out with A and the user
        // has since signed in with B, refusing A must leave B alone. Holding the lock from this
        // comparison through the removal keeps a signIn from slipping in between.
        if (!current || current->value != which.value) return;
        try {
            store_->write(std::nullopt, std::string(service), std::string(account));
        } catch (const std::exception& e) {
            Log::error(kRoamwiseAccountCategory, "couldn't remove the refused credential: " + storeErrorText(e));
        }
        // The message stays in the status until the next successful signIn or signOut clears it.
        refused_ = message;
        signedIn_ = false;
    }
    Log::warn(kRoamwiseAccountCategory, "the account service refused the credential; signed out");
    changed();
}

void RoamwiseAccount::changed() {
    if (onChange_) onChange_();
}

}  // namespace tolvane
