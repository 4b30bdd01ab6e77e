/*
 * Runs the identity code on real folders with the real openssl tool: a fresh start, a restart,
 * missing files, a mismatched PKCS#12 file, read-only loading, another passphrase and a tool that
 * fails. Generating RSA keys is slow, so two identities are made once and kept, and most tests
 * copy one into a temporary folder and then change the copy. One shared helper decides whether an
 * identity works by signing and verifying; file contents, modes and inode numbers show what was
 * written.
 */
#include "HostCore/Core/ServerIdentity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "HostCore/Core/CertError.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::Bytes;
using common::testing::TempDir;

// SecondStartReusesEveryFileUnchanged indexes this list with a fixed bound of 3, so a further name
// needs that bound raised too.
const char* const kFiles[] = {"cert.pem", "key.pem", "identity.p12"};
// Level and category are part of the text, so a change to either is noticed as well.
constexpr const char* kGenerating = "info [certs] generating a new RSA-2048 host certificate";

// One identity made once and copied into each test's folder, so that most
// tests need no key generation of their own.
const fs::path& madeOnce(TempDir& dir) {
    // The object is dropped on return; what stays are the three files it wrote. If it throws, the
    // caller's static path stays uninitialised and the next call tries again.
    ServerIdentity made(dir.path(), true);
    return dir.path();
}

const fs::path& sharedIdentity() {
    // The path refers into the folder object, so both are static; a local folder would leave the
    // reference dangling after the first call.
    static TempDir dir;
    static const fs::path& path = madeOnce(dir);
    return path;
}

// A second, unrelated identity.
const fs::path& otherIdentity() {
    static TempDir dir;
    static const fs::path& path = madeOnce(dir);
    return path;
}

void copyIdentity(const fs::path& from, const fs::path& to) {
    for (const char* name : kFiles) fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
}

Bytes serverIdentityContents(const fs::path& p) {
    // An unreadable file gives empty bytes, which differ from each real file's content and so fail
    // a comparison with it.
    return common::readFile(p).value_or(Bytes{});
}

