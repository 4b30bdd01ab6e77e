/*
 * Runs the file helpers against a real file system and real pipes, and checks the reported step or
 * error as well as the result. Most tests take a fresh TempDir, plant files, links or folders in
 * it, call a helper and then look at what is on disk. The table-driven ones walk a local Case
 * list. One folder test expects a different outcome under root, who can give a folder to another
 * user.
 */
#include "common/Files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "common/Descriptors.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace common {
namespace {

// More than a pipe holds goes through whole while the reader takes it in
// small pieces; a reader that went away fails the write instead of losing
// it quietly.
TEST(WriteAll, WritesEverythingOrFails) {
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process;
    // the second half needs the call to return with EPIPE instead.
    ignoreSigpipe();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string sent(300000, '\0');
    // The letters repeat every 26 bytes and the reader takes up to 1000, no multiple of 26, so a
    // lost full piece breaks the pattern as well as the length.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    std::string got;
    // The reader needs its own thread: once the pipe is full the write blocks until someone drains
    // it.
    std::thread reader([&] {
        char buf[1000];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(writeAll(fds[1], view(sent)));
    ::close(fds[1]);
    // The write end is closed first because read returns 0 only when no writer is left; otherwise
    // this would wait forever.
    reader.join();
    EXPECT_EQ(got, sent);
    ::close(fds[0]);

    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_FALSE(writeAll(fds[1], view(sent)));
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

TEST(WriteFileAtomically, ReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    const auto path = dir / "state.json";
    // Longer than what replaces it: writing over the old bytes without truncating would read back
    // as "new content that is longer".
    ASSERT_TRUE(writeFile(path, view("old content that is longer")));
    ASSERT_TRUE(writeFileAtomically(path, view("new"), 0600));
    EXPECT_EQ(readTextFile(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // directory_iterator leaves out "." and "..", so the file alone counts 1 and a leftover
    // temporary file would make it 2.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomically, MissingFolderFailsAndCreatesNothing) {
    testing::TempDir dir;
    const auto path = dir / "missing" / "file";
    errno = 0;
    EXPECT_FALSE(writeFileAtomically(path, view("x")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(ReadWholeText, SaysWhichStepFailed) {
    testing::TempDir dir;
    ASSERT_TRUE(writeFile(dir / "ten", view("0123456789")));
    struct Case {
        const char* name;
        std::size_t maxBytes;
        std::optional<ReadFailure::Step> step;
        int error;
    };
    // The limit is inclusive: ten bytes pass at 10 and fail at 9. The folder itself (".") can be
    // opened read-only, so it is the read that fails.
    for (const Case& c : {Case{"ten", 10, std::nullopt, 0}, Case{"ten", 9, ReadFailure::Step::size, EFBIG},
                          Case{"missing", 10, ReadFailure::Step::open, ENOENT},
                          Case{".", 10, ReadFailure::Step::read, EISDIR}}) {
        const auto read = readWholeText(dir / c.name, c.maxBytes);
        if (!c.step) {
            EXPECT_EQ(std::get<std::string>(read), "0123456789");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ReadFailure>(read)) << c.name << " " << c.maxBytes;
        EXPECT_EQ(std::get<ReadFailure>(read).step, *c.step) << c.name;
        EXPECT_EQ(std::get<ReadFailure>(read).error, c.error) << c.name;
    }
}

// What another user may have put where a file is read: each is refused at its
// step, and none makes the reader wait (a FIFO with no writer, a folder).
TEST(ReadRegularFile, ReadsOnlyARegularFileOfAnAcceptedOwnerWithinTheLimit) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    ASSERT_TRUE(writeFile(dir / "ten", view("0123456789")));
    fs::create_symlink(dir / "ten", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    using Step = RegularFileFailure::Step;
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        std::size_t maxBytes;
        std::function<bool(uid_t)> owner;
        std::optional<Step> step;
        int error;
    };
    // An empty owner function means no owner check; the third case refuses the very user who made
    // the file. The link leads to a readable ten-byte file, so its ELOOP comes from the link
    // itself and not from a bad target.
    const Case cases[] = {
        {"ten", 10, {}, std::nullopt, 0},
        {"ten", 10, [me](uid_t uid) { return uid == me; }, std::nullopt, 0},
        {"ten", 10, [me](uid_t uid) { return uid != me; }, Step::owner, 0},
        {"ten", 9, {}, Step::size, EFBIG},
        {"missing", 10, {}, Step::open, ENOENT},
        {"link", 10, {}, Step::open, ELOOP},
        {"fifo", 10, {}, Step::notRegular, 0},
        {".", 10, {}, Step::notRegular, 0},
    };
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const Case& c : cases) {
        // By path, and by name in an opened folder.
        for (const auto& read : {readRegularFile(AT_FDCWD, dir / c.name, c.maxBytes, c.owner),
                                 readRegularFile(folder.get(), c.name, c.maxBytes, c.owner)}) {
            if (!c.step) {
                EXPECT_EQ(std::get<std::string>(read), "0123456789");
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<RegularFileFailure>(read)) << c.name << " " << c.maxBytes;
            EXPECT_EQ(std::get<RegularFileFailure>(read).step, *c.step) << c.name;
            EXPECT_EQ(std::get<RegularFileFailure>(read).error, c.error) << c.name;
        }
    }
}

// What a hostile local program may have put in the place of a private
// folder before the app makes it, and what becomes of it.
TEST(MakePrivateFolder, MakesFixesOrRefusesWhatIsInThePlace) {
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path& korvel)> plant;  // korvel: base/Korvel, made 0755
        int error;                                           // 0: the folder is made private
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}, 0},
        {"the user's own, open to all", [](const fs::path& k) { fs::create_directory(k / "Clipboard");
                                                               ::chmod((k / "Clipboard").c_str(), 0777); }, 0},
        {"the user's own, readable by others", [](const fs::path& k) { fs::create_directory(k / "Clipboard");
                                                                       ::chmod((k / "Clipboard").c_str(), 0755); }, 0},
        {"a link to a folder elsewhere", [](const fs::path& k) { fs::create_directory(k / "elsewhere");
                                                                  fs::create_directory_symlink(k / "elsewhere", k / "Clipboard"); },
         ELOOP},
        {"a dangling link", [](const fs::path& k) { fs::create_directory_symlink(k / "nowhere", k / "Clipboard"); }, ELOOP},
        {"a file", [](const fs::path& k) { ASSERT_TRUE(writeFile(k / "Clipboard", view("x"))); }, ENOTDIR},
        {"another user's, open to all", [root](const fs::path& k) {
             fs::create_directory(k / "Clipboard");
             ::chmod((k / "Clipboard").c_str(), 0777);
             // Giving a folder away takes root. For anyone else it stays their own with mode 0777,
             // which is to be corrected, hence the expected 0 instead of EPERM.
             if (root) ASSERT_EQ(::chown((k / "Clipboard").c_str(), 65534, 65534), 0);
         }, root ? EPERM : 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path korvel = dir / "cache" / "Korvel";
        fs::create_directories(korvel);
        ::chmod(korvel.c_str(), 0777);  // its group and others' write bits go too
        c.plant(korvel);
        const Status made = makePrivateFolder(dir / "cache", "Korvel/Clipboard");
        struct stat st {};
        // lstat looks at the thing in place and not through it, as stat would fail on the dangling
        // link. It also shows that a refused link or file is still there.
        ASSERT_EQ(::lstat((korvel / "Clipboard").c_str(), &st), 0);
        if (c.error == 0) {
            ASSERT_TRUE(made.ok()) << made.text();
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so none of
            // them may be left on.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, ::geteuid());
        } else {
            EXPECT_FALSE(made.ok());
            EXPECT_EQ(made.systemError(), c.error) << made.text();
            EXPECT_NE(made.message().find("Clipboard"), std::string::npos) << made.text();
        }
        // The parent is corrected even when the last folder is refused. Only the write bits of
        // group and others go: 0777 less 0022 is 0755.
        ASSERT_EQ(::stat(korvel.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        // Only the case with a link to a folder makes this one. A mode of 0700 would suggest the
        // change went through the link.
        if (fs::exists(korvel / "elsewhere")) {
            ASSERT_EQ(::stat((korvel / "elsewhere").c_str(), &st), 0);
            EXPECT_NE(st.st_mode & 0777, 0700u) << "the link's target was changed";
        }
    }
    EXPECT_EQ(makePrivateFolder("/tmp", "a/../b").code(), StatusCode::invalidArgument);
}

// The folder stays open: what is made from its descriptor lands in it, even
// when its path is swapped for a link meanwhile.
TEST(MakePrivateFolder, TheOpenedFolderIsTheOneMadePrivate) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    const auto opened = openPrivateFolder(dir / "cache", "Korvel/Clipboard");
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    // The descriptor belongs to the folder and not to its path, so it follows the move; the link
    // then put at the old path leads to a folder that must stay empty.
    fs::rename(dir / "cache" / "Korvel", dir / "cache" / "moved");
    fs::create_directory(dir / "cache" / "elsewhere");
    fs::create_directory_symlink(dir / "cache" / "elsewhere", dir / "cache" / "Korvel");
    EXPECT_EQ(::mkdirat(*opened, "fetch", 0700), 0);
    ::close(*opened);
    EXPECT_TRUE(fs::is_directory(dir / "cache" / "moved" / "Clipboard" / "fetch"));
    EXPECT_TRUE(fs::is_empty(dir / "cache" / "elsewhere"));
    // Going by path again meets the link, this time in place of the first folder: links are
    // refused above the last one too.
    EXPECT_EQ(openPrivateFolder(dir / "cache", "Korvel/Clipboard").status().systemError(), ELOOP);
}

TEST(UserFolders, XdgFoldersFollowTheVariableOnlyWhenItIsAbsolute) {
    testing::ScopedEnv home("HOME", "/home/ada");
    struct Case {
        const char* name;
        const char* value;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {"unset", nullptr, "/home/ada/.local/share"},
        {"empty", "", "/home/ada/.local/share"},
        {"relative", "data/here", "/home/ada/.local/share"},
        {"absolute", "/srv/data", "/srv/data"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv data("XDG_DATA_HOME", c.value);
        EXPECT_EQ(xdgFolder("XDG_DATA_HOME", ".local/share"), std::filesystem::path(c.expected)) << c.name;
    }
}

TEST(UserFolders, HomeFallsBackToThePasswordDatabase) {
    // Empty, not unset: an empty value has to count as no home folder too.
    testing::ScopedEnv home("HOME", "");
    const passwd* pw = ::getpwuid(::geteuid());
    // Without an entry that names a folder there is nothing to compare with, and the next line
    // would read through a null pointer.
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
    EXPECT_EQ(homeFolder(), pw->pw_dir);
}

}  // namespace
}  // namespace common
