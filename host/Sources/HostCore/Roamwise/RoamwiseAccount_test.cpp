/*
 * Follows a sign-in through its whole life: checking the typed address and credential, keeping
 * them, dropping them on sign-out or refusal, and reading a credential from a file or descriptor.
 * The address lives in the settings and the credential in an item store, so the tests look at both
 * after a step. Tests about persistence use a file-backed store in a temporary folder, while tests
 * about refused input use a memory store that counts writes and can be told to fail. A counter on
 * the change callback shows when observers are told.
 */
#include "HostCore/Roamwise/RoamwiseAccount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "HostCore/Roamwise/testing/MemoryItemStore.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Every make() builds a new file store over the same folder and shares the one settings object, so
// calling it twice stands for two runs of the host on one machine.
struct AccountFixture {
    common::testing::TempDir dir;
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    std::unique_ptr<RoamwiseAccount> make() {
        return std::make_unique<RoamwiseAccount>(std::make_shared<FileItemStore>(dir / "Secrets"), defaults,
                                                 "UNIQUE-1");
    }
    fs::path secrets() const { return dir / "Secrets" / "secrets.json"; }
};

TEST(RoamwiseAccount, SignInKeepsTheCredentialPrivatelyAcrossRestartsAndSignOutRemovesIt) {
    AccountFixture f;
    // The capture begins before the account exists, so that the search at the end also covers
    // lines logged while it is built.
    Log::Capture log;
    auto account = f.make();
    int changes = 0;
    account->setOnChange([&] { ++changes; });
    // Before any sign-in the status already names the built-in address, so callers have a service
    // to show.
    EXPECT_EQ(account->status(), (RoamwiseAccount::Status{false, "https://accounts.brisalt.com", std::nullopt}));
    EXPECT_FALSE(account->credential());

    // Both values carry blanks or a newline on purpose; the checks below expect them stored
    // without. An empty optional means success, and text would be the error to show.
    EXPECT_EQ(account->signIn(" https://accounts.example.net/base ", "  tok-EN_1.2\n"), std::nullopt);
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(fs::exists(f.secrets()));
    // The mask keeps only the nine permission bits, so the comparison is with exactly 0600 for the
    // file and 0700 for the folder.
    EXPECT_EQ(fs::status(f.secrets()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(f.dir / "Secrets").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(f.defaults->string(RoamwiseAccount::serviceKey), "https://accounts.example.net/base");

    // A restart: a new object over the same folder and settings.
    account.reset();
    auto again = f.make();
    // The first object is gone, so this value can only come from the secrets file and the
    // settings.
    const auto credential = again->credential();
    ASSERT_TRUE(credential);
    EXPECT_EQ(*credential, (RoamwiseCredential{"account_token", "tok-EN_1.2", "UNIQUE-1",
                                               "https://accounts.example.net/base"}));
    EXPECT_TRUE(again->status().signedIn);
    EXPECT_EQ(again->status().service, "https://accounts.example.net/base");

    // The built-in address clears the setting.
    EXPECT_EQ(again->signIn("", "second"), std::nullopt);
    // With no setting stored, the service falls back to the built-in address, as the next check
    // shows.
    EXPECT_FALSE(f.defaults->string(RoamwiseAccount::serviceKey));
    EXPECT_EQ(again->credential()->service, "https://accounts.brisalt.com");

    EXPECT_EQ(again->signOut(), std::nullopt);
    EXPECT_FALSE(again->credential());
    EXPECT_FALSE(again->status().signedIn);
    // Yet another account over the same folder shows that the sign-out reached the disk and not
    // just the object in memory.
    EXPECT_FALSE(f.make()->credential());
    // A missing file counts as empty text, so the store may delete the file or merely drop the
    // entry.
    const std::string left = common::toString(common::readFile(f.secrets()).value_or(common::Bytes()));
    // The search is for the base64 form. The word has six bytes, a multiple of three, so it
    // encodes without padding as c2Vjb25k and would be found inside longer text too.
    EXPECT_EQ(left.find(common::base64(common::view("second"))), std::string::npos) << left;

    // The credential never reaches the log.
    for (const auto& line : log.lines()) {
        // Searching for the first part of the credential also catches a line that holds a
        // shortened copy of it.
        EXPECT_EQ(line.find("tok-EN"), std::string::npos) << line;
        EXPECT_EQ(line.find("second"), std::string::npos) << line;
    }
}

// Each refused pair must give its exact message and leave no trace: no store write, no change call
// and no address setting.
TEST(RoamwiseAccount, BadAddressesAndCredentialsAreRefusedAndNothingIsStored) {
    struct Case {
        const char* address;
        std::string credential;
        const char* error;
    };
    // Some rows sit close to a valid value. The host 127.0.0.1.evil.net only begins like the
    // loopback address, so the plain http exception must compare the whole host. The address with
    // :443 has a port and a path but no host. The bytes c3 a9 are one accented letter in UTF-8,
    // outside ASCII. The 4097 letters are one more than the limit.
    const std::vector<Case> cases = {
        {"http://accounts.example.net", "tok", "The account service's address must start with https://."},
        {"ftp://accounts.example.net", "tok", "The account service's address must start with https://."},
        {"accounts.example.net", "tok", "The account service's address must start with https://."},
        {"https://", "tok", "The account service's address has no host name."},
        {"https://:443/x", "tok", "The account service's address has no host name."},
        {"https://me:pw@accounts.example.net", "tok", "The account service's address can't carry a user name or password."},
        {"https://accounts.example.net/?a=1", "tok", "The account service's address can't carry a query."},
        {"https://accounts.exa mple.net", "tok", "The account service's address can't contain spaces or special characters."},
        {"http://127.0.0.1.evil.net:80", "tok", "The account service's address must start with https://."},
        {"https://accounts.example.net", "", "Enter the credential from your Korvel account."},
        {"https://accounts.example.net", " \n\t", "Enter the credential from your Korvel account."},
        {"https://accounts.example.net", "two words", "That credential contains characters a Korvel credential never has."},
        {"https://accounts.example.net", "tok\x01", "That credential contains characters a Korvel credential never has."},
        {"https://accounts.example.net", "t\xc3\xa9", "That credential contains characters a Korvel credential never has."},
        {"https://accounts.example.net", std::string(4097, 'a'), "That credential is too long to be one from Korvel."},
    };
    for (const auto& c : cases) {
        // A new fixture and store for every row keep the counters at zero and stop one row from
        // hiding a leak in another.
        AccountFixture f;
        auto store = std::make_shared<testing::MemoryItemStore>();
        RoamwiseAccount account(store, f.defaults, "U");
        int changes = 0;
        account.setOnChange([&] { ++changes; });
        EXPECT_EQ(account.signIn(c.address, c.credential), std::optional<std::string>(c.error)) << c.address;
        EXPECT_EQ(store->writes, 0) << c.address;
        EXPECT_EQ(changes, 0);
        EXPECT_FALSE(f.defaults->string(RoamwiseAccount::serviceKey));
    }
    // Plain http reaches this machine only; the longest credential is taken.
    for (const char* local : {"http://127.0.0.1:8080", "http://localhost/x", "http://[::1]:9/"}) {
        // Index 0 is the accepted alternative. The three addresses cover IPv4 loopback with a
        // port, localhost with a path, and bracketed IPv6 loopback.
        auto checked = RoamwiseAccount::checkAddress(local);
        EXPECT_EQ(checked.index(), 0u) << local;
    }
    // This is the accepted side of the length limit; 4097 is refused in the table above.
    EXPECT_EQ(RoamwiseAccount::checkCredential(std::string(4096, 'a')).index(), 0u);

    // A store that refuses the write: the failure is the answer, and the
    // address setting stays as it was.
    AccountFixture f;
    auto store = std::make_shared<testing::MemoryItemStore>();
    store->refuseWrites = true;
    RoamwiseAccount account(store, f.defaults, "U");
    const auto failed = account.signIn("https://accounts.example.net", "tok");
    ASSERT_TRUE(failed);
    // A result of 0 from rfind with start 0 means the text begins with this prefix. The rest is
    // the store's own reason and is left unchecked.
    EXPECT_EQ(failed->rfind("Korvel couldn't keep your sign-in: ", 0), 0u) << *failed;
    // Had the address been saved before the failed write, the settings would name a service for
    // which no credential is kept.
    EXPECT_FALSE(f.defaults->string(RoamwiseAccount::serviceKey));
    EXPECT_FALSE(account.status().signedIn);
}

TEST(RoamwiseAccount, ARefusedCredentialIsRemovedOnlyWhileItIsTheStoredOne) {
    AccountFixture f;
    auto account = f.make();
    int changes = 0;
    account->setOnChange([&] { ++changes; });
    ASSERT_EQ(account->signIn("", "old"), std::nullopt);
    // This copy plays the part of a request sent with the first credential whose answer comes back
    // after the second sign-in.
    const RoamwiseCredential old = *account->credential();
    ASSERT_EQ(account->signIn("", "new"), std::nullopt);
    // The two sign-ins have already raised the counter, so it is cleared to count only what
    // refused() causes.
    changes = 0;

    // An answer about a credential that was replaced meanwhile changes nothing.
    account->refused(old, "Your sign-in has expired.");
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(account->status().signedIn);

    // Now the credential passed in equals the stored one, so it is removed, one change is
    // announced and the reason appears in the status.
    account->refused(*account->credential(), "Your sign-in has expired.");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(account->credential());
    EXPECT_EQ(account->status(), (RoamwiseAccount::Status{false, "https://accounts.brisalt.com",
                                                          std::string("Your sign-in has expired.")}));
    // Signing in again clears the refusal.
    ASSERT_EQ(account->signIn("", "third"), std::nullopt);
    EXPECT_EQ(account->status().refused, std::nullopt);

    // The error code decides. Three codes condemn the credential itself, while a bad reply, a
    // taken device or an unreachable service says nothing about it, so a network failure must not
    // sign the user out.
    EXPECT_TRUE(RoamwiseAccount::refusesCredential(RoamwiseError::refused("bad_credential", "m")));
    EXPECT_TRUE(RoamwiseAccount::refusesCredential(RoamwiseError::refused("credential_expired", "m")));
    EXPECT_TRUE(RoamwiseAccount::refusesCredential(RoamwiseError::refused("http_401", "m")));
    EXPECT_FALSE(RoamwiseAccount::refusesCredential(RoamwiseError::refused("bad_reply", "m")));
    EXPECT_FALSE(RoamwiseAccount::refusesCredential(RoamwiseError::refused("device_taken", "m")));
    EXPECT_FALSE(RoamwiseAccount::refusesCredential(RoamwiseError::unreachable()));
}

TEST(RoamwiseAccount, ReadsTheCredentialFromStandardInputOrAPrivateFileOnly) {
    common::testing::TempDir dir;
    // The mode is set with chmod after writing, because the umask could otherwise alter the
    // permissions that the test is about.
    auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        const fs::path p = dir / name;
        EXPECT_TRUE(common::writeFile(p, common::view(text)));
        ::chmod(p.c_str(), mode);
        return p.string();
    };
    // Both alternatives are strings, so only the index tells them apart. The prefix folds the
    // result into one string, and a credential can't pass for an error.
    auto credential = [](const std::variant<std::string, std::string>& r) {
        return r.index() == 0 ? std::get<0>(r) : "error: " + std::get<1>(r);
    };
    EXPECT_EQ(credential(RoamwiseAccount::readCredential(write("good", "tok-1\n", 0600))), "tok-1");
    // Read permission for the owner is enough, and the text needs no newline at its end.
    EXPECT_EQ(credential(RoamwiseAccount::readCredential(write("readonly", "tok-2", 0400))), "tok-2");
    const std::string open = write("open", "tok-3\n", 0644);
    EXPECT_EQ(credential(RoamwiseAccount::readCredential(open)),
              "error: the credential file " + open + " must belong to this user and be private (chmod 600)");
    // Access for the group alone, without others, is already too much.
    const std::string group = write("group", "tok-3\n", 0640);
    EXPECT_NE(credential(RoamwiseAccount::readCredential(group)).find("chmod 600"), std::string::npos);
    EXPECT_EQ(credential(RoamwiseAccount::readCredential(write("empty", "\n", 0600))),
              "error: Enter the credential from your Korvel account.");
    EXPECT_EQ(credential(RoamwiseAccount::readCredential(write("huge", std::string(100000, 'a'), 0600))),
              "error: That credential is too long to be one from Korvel.");
    // The link leads to the file that was accepted above, so the refusal is due to the link
    // itself.
    const fs::path link = dir / "link";
    fs::create_symlink(dir / "good", link);
    EXPECT_EQ(credential(RoamwiseAccount::readCredential(link.string())).rfind("error: couldn't open", 0), 0u);
    EXPECT_EQ(credential(RoamwiseAccount::readCredential(dir.path().string())).rfind("error: ", 0), 0u);
    EXPECT_EQ(credential(RoamwiseAccount::readCredential((dir / "missing").string())).rfind("error: couldn't open", 0),
              0u);

    // Standard input, up to its end.
    int fds[2];
    // The 18 bytes fit in the pipe's buffer, so one thread can write and then read. The write end
    // must be closed before the read, or a reader waiting for the end of input would hang.
    ASSERT_EQ(::pipe(fds), 0);
    const std::string sent = "  tok-from-stdin\r\n";
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    EXPECT_EQ(credential(RoamwiseAccount::readCredential("-", fds[0])), "tok-from-stdin");
    ::close(fds[0]);
}

}  // namespace
}  // namespace tolvane