unsigned serverIdentityModeOf(const fs::path& p) {
    struct stat st {};
    // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID
    // and sticky. 0 stands for a file that cannot be examined.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

ino_t inodeOf(const fs::path& p) {
    // A rename puts a different inode under the name, so an unchanged number shows that a file was
    // not replaced, even by one with equal bytes.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

common::ProcessResult openssl(std::vector<std::string> args) {
    common::ProcessOptions o;
    o.argv = {"/usr/bin/openssl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Error output joins the standard output, so failure messages can show what the tool
    // complained about.
    o.stderrMode = common::ProcessOptions::Output::toStdout;
    return common::runProcess(o);
}

// Names starting with a dot are listed too, so a leftover ".identity-" work folder makes the
// comparisons fail.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The certificate in the PKCS#12 identity, as DER.
Bytes identityCertDER(const ServerIdentity& id) {
    unsigned char* buf = nullptr;
    const int n = i2d_X509(id.identity().certificate.get(), &buf);
    // A failed encoding returns a negative number and leaves buf null; max makes that an empty
    // range, and OPENSSL_free accepts null.
    Bytes out(buf, buf + std::max(n, 0));
    OPENSSL_free(buf);
    return out;
}

void expectWorkingIdentity(const ServerIdentity& id) {
    // The PEM text, the DER bytes and the PKCS#12 file must all hold one certificate. Verifying
    // with that certificate shows that the private key belongs to it, and 256 bytes are the 2048
    // bits of the key. The message with one letter changed shows that verification can also say
    // no.
    EXPECT_EQ(X509::derFromPEM(id.certPEM()), id.certDER());
    EXPECT_EQ(identityCertDER(id), id.certDER());
    const Bytes signature = id.sign(common::view("server secret")).value();
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(X509::verify(id.certDER(), common::view("server secret"), signature));
    EXPECT_FALSE(X509::verify(id.certDER(), common::view("server secreT"), signature));
}

// Reads the process's file-creation mask without changing it.
std::string currentUmask() {
    // The umask call can read the mask only by setting it, which would be the very change the test
    // looks for, so the value comes from /proc.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (line.rfind("Umask:", 0) == 0) return line;
    }
    return {};
}

TEST(ServerIdentity, GeneratesAnIdentityInAFreshFolder) {
    TempDir dir;
    ASSERT_EQ(serverIdentityModeOf(dir.path()), 0700u);

    // Watch the file-creation mask while the identity is built: other
    // threads must never see it changed.
    std::atomic<bool> done{false};
    // Only the watcher touches this set until it is joined, so it needs no lock; the done flag is
    // used by both threads and is atomic.
    std::set<std::string> masks;
    const std::string before = currentUmask();
    // Without a mask line each sample would be empty too, and the comparison below would prove
    // nothing.
    ASSERT_FALSE(before.empty());
    std::thread watcher([&] {
        while (!done) masks.insert(currentUmask());
    });
    Log::Capture log;
    std::unique_ptr<ServerIdentity> id;
    try {
        id = std::make_unique<ServerIdentity>(dir.path(), true);
    } catch (...) {
        // Destroying a thread that was not joined ends the program, so the watcher is stopped
        // before the exception goes on.
        done = true;
        watcher.join();
        throw;
    }
    done = true;
    watcher.join();
    // The set keeps each distinct sample once, so it must hold exactly the mask from before: no
    // other value was seen, and at least one sample was taken.
    EXPECT_EQ(masks, std::set<std::string>{before});

    EXPECT_EQ(log.count("generating a new RSA-2048 host certificate"), 1u);
    EXPECT_TRUE(log.contains(kGenerating));
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"cert.pem", "identity.p12", "key.pem"}));
    for (const char* name : kFiles) EXPECT_EQ(serverIdentityModeOf(dir / name), 0600u) << name;
    EXPECT_EQ(serverIdentityModeOf(dir.path()), 0700u);

    const auto subject = openssl({"x509", "-noout", "-subject", "-in", (dir / "cert.pem").string()});
    EXPECT_EQ(subject.exitStatus, 0);
    EXPECT_NE(subject.out.find("CN = Korvel Host"), std::string::npos) << subject.out;
    // The passphrase is written out instead of taken from the constant, so changing the default
    // fails here. Files already on disk open only with the value they were written with.
    const auto p12 = openssl({"pkcs12", "-in", (dir / "identity.p12").string(), "-passin", "pass:dovetrick", "-noout"});
    EXPECT_EQ(p12.exitStatus, 0) << p12.out;

    // RSA-2048, SHA-256, self-signed, 7300 days.
    const unsigned char* p = id->certDER().data();
    ::X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id->certDER().size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);
    int days = 0, seconds = 0;
    // The earlier time goes first, which makes the result positive; what is left beyond whole days
    // goes into seconds.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 7300);
    X509_free(cert);

    EXPECT_EQ(id->certSignature(), X509::signature(id->certDER()));
    EXPECT_EQ(id->certSignature().size(), 256u);
    expectWorkingIdentity(*id);

    // Pairing signs from several listener threads at once.
    std::vector<std::thread> signers;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop changes it while threads are starting.
        // Each thread signs its own text, so a signature mixed up between threads would not
        // verify.
        signers.emplace_back([&, i] {
            const std::string message = "message " + std::to_string(i);
            const auto signature = id->sign(common::view(message));
            if (signature.ok() && X509::verify(id->certDER(), common::view(message), *signature)) ++good;
        });
    }
    for (auto& t : signers) t.join();
    EXPECT_EQ(good, 4);
}

TEST(ServerIdentity, SecondStartReusesEveryFileUnchanged) {
    TempDir dir;
    copyIdentity(sharedIdentity(), dir.path());
    // This start comes before the snapshot, so anything it adjusts in the copied files is not
    // blamed on the second one.
    const ServerIdentity first(dir.path(), true);
    std::vector<Bytes> bytes;
    std::vector<ino_t> inodes;
    for (const char* name : kFiles) {
        bytes.push_back(serverIdentityContents(dir / name));
        inodes.push_back(inodeOf(dir / name));
    }

    Log::Capture log;
    const ServerIdentity second(dir.path(), true);
    // No line at all from this category means that nothing was generated or rebuilt.
    EXPECT_EQ(log.count("certs"), 0u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(serverIdentityContents(dir / kFiles[i]), bytes[i]) << kFiles[i];
        EXPECT_EQ(inodeOf(dir / kFiles[i]), inodes[i]) << kFiles[i];
    }
    EXPECT_EQ(second.certDER(), first.certDER());
    EXPECT_EQ(second.certPEM(), first.certPEM());
    expectWorkingIdentity(second);
}

