/*
 * Loads the host's certificate, key and PKCS#12 file from one folder and, when allowed to
 * generate, makes the missing ones with the openssl tool. The constructor works in a fixed order:
 * first the PEM pair, then the PKCS#12 file built from it, then a comparison of the imported
 * certificate with the one in cert.pem, which is the reference. New files are written in a scratch
 * folder and renamed into place, so a failed openssl run leaves its target files as they were.
 * Signing later uses the imported key and does not touch the files.
 */
#include "HostCore/Core/ServerIdentity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/CertError.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Ossl.h"
#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// 1 MiB, the limit handed to each read of cert.pem and identity.p12.
constexpr std::size_t kMaxFileBytes = 1u << 20;
// Hands the PKCS#12 passphrase to openssl through its environment, which
// only the same user can read, instead of its world-readable command line.
constexpr const char* kPassphraseVariable = "TOLVANE_PKCS12_PASSPHRASE";

// The error number comes in as a value, so building the exception's strings here cannot overwrite
// it.
[[noreturn]] void throwFileError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Runs the openssl tool with `args`; its standard output and error share one
// pipe. A non-zero exit throws CertError::openssl with what it printed.
void run(const ServerIdentity::Options& options, const std::vector<std::string>& args,
         const std::string* passphrase = nullptr) {
    common::ProcessOptions process;
    process.argv.push_back(options.opensslPath);
    process.argv.insert(process.argv.end(), args.begin(), args.end());
    process.stdoutMode = common::ProcessOptions::Output::pipe;
    process.stderrMode = common::ProcessOptions::Output::toStdout;
    if (passphrase) {
        process.environment = common::environmentWith({std::string(kPassphraseVariable) + "=" + *passphrase});
    }
    const common::ProcessResult result = common::runProcess(process);
    // A tool that did not start is a system error with the launch's error number; one that ran and
    // failed is a CertError. Callers can thus tell a missing openssl from a refused command.
    if (!result.started()) {
        throw std::system_error(result.launchError, std::generic_category(), "could not start " + options.opensslPath);
    }
    if (result.exitStatus != 0) {
        // Output that is not valid UTF-8 is dropped as a whole, so the error can carry an empty
        // text.
        throw CertError::openssl(common::isValidUtf8(result.out) ? result.out : std::string());
    }
}

