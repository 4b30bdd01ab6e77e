/*
 * Gives tests throwaway folders, lookup of files on disk, and temporary environment changes. The
 * folder and the environment variable follow the lifetime of their objects: the constructor makes
 * the change and the destructor undoes it. Nested ScopedEnv objects on one variable must go in
 * reverse order, since each puts back the value it found.
 */
#include "common/testing/TempDir.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace common::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real path
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again so removal cannot fail on a test that
    // took permissions away.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The permission has to be added before the increment, which opens this directory to
        // descend into it. Symlinks are left out because permissions() would follow them to a
        // target outside the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path sourceDir() {
    if (const char* d = std::getenv("TOLVANE_SOURCE_DIR")) return d;
    return TOLVANE_SOURCE_DIR_DEFAULT;
}

std::optional<std::filesystem::path> firstExisting(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(c, ec)) return std::filesystem::path(c);
    }
    return std::nullopt;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        // Copied, because the setenv or unsetenv below may invalidate the pointer getenv returned.
        old_ = old;
    }
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

}  // namespace common::testing
