/*
 * Decides whether a program folder is the one that was signed. checkSignature first settles
 * whether dpkg installed the folder, because that decides which owners are accepted, then checks
 * the folders above it, the app-release and the main program. It parses the manifest only after
 * its signature verifies, then walks the tree and compares each entry with the list. dpkg is asked
 * last and only for a package install. The first problem found ends the check and becomes the
 * returned errno and message.
 */
#include "Platform/linux/LinuxCodeSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <system_error>

#include "Platform/ProgramFolder.h"
#include "common/Bytes.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Ossl.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// Caps on what is read into memory: 8 MiB for the manifest and 4 MiB for a package's file list.
constexpr std::size_t kManifestLimit = 8u << 20;
constexpr std::size_t kPackageListLimit = 4u << 20;

// EPERM when `st` belongs to someone it may not (anyone but root for a
// package install, else anyone but root and `me`), when its group or others
// may write to it, or when it carries the set-user-ID or set-group-ID bit (a
// link's own permission bits mean nothing on Linux).
int ownership(const struct stat& st, uid_t me, bool rootOnly) {
    // Root's entries pass in both modes, and `me` counts only when `rootOnly` is false.
    if (st.st_uid != 0 && (rootOnly || st.st_uid != me)) return EPERM;
    // One forbidden bit is enough: 0664 & 0022 leaves 0020 and fails, while 0755 & 0022 is 0.
    // Links are left out because Linux shows them as 0777, which would make each one fail.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID))) return EPERM;
    return 0;
}

// The first folder above `folder` (canonical) up to "/" that someone else
// could use to put another folder in its place: one that belongs to anyone
// but root and `me` (root again for a package install), or that its group or others may write to without the
// sticky bit (which keeps them from moving what is not theirs, as in /tmp).
std::optional<fs::path> unsafeParent(const fs::path& folder, uid_t me) {
    for (fs::path p = folder.parent_path();; p = p.parent_path()) {
        struct stat st {};
        // A folder that can't be examined is reported like an unsuitable one, so a failed stat
        // never lets the walk go on.
        if (::stat(p.c_str(), &st) != 0) return p;
        if (st.st_uid != 0 && st.st_uid != me) return p;
        // 0777 and 0770 fail here, while 01777 passes because of the sticky bit.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) return p;
        // "/" is its own parent, so the loop ends only after "/" has been checked too.
        if (p == p.parent_path()) return std::nullopt;
    }
}

// Works on the text of the path alone, so `root` must already be canonical. With root /opt/k, the
// path /opt/k/n/../../x normalizes to /opt/x, which is "../x" from the root and so outside. The
// root itself gives "." and counts as inside.
bool inside(const fs::path& path, const fs::path& root) {
    const auto rel = path.lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

using Digest = LinuxCodeSignature::Digest;

// The SHA-256 of the regular file at `path` (not followed when a link);
// an errno when it cannot be read.
int hashFile(const fs::path& path, Digest& out) {
    // O_NOFOLLOW makes open fail with ELOOP if the last component is a link, so a digest is never
    // taken from a link's target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    common::ossl::MdCtx ctx(EVP_MD_CTX_new());
    int error = 0;
    // Failures of the digest library set no errno, so they are reported as ENOMEM. With `error`
    // set, the loop below is skipped and the descriptor is still closed.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) error = ENOMEM;
    std::vector<std::uint8_t> buffer(1u << 16);
    while (!error) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal has consumed nothing and is simply repeated.
            if (errno == EINTR) continue;
            error = errno;
        } else if (n == 0) {
            break;
        } else if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            error = ENOMEM;
        }
    }
    ::close(fd);
    unsigned size = 0;
    // `out` holds a digest only when 0 is returned; the length must also match the 32 bytes of
    // Digest.
    if (!error && (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != out.size())) error = ENOMEM;
    return error;
}

// Accepts only paths that name a place below the folder and have one spelling. "notices/more.md"
// passes; "/a", "a//b", "a/" and "a/../b" fail, the middle two because of an empty part.
bool plainRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    for (const auto& part : common::split(path, '/', true)) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

}  // namespace

