/*
 * Builds a scratch system root from a cached gdm3 package and compiles login-screen dconf
 * databases inside it. unpack() comes first, since it makes the object and the root that the other
 * steps write to. Installing the keyfile only places it, so generateConfig() or dconfUpdate() has
 * to run afterwards for a database to contain it. Failures of the external tools come back as
 * text, with nothing meaning success, while most file-system calls here throw instead.
 */
#include "HostCore/System/testing/GdmPackage.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <vector>

#include "HostCore/System/GdmLoginScreen.h"
#include "common/Files.h"
#include "common/Process.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

namespace {

// Runs one tool to its end and turns failure into a message made of the program's name and its
// standard error; standard output is discarded.
std::optional<std::string> run(std::vector<std::string> argv) {
    common::ProcessOptions options;
    options.argv = std::move(argv);
    options.stdoutMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options, {}, std::chrono::seconds(60));
    if (result.succeeded()) return std::nullopt;
    // Reads the name from options because argv was moved from above.
    return options.argv.front() + " failed: " + result.err;
}

}  // namespace

std::optional<fs::path> GdmPackage::cached(const std::string& package) {
    fs::path folder;
    if (const auto given = common::environment("TOLVANE_TEST_PACKAGES"); given && !given->empty()) {
        folder = *given;
    } else if (const auto cache = common::environment("XDG_CACHE_HOME"); cache && !cache->empty()) {
        folder = fs::path(*cache) / "tolvane" / "test-packages";
    } else {
        folder = common::homeFolder() / ".cache" / "tolvane" / "test-packages";
    }
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a missing or unreadable folder gives an empty iteration instead of an
    // exception, so it ends up as "not cached".
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The underscore ends the package name, so "gdm3" matches gdm3_1.deb but not
        // gdm3-extra_1.deb.
        if (name.starts_with(package + "_") && name.ends_with(".deb")) found.push_back(entry.path());
    }
    if (found.empty()) return std::nullopt;
    // Directory order is unspecified; sorting makes the pick among several matches repeatable, the
    // last path in string order.
    std::sort(found.begin(), found.end());
    return found.back();
}

std::optional<std::string> GdmPackage::compile(const fs::path& database, const fs::path& folder) {
    fs::create_directories(database.parent_path());
    return run({"dconf", "compile", database.string(), folder.string()});
}

std::unique_ptr<GdmPackage> GdmPackage::unpack(std::string* why) {
    const auto fail = [&](std::string text) -> std::unique_ptr<GdmPackage> {
        if (why) *why = std::move(text);
        return nullptr;
    };
    const auto deb = cached("gdm3");
    if (!deb) return fail("the gdm3 package is not in the test-package cache (scripts/install-deps.sh fetches it)");
    if (!common::findProgram("dpkg-deb") || !common::findProgram("dconf"))
        return fail("dpkg-deb or dconf (dconf-cli) is missing to read the gdm3 package");
    // The constructor is private, which std::make_unique cannot reach.
    std::unique_ptr<GdmPackage> gdm(new GdmPackage());
    gdm->root_ = gdm->dir_.path() / "root";
    fs::create_directories(gdm->root_);
    if (auto failed = run({"dpkg-deb", "-x", deb->string(), gdm->root_.string()})) return fail(*failed);
    // What its maintainer scripts add: its account (as adduser --system
    // writes it), the administrator's greeter file from its template (ucf),
    // whose link in the folder generate-config compiles points into the root
    // here, and GDM as the display manager.
    fs::create_directories(gdm->root_ / "etc");
    std::ofstream(gdm->root_ / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                             << account << ":x:120:125:Gnome Display Manager:/var/lib/gdm3:/bin/false\n";
    std::error_code ec;
    fs::copy_file(gdm->root_ / "usr/share/gdm/greeter.dconf-defaults", gdm->root_ / "etc/gdm3/greeter.dconf-defaults",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("the gdm3 package has no greeter.dconf-defaults: " + ec.message());
    const fs::path link = gdm->root_ / "usr/share/gdm/dconf/90-debian-settings";
    if (fs::is_symlink(link, ec)) {
        // The old link has to go first, because create_symlink fails on an existing name. The new
        // target is resolved from the link's own folder: four steps up from usr/share/gdm/dconf is
        // the scratch root, whereas an absolute target would lead to the running machine's /etc.
        fs::remove(link, ec);
        fs::create_symlink("../../../../etc/gdm3/greeter.dconf-defaults", link, ec);
    }
    fs::create_directories(gdm->root_ / "etc/X11");
    std::ofstream(gdm->root_ / GdmLoginScreen::defaultDisplayManager) << "/usr/sbin/gdm3\n";
    return gdm;
}

std::optional<std::string> GdmPackage::generateConfig() const {
    // The package's own line, as its unit runs it before every GDM start.
    const auto script = common::readTextFile(root_ / "usr/share/gdm/generate-config", 1u << 20);
    if (!script) return "the gdm3 package has no usr/share/gdm/generate-config";
    std::smatch match;
    // Group 1 is the database and group 2 the keyfile folder; both must be single-quoted absolute
    // paths.
    static const std::regex line(R"(dconf compile '(/[^']+)' '(/[^']+)')");
    if (!std::regex_search(*script, match, line)) return "generate-config compiles no dconf database:\n" + *script;
    // relative_path() drops the leading slash. Joining an absolute path would discard root_
    // altogether, and the compile would then use the machine's own folders.
    return compile(root_ / fs::path(match[1].str()).relative_path(), root_ / fs::path(match[2].str()).relative_path());
}

std::optional<std::string> GdmPackage::useSystemDatabase() const {
    // Opening the stream truncates the package's profile, so this root stays in the
    // system-database form afterwards.
    std::ofstream(root_ / "usr/share/dconf/profile/gdm")
        << "user-db:user\nsystem-db:gdm\nfile-db:/usr/share/gdm/greeter-dconf-defaults\n";
    return dconfUpdate();
}

std::optional<std::string> GdmPackage::dconfUpdate() const {
    // Gives dconf a folder to compile even when no keyfile has been installed yet.
    fs::create_directories(root_ / GdmLoginScreen::systemKeyfolder);
    return compile(root_ / "etc/dconf/db/gdm", root_ / GdmLoginScreen::systemKeyfolder);
}

void GdmPackage::installKeyfile() const {
    const fs::path keyfile = common::testing::sourceDir() / "packaging/dconf" / GdmLoginScreen::keyfileName;
    // Filling both folders lets the same root serve generateConfig() and dconfUpdate(), whichever
    // a test compiles with.
    for (const char* folder : {GdmLoginScreen::debianKeyfolder, GdmLoginScreen::systemKeyfolder}) {
        fs::create_directories(root_ / folder);
        fs::copy_file(keyfile, root_ / folder / GdmLoginScreen::keyfileName, fs::copy_options::overwrite_existing);
    }
}

void GdmPackage::installExtension() const {
    const fs::path to = root_ / GdmLoginScreen::shellExtension;
    fs::create_directories(to.parent_path());
    // Copying a directory copies its contents, not the directory itself, so the destination is the
    // extension's own folder.
    fs::copy(common::testing::sourceDir() / "packaging/gnome-shell" / GdmLoginScreen::shellExtensionUuid,
             to.parent_path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace tolvane::testing