TEST(ServerIdentity, RebuildsWhatIsMissing) {
    struct Case {
        const char* missing;
        bool newKey;  // a new key and certificate are made
    };
    // Only identity.p12 can be made again from the other two. Losing either PEM file replaces
    // both, so a missing cert.pem also changes a key.pem that was still there.
    const Case cases[] = {{"identity.p12", false}, {"key.pem", true}, {"cert.pem", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        TempDir dir;
        copyIdentity(sharedIdentity(), dir.path());
        fs::remove(dir / c.missing);
        Log::Capture log;
        const ServerIdentity id(dir.path(), true);
        EXPECT_EQ(log.contains(kGenerating), c.newKey);
        // Each comparison gives a bool that must be the opposite of newKey: without identity.p12
        // both PEM files still equal the shared ones, in the other two cases both differ.
        EXPECT_EQ(serverIdentityContents(dir / "cert.pem") == serverIdentityContents(sharedIdentity() / "cert.pem"), !c.newKey);
        EXPECT_EQ(serverIdentityContents(dir / "key.pem") == serverIdentityContents(sharedIdentity() / "key.pem"), !c.newKey);
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"cert.pem", "identity.p12", "key.pem"}));
        for (const char* name : kFiles) EXPECT_EQ(serverIdentityModeOf(dir / name), 0600u) << name;
        expectWorkingIdentity(id);
    }
}

TEST(ServerIdentity, AnIdentityThatDoesNotMatchTheCertificateIsRebuiltOrRefused) {
    TempDir dir;
    copyIdentity(sharedIdentity(), dir.path());
    // The foreign file is valid and opens with the same passphrase, so only the comparison with
    // cert.pem can notice it.
    fs::copy_file(otherIdentity() / "identity.p12", dir / "identity.p12", fs::copy_options::overwrite_existing);
    const Bytes stale = serverIdentityContents(dir / "identity.p12");

    // The login-window host may not write: it refuses.
    try {
        ServerIdentity id(dir.path(), false);
        ADD_FAILURE() << "loaded a mismatched identity";
    } catch (const CertError& e) {
        EXPECT_EQ(e.code(), CertError::Code::identity);
        // Status 0 marks an identity that opened but did not fit; a file that does not open gives
        // another status, as ThePassphraseIsASetting checks.
        EXPECT_EQ(e.description(), "could not load identity (0)");
    }
    EXPECT_EQ(serverIdentityContents(dir / "identity.p12"), stale);

    // The user's engine rebuilds it from the PEM files.
    Log::Capture log;
    const ServerIdentity id(dir.path(), true);
    // The PEM pair is the reference, so only the PKCS#12 file changes and no new key is made.
    EXPECT_FALSE(log.contains(kGenerating));
    EXPECT_NE(serverIdentityContents(dir / "identity.p12"), stale);
    EXPECT_EQ(serverIdentityContents(dir / "cert.pem"), serverIdentityContents(sharedIdentity() / "cert.pem"));
    EXPECT_EQ(serverIdentityContents(dir / "key.pem"), serverIdentityContents(sharedIdentity() / "key.pem"));
    EXPECT_EQ(serverIdentityModeOf(dir / "identity.p12"), 0600u);
    expectWorkingIdentity(id);
}