std::optional<std::map<std::string, LinuxCodeSignature::Digest>> LinuxCodeSignature::parseManifest(
    std::string_view text) {
    std::map<std::string, Digest> files;
    // A final line break is required, so the find in the loop always succeeds and end + 1 never
    // passes the end of the text. Empty text is accepted and gives an empty map.
    if (!text.empty() && text.back() != '\n') return std::nullopt;
    std::string previous;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // 67 is 64 digits, two spaces and at least one character of path. The length is tested
        // first, so the substr calls below stay in range.
        if (line.size() < 67 || line.substr(64, 2) != "  ") return std::nullopt;
        const std::string_view hex = line.substr(0, 64);
        // Upper-case digits are refused here, so that each digest has just one accepted spelling.
        if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
        const auto digest = common::fromHex(hex);
        const std::string path(line.substr(66));
        if (!digest || digest->size() != 32 || !plainRelativePath(path)) return std::nullopt;
        // Strictly rising order refuses both unsorted lines and duplicates, so the emplace below
        // never meets a path it already holds. The first line has no predecessor to compare with.
        if (!files.empty() && path <= previous) return std::nullopt;
        Digest d{};
        std::copy(digest->begin(), digest->end(), d.begin());
        files.emplace(path, d);
        previous = path;
    }
    return files;
}

namespace {

// The root whose dpkg database lists `folder` (canonical) as a file of
// `package`: the nearest folder above it with that database.
std::optional<fs::path> packageRoot(const fs::path& folder, const std::string& package) {
    // For /r/usr/lib/korvel the candidates are /r/usr/lib, /r/usr, /r and "/". If the list lies
    // under /r, the line looked for is "/usr/lib/korvel", the path as seen from that root.
    for (fs::path root = folder.parent_path();; root = root.parent_path()) {
        const fs::path list = root / "var/lib/dpkg/info" / (package + ".list");
        if (const auto text = common::readTextFile(list, kPackageListLimit)) {
            const std::string asInstalled = "/" + folder.lexically_relative(root).string();
            for (const auto line : common::splitLines(*text)) {
                if (line == asInstalled) return root;
            }
            // The nearest readable list decides: if it doesn't name the folder, databases higher
            // up are not consulted.
            return std::nullopt;
        }
        if (root == root.parent_path()) return std::nullopt;
    }
}

common::ProcessResult runDpkg(const std::vector<std::string>& argv) {
    common::ProcessOptions options;
    options.argv = argv;
    // Debian's own dpkg before whatever PATH names.
    if (::access("/usr/bin/dpkg", X_OK) == 0) {
        options.argv[0] = "/usr/bin/dpkg";
    } else if (const auto dpkg = common::findProgram(argv.at(0))) {
        options.argv[0] = *dpkg;
    }
    // A fixed environment keeps the caller's locale out of the report, whose columns and words
    // dpkgReportsChanges depends on.
    options.environment = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return common::runProcess(options, {}, std::chrono::seconds(60));
}

// Whether dpkg --verify's report holds anything but changed configuration
// files ("??5?????? c /etc/..."), or dpkg failed.
bool dpkgReportsChanges(const common::ProcessResult& result) {
    if (!result.started() || result.timedOut || result.termSignal != 0) return true;
    bool changes = false;
    for (const auto line : common::splitLines(result.out)) {
        if (line.empty()) continue;
        const bool conffile = line.size() > 12 && line[10] == 'c' && line[11] == ' ';
        if (!conffile) changes = true;
    }
    // dpkg may exit non-zero merely because a configuration file changed, so the status alone
    // proves nothing. A non-zero status with no report means that dpkg itself failed.
    return changes || (result.exitStatus != 0 && common::trim(result.out).empty());
}

}  // namespace

LinuxCodeSignature LinuxCodeSignature::withKey(std::string_view base64Key) {
    Options options;
    // Text that doesn't decode, or decodes to anything but 32 bytes, leaves the key empty; hasKey
    // is then false and the check ends in ENOKEY.
    if (auto key = common::fromBase64(base64Key); key && key->size() == 32) options.manifestKey = std::move(*key);
    return LinuxCodeSignature(std::move(options));
}

