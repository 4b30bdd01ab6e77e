#pragma once
// A distribution's GDM for tests, never installed: its package (the .deb
// scripts/install-deps.sh fetches into the test-package cache) unpacked into
// a scratch system root, with what its maintainer scripts would add there
// (its account in the root's etc/passwd, the administrator's greeter file
// from its template, GDM chosen as the display manager), so that the host's
// reading of GDM runs against GDM's own files: its program, its dconf
// profile, its generate-config and the keyfiles it compiles, its settings
// file. Tests skip when the package was not fetched, saying so with the
// words "gdm3 package", which CI refuses as a skip (it fetches it).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/testing/TempDir.h"

namespace tolvane::testing {

class GdmPackage {
public:
    // Debian 12's gdm3, unpacked; nothing (the reason in `why`) when the
    // package is not in the cache or does not unpack.
    static std::unique_ptr<GdmPackage> unpack(std::string* why);

    // The package's file in the test-package cache (TOLVANE_TEST_PACKAGES,
    // else $XDG_CACHE_HOME or ~/.cache, then tolvane/test-packages).
    static std::optional<std::filesystem::path> cached(const std::string& package);

    const std::filesystem::path& root() const { return root_; }
    // The account GDM's program names, in the root's etc/passwd.
    static constexpr const char* account = "Debian-gdm";

    // Compiles the login screen's settings database as the package's own
    // generate-config does (its "dconf compile" line, its database from its
    // folder of keyfiles), below the root; why not.
    std::optional<std::string> generateConfig() const;
    // Turns the root into Fedora's and Arch's form: the profile "gdm" reads
    // the system database "gdm" (user-db:user, system-db:gdm, file-db: the
    // package's defaults), which dconf update compiles from etc/dconf/db/gdm.d;
    // and compiles it so; why not.
    std::optional<std::string> useSystemDatabase() const;
    // What dconf update does for the system database "gdm" below the root.
    std::optional<std::string> dconfUpdate() const;

    // Installs the host package's keyfile (packaging/dconf) where the package
    // puts it: the folder generate-config compiles and etc/dconf/db/gdm.d.
    void installKeyfile() const;
    // Installs the host's GNOME Shell extension for every user.
    void installExtension() const;

    // Runs `dconf compile` of `folder` into `database`; why not.
    static std::optional<std::string> compile(const std::filesystem::path& database, const std::filesystem::path& folder);

private:
    GdmPackage() = default;
    common::testing::TempDir dir_;
    std::filesystem::path root_;
};

}  // namespace tolvane::testing
