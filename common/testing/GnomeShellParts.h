#pragma once
// What the tests' GNOME Shells share: GnomeShellSession (a nested shell of
// the test's own user) and the login screen's shell run as another user
// (host/Sources/Platform/linux/testing/GreeterSession).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace common::testing::gnomeshell {

// python3-dbusmock runs with Debian's own interpreter.
inline constexpr const char* python = "/usr/bin/python3";
bool pythonHasDbusmock();

// Tells the mocks what the shell asks of them, once each mock has its name:
// the session "c1" of the shell's user on seat0 (the shell's
// XDG_SESSION_ID), GDM's version, and the units of the user's service
// manager that the shell looks for (the input method's, and the targets it
// starts and stops with X11 programs). A Python program; its arguments: the
// system bus, the session bus, the shell's uid and user name.
extern const char* const setUpMocks;

// A control group of the shell's own (a folder tree in the unified
// hierarchy), with the folder of the unit the shell runs as, a unit of the
// service manager of `uid` (as GNOME's session runs it); every process left
// in it is killed and the tree removed when the object goes.
class ShellGroup {
public:
    static std::unique_ptr<ShellGroup> make(uid_t uid, std::string& why);
    ~ShellGroup();
    ShellGroup(const ShellGroup&) = delete;
    ShellGroup& operator=(const ShellGroup&) = delete;
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path unit() const;
    // Kills every process in the group (for at most 10 s of processes that
    // fork while they are killed).
    void killAll();

private:
    ShellGroup() = default;
    std::filesystem::path root_;
    uid_t uid_ = 0;
};

// The last `count` lines of `text`.
std::string lastLines(const std::string& text, int count);

}  // namespace common::testing::gnomeshell