common::Status LinuxCodeSignature::checkSignature(const fs::path& folder) const {
    const auto fail = [](int error, std::string what) { return common::Status::fromErrno(std::move(what), error); };
    const auto unreadable = [&](const fs::path& path, int error) {
        return fail(error, "couldn't examine " + path.string());
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return unreadable(folder, errno);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, folder.string() + " is not a folder");
    std::error_code ec;
    // The canonical path is needed for the lexical comparisons below and to walk the folders that
    // really lie above a linked one.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return unreadable(folder, ec.value());
    // Must come before the first ownership test, since a package install accepts root alone as
    // owner.
    const auto installedIn = packageRoot(root, packageName);
    const bool rootOnly = installedIn.has_value();
    const uid_t me = options_.user ? static_cast<uid_t>(*options_.user) : ::geteuid();
    const auto wrongOwner = [&](const fs::path& path) {
        return fail(EPERM, path.string() + (rootOnly ? " is not owned by root, is writable by others or is set-ID"
                                                     : " has another owner, is writable by others or is set-ID"));
    };
    // The walk further down yields only what is below the folder, so the folder itself is tested
    // here.
    if (ownership(st, me, rootOnly)) return wrongOwner(folder);
    // Passing 0 for `me` makes root the only accepted owner of the folders above a package
    // install.
    if (const auto parent = unsafeParent(root, rootOnly ? 0 : me))
        return fail(EPERM, parent->string() + ", a folder above it, has another owner or is writable by others");

    const auto release = ProgramFolder::readRelease(folder);
    if (!release) {
        // readRelease gives no reason for failing, so a stat tells a missing file (ENOENT) from
        // one that doesn't parse (EBADMSG).
        struct stat releaseStat {};
        return ::stat(ProgramFolder::file(folder, ProgramFolder::releaseFile).c_str(), &releaseStat) != 0
                   ? fail(ENOENT, "the app-release is missing")
                   : fail(EBADMSG, "the app-release doesn't read");
    }
    if (!release->program) return fail(EBADMSG, "the app-release names no main program");
    const fs::path program = ProgramFolder::file(folder, *release->program);
    struct stat exe {};
    // lstat doesn't follow a link, so a link in place of the program fails the S_ISREG test below,
    // even if its target is executable.
    if (::lstat(program.c_str(), &exe) != 0) {
        const int error = errno;
        return error == ENOENT ? fail(ENOENT, "the main program is missing") : unreadable(program, error);
    }
    if (!S_ISREG(exe.st_mode) || (exe.st_mode & 0111) == 0)
        return fail(ENOEXEC, "the main program is not an executable file");

    // The manifest, only once its signature holds.
    if (!hasKey()) return fail(ENOKEY, "this build has no manifest key");
    const auto manifest = common::readFile(root / ProgramFolder::manifestFile, kManifestLimit);
    const auto signature = common::readFile(root / ProgramFolder::signatureFile, 4096);
    if (!manifest || !signature) return fail(ENODATA, "the manifest or its signature is missing");
    // Nothing in the manifest is interpreted before this holds, so text that was not signed with
    // the key never reaches parseManifest.
    if (!common::crypto::ed25519Verify(options_.manifestKey, *manifest, *signature))
        return fail(EKEYREJECTED, "the manifest's signature doesn't match");
    const auto listed = parseManifest(std::string_view(reinterpret_cast<const char*>(manifest->data()), manifest->size()));
    if (!listed) return fail(EBADMSG, "the manifest doesn't read");

    std::size_t seen = 0;
    // With no options set, links to folders are not entered and a folder that can't be opened is
    // an error rather than skipped.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return unreadable(root, ec.value());
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::path& path = it->path();
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) return unreadable(path, errno);
        // Runs for folders and links as well as files, before the contents are looked at.
        if (ownership(entry, me, rootOnly)) return wrongOwner(path);
        if (S_ISLNK(entry.st_mode)) {
            const fs::path target = fs::read_symlink(path, ec);
            if (ec) return unreadable(path, ec.value());
            // A relative target starts from the link's own folder: "../Tolvane" in notices stays
            // inside, while "../../x" leaves the root.
            if (!inside(target.is_absolute() ? target : path.parent_path() / target, root))
                return fail(EXDEV, path.string() + " links out of the folder");
        }
        if (!S_ISDIR(entry.st_mode)) {
            const std::string relative = path.lexically_relative(root).string();
            // The manifest can't hold its own digest or that of the signature made over it, so
            // these two are exempt from the list, though not from the ownership test.
            if (relative != ProgramFolder::manifestFile && relative != ProgramFolder::signatureFile) {
                const auto found = listed->find(relative);
                // Only regular files are listed: a link or other entry is an addition.
                if (found == listed->end() || !S_ISREG(entry.st_mode))
                    return fail(EEXIST, relative + " is not in the manifest");
                Digest digest{};
                if (int e = hashFile(path, digest)) return unreadable(path, e);
                if (!common::crypto::constantTimeEqual(digest, found->second))
                    return fail(EILSEQ, relative + " differs from the manifest");
                ++seen;
            }
        }
        it.increment(ec);
        if (ec) return unreadable(path, ec.value());
    }
    // Each match above is a different listed path, so equal counts mean that the whole list was
    // found. Three matches against four listed files means one is absent.
    if (seen != listed->size()) return fail(ENOENT, "a file the manifest lists is missing");

    if (installedIn) {
        std::vector<std::string> argv{"dpkg"};
        // dpkg uses "/" by default, so the option is added only for another root.
        if (*installedIn != "/") argv.push_back("--root=" + installedIn->string());
        argv.insert(argv.end(), {"--verify", packageName});
        const auto result = options_.runDpkg ? options_.runDpkg(argv) : runDpkg(argv);
        if (dpkgReportsChanges(result)) return fail(EUCLEAN, "dpkg --verify finds the package changed");
    }
    return {};
}

}  // namespace tolvane::platform