// A private folder inside the state directory in which openssl writes new
// files before they are moved into place; removed with what is left in it.
class ScratchFolder {
public:
    explicit ScratchFolder(const fs::path& directory) {
        // mkdtemp writes the final name over the six X characters, so it needs a writable string,
        // and it creates the folder with mode 0700. Being inside the state directory keeps the
        // later renames on one file system; rename fails across two.
        std::string pattern = (directory / ".identity-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throwFileError("cannot create a work folder", directory, errno);
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        // File system errors go into the error code and are dropped. This destructor also runs
        // while another exception unwinds, where a second one leaving it would end the program.
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// Makes `from` 0600 and renames it over `to`, so that `to` is never seen
// half written or with a wider mode.
void moveIntoPlace(const fs::path& from, const fs::path& to) {
    if (::chmod(from.c_str(), 0600) != 0) throwFileError("cannot set permissions", from, errno);
    if (::rename(from.c_str(), to.c_str()) != 0) throwFileError("cannot replace", to, errno);
}

// Builds "identity.p12" from the PEM files and puts it in place.
void exportPKCS12(const ServerIdentity::Options& options, const fs::path& directory, const fs::path& keyFile,
                  const fs::path& certFile, const fs::path& identityFile) {
    ScratchFolder scratch(directory);
    const fs::path out = scratch / "identity.p12";
    // When openssl fails, run throws before the move, and identityFile keeps its old content or
    // stays absent.
    run(options,
        {"pkcs12", "-export", "-inkey", keyFile.string(), "-in", certFile.string(), "-out", out.string(), "-passout",
         std::string("env:") + kPassphraseVariable},
        &options.pkcs12Passphrase);
    moveIntoPlace(out, identityFile);
}

// OpenSSL's reason for the failure just seen, never 0; clears the queue.
std::int32_t failureStatus() {
    // This is the newest entry of the queue. An empty queue gives code 0 and so reason 0, which is
    // turned into -1 because status 0 is used below for identities that opened but did not fit.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const int reason = ERR_GET_REASON(code);
    return reason != 0 ? reason : -1;
}

// Given a null buffer, i2d_X509 allocates one itself, so the bytes are copied out and OpenSSL's
// buffer is freed. A failed encoding gives empty bytes, not an exception.
common::Bytes derOf(::X509* cert) {
    unsigned char* buffer = nullptr;
    const int length = i2d_X509(cert, &buffer);
    if (length <= 0) return {};
    common::Bytes out(buffer, buffer + length);
    OPENSSL_free(buffer);
    return out;
}

// Imports PKCS#12 bytes in memory.
TLSIdentity importPKCS12(const common::Bytes& bytes, const std::string& passphrase) {
    // Errors left by earlier calls on this thread would otherwise be reported by failureStatus as
    // the reason for this import.
    ERR_clear_error();
    common::ossl::Bio bio;
    // Empty input makes no BIO, so p12 stays null and the import fails with status -1, the queue
    // having just been cleared.
    if (!bytes.empty()) bio = common::ossl::memoryBio(bytes.data(), bytes.size());
    common::ossl::P12 p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    EVP_PKEY* key = nullptr;
    ::X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (!p12 || PKCS12_parse(p12.get(), passphrase.c_str(), &key, &cert, &chain) != 1) {
        throw CertError::identity(failureStatus());
    }
    // After a successful parse the chain, certificate and key belong to the caller. They get
    // owners before the checks below, so that each throw frees them; the chain is owned only to be
    // freed.
    common::ossl::CertStack chainOwner(chain);
    TLSIdentity identity{CertHandle(cert, X509_free), KeyHandle(key, EVP_PKEY_free)};
    // The parse can succeed on a file that lacks a certificate or a key, which leaves that pointer
    // null.
    if (!identity.certificate) throw CertError::identity(0);
    if (!identity.privateKey) throw CertError::key();
    if (X509_check_private_key(identity.certificate.get(), identity.privateKey.get()) != 1) {
        // The failed check leaves an entry in the queue, which could show up in the text of a
        // later, unrelated error.
        ERR_clear_error();
        throw CertError::identity(0);
    }
    return identity;
}

TLSIdentity loadPKCS12(const fs::path& identityFile, const std::string& passphrase) {
    auto bytes = common::readFile(identityFile, kMaxFileBytes);
    // Declared after bytes and so destroyed before it, while the buffer still exists, also when
    // the import throws.
    common::crypto::WipeOnExit wipeBytes(bytes);
    if (!bytes) throwFileError("cannot read", identityFile, errno);
    return importPKCS12(*bytes, passphrase);
}

}  // namespace

ServerIdentity::ServerIdentity(const fs::path& directory, bool generate)
    : ServerIdentity(directory, generate, Options{}) {}

ServerIdentity::ServerIdentity(const fs::path& directory, bool generate, Options options) {
    const fs::path certFile = directory / "cert.pem";
    const fs::path keyFile = directory / "key.pem";
    const fs::path identityFile = directory / "identity.p12";
    // Each failure of stat counts as absent, not only a missing file.
    auto exists = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    };

    // Read-only use stops at the first missing file, before any step that writes. With all three
    // missing, cert.pem is the one reported.
    if (!generate) {
        for (const auto* file : {&certFile, &keyFile, &identityFile}) {
            if (!exists(*file)) throwFileError("cannot read", *file, ENOENT);
        }
    }

    // Certificate and key are only useful as a pair, so when one is missing the other is replaced
    // too.
    if (!exists(certFile) || !exists(keyFile)) {
        Log::info("certs", "generating a new RSA-2048 host certificate");
        {
            ScratchFolder scratch(directory);
            const fs::path newKey = scratch / "key.pem";
            const fs::path newCert = scratch / "cert.pem";
            const std::string subject = "/CN=" + std::string(Brand::name) + " Host";
            // -nodes leaves the key unencrypted, so the export can read it without a passphrase.
            // 7300 days are 20 years of 365 days.
            run(options, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "7300", "-subj", subject,
                          "-keyout", newKey.string(), "-out", newCert.string()});
            // openssl has written both files by now; had it failed, neither old file would have
            // been replaced.
            moveIntoPlace(newKey, keyFile);
            moveIntoPlace(newCert, certFile);
        }
        // A failed removal may be ignored: a stale identity.p12 that stays is found by the
        // certificate comparison below and rebuilt.
        std::error_code ignored;
        fs::remove(identityFile, ignored);  // it belongs to the old key
    }

