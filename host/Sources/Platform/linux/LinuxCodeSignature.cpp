#include "Platform/linux/LinuxCodeSignature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/linux/LinuxAppBundle.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// EPERM when `st` belongs to someone other than root or `me`, or when others
// may write to it (a link's own permission bits mean nothing on Linux).
int ownership(const struct stat& st, uid_t me) {
    if (st.st_uid != 0 && st.st_uid != me) return EPERM;
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWOTH)) return EPERM;
    return 0;
}

bool inside(const fs::path& path, const fs::path& root) {
    const auto rel = path.lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<std::int32_t> LinuxCodeSignature::signatureProblem(const fs::path& bundle) const {
    struct stat st {};
    if (::stat(bundle.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const uid_t me = ::geteuid();
    if (int e = ownership(st, me)) return e;

    const auto info = LinuxAppBundle::readInfo(bundle);
    if (!info) {
        struct stat infoStat {};
        return ::stat(LinuxAppBundle::infoFile(bundle).c_str(), &infoStat) != 0 ? ENOENT : EBADMSG;
    }
    if (!info->executable) return EBADMSG;
    struct stat exe {};
    if (::lstat((LinuxAppBundle::executableFolder(bundle) / *info->executable).c_str(), &exe) != 0) return errno;
    if (!S_ISREG(exe.st_mode) || (exe.st_mode & 0111) == 0) return ENOEXEC;

    std::error_code ec;
    const fs::path root = fs::canonical(bundle, ec);
    if (ec) return ec.value();
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return ec.value();
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::path& path = it->path();
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) return errno;
        if (int e = ownership(entry, me)) return e;
        if (S_ISLNK(entry.st_mode)) {
            const fs::path target = fs::read_symlink(path, ec);
            if (ec) return ec.value();
            if (!inside(target.is_absolute() ? target : path.parent_path() / target, root)) return EXDEV;
        }
        it.increment(ec);
        if (ec) return ec.value();
    }
    return std::nullopt;
}

}  // namespace tolvane::platform