TEST(ServerIdentity, ReadOnlyNeverCreatesOrChangesFiles) {
    struct Case {
        std::vector<const char*> missing;
        const char* reported;
    };
    // The file reported is the first one missing in the order cert.pem, key.pem, identity.p12,
    // which is the order in which the constructor looks for them.
    const Case cases[] = {
        {{"key.pem"}, "key.pem"},
        {{"identity.p12"}, "identity.p12"},
        {{"cert.pem", "key.pem", "identity.p12"}, "cert.pem"},
        {{"key.pem", "identity.p12"}, "key.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        TempDir dir;
        copyIdentity(sharedIdentity(), dir.path());
        for (const char* name : c.missing) fs::remove(dir / name);
        const auto before = entries(dir.path());
        try {
            ServerIdentity id(dir.path(), false);
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.path1(), dir / c.reported);
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        }
        // A refused load may leave behind neither a new file nor a work folder.
        EXPECT_EQ(entries(dir.path()), before);
    }

    // Present files are used as they are; only the user's engine resets modes.
    TempDir dir;
    copyIdentity(sharedIdentity(), dir.path());
    // 0640 differs from the 0600 that a generating start sets, so the mode shows which of the two
    // starts below touched the file.
    fs::permissions(dir / "key.pem", fs::perms(0640));
    Log::Capture log;
    const ServerIdentity readOnly(dir.path(), false);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(serverIdentityModeOf(dir / "key.pem"), 0640u);
    expectWorkingIdentity(readOnly);
    const ServerIdentity writable(dir.path(), true);
    EXPECT_EQ(serverIdentityModeOf(dir / "key.pem"), 0600u);
}

TEST(ServerIdentity, ThePassphraseIsASetting) {
    TempDir dir;
    copyIdentity(sharedIdentity(), dir.path());
    fs::remove(dir / "identity.p12");
    ServerIdentity::Options options;
    // The line feed shows that the passphrase passes through the environment whole. The export by
    // the tool and the import in this process must use the same full text for the identity to
    // load.
    options.pkcs12Passphrase = "another secret\nwith a line feed";
    {
        const ServerIdentity id(dir.path(), true, options);
        expectWorkingIdentity(id);
    }
    const auto opened =
        openssl({"pkcs12", "-in", (dir / "identity.p12").string(), "-passin", "pass:dovetrick", "-noout"});
    // The default must fail here, which shows that the export used the option.
    EXPECT_NE(opened.exitStatus, 0);

    // The default passphrase does not open it, and the file stays as it is.
    const Bytes written = serverIdentityContents(dir / "identity.p12");
    // Generating mode is tried too: a file that does not open is an error there as well and is not
    // rebuilt. Only a certificate that differs from cert.pem leads to a rebuild.
    for (bool generate : {true, false}) {
        try {
            ServerIdentity id(dir.path(), generate);
            ADD_FAILURE() << "opened with the wrong passphrase";
        } catch (const CertError& e) {
            EXPECT_EQ(e.code(), CertError::Code::identity);
            EXPECT_NE(e.status(), 0);
            // The number is OpenSSL's own reason code, so the expected text is built from the
            // status and not written out.
            EXPECT_EQ(e.description(), "could not load identity (" + std::to_string(e.status()) + ")");
        }
        EXPECT_EQ(serverIdentityContents(dir / "identity.p12"), written);
    }
    // Loading with the right passphrase after both refusals shows that the file is still usable.
    const ServerIdentity again(dir.path(), false, options);
    expectWorkingIdentity(again);
}

TEST(ServerIdentity, OpensslThatCannotStartOrFails) {
    {
        TempDir dir;
        ServerIdentity::Options options;
        // The temporary folder is empty, so this path cannot exist.
        options.opensslPath = (dir / "no-such-openssl").string();
        try {
            ServerIdentity id(dir.path(), true, options);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        }
        // The work folder already existed when the start failed, so an empty folder shows that it
        // was removed while the exception unwound.
        EXPECT_TRUE(entries(dir.path()).empty());
    }
    {
        TempDir dir;
        ServerIdentity::Options options;
        // This program starts, prints nothing and exits with a non-zero status, so the description
        // ends right after the colon.
        options.opensslPath = "/bin/false";
        try {
            ServerIdentity id(dir.path(), true, options);
            ADD_FAILURE() << "no error";
        } catch (const CertError& e) {
            EXPECT_EQ(e.code(), CertError::Code::openssl);
            EXPECT_EQ(e.description(), "openssl failed: ");
        }
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

}  // namespace
}  // namespace tolvane