    if (!exists(identityFile)) exportPKCS12(options, directory, keyFile, certFile, identityFile);

    // Files from an earlier start may have wider modes, while those just made are 0600 already.
    if (generate) {
        ::chmod(keyFile.c_str(), 0600);
        ::chmod(identityFile.c_str(), 0600);
    }

    const auto pem = common::readFile(certFile, kMaxFileBytes);
    if (!pem) throwFileError("cannot read", certFile, errno);
    certPEM_ = common::toString(*pem);
    // The read itself succeeded, so errno says nothing here; EILSEQ reports the invalid text.
    if (!common::isValidUtf8(certPEM_)) throwFileError("cannot read", certFile, EILSEQ);
    auto der = X509::derFromPEM(certPEM_);
    if (!der) throw CertError::pem();
    certDER_ = std::move(*der);

    identity_ = loadPKCS12(identityFile, options.pkcs12Passphrase);
    // Comparing DER bytes ignores differences in the PEM text, such as line breaks or notes around
    // the block.
    if (derOf(identity_.certificate.get()) != certDER_) {
        // TLS would present another certificate than the one pairing hands
        // out and signs with.
        if (!generate) {
            Log::error("certs", "identity.p12 does not hold the certificate in cert.pem");
            throw CertError::identity(0);
        }
        Log::info("certs", "identity.p12 does not hold the certificate in cert.pem; rebuilding it");
        exportPKCS12(options, directory, keyFile, certFile, identityFile);
        identity_ = loadPKCS12(identityFile, options.pkcs12Passphrase);
        // There is one rebuild only; if the certificates still differ, construction fails.
        if (derOf(identity_.certificate.get()) != certDER_) throw CertError::identity(0);
    }
}

common::Bytes ServerIdentity::certSignature() const {
    return X509::signature(certDER_).value_or(common::Bytes{});
}

common::StatusOr<common::Bytes> ServerIdentity::sign(common::ByteView message) const {
    // Each call has its own context, so concurrent calls share only the private key, which signing
    // does not replace.
    common::ossl::MdCtx ctx(EVP_MD_CTX_new());
    // Set by the init call and owned by ctx, so it is not freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t length = 0;
    common::Bytes signature;
    bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, identity_.privateKey.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) == 1;
    if (ok) {
        // The call with a null buffer only asked for the room needed, 256 bytes for RSA-2048. The
        // second call signs and stores the real length, to which the result is then cut.
        signature.resize(length);
        ok = EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) == 1;
        signature.resize(length);
    }
    if (!ok) {
        // "sign" takes the place of an empty OpenSSL text, so the failure message always names
        // something.
        const std::string text = common::ossl::errorText();
        return cryptoFailure(common::StatusCode::failed, text.empty() ? "sign" : text);
    }
    return signature;
}

}  // namespace tolvane
