/*
 * Runs the engine's two confinements for real and probes them from inside. Each is applied in a
 * child process, because neither a mount namespace entered nor a loaded filter can be taken off
 * again, and the rest of the test run must not inherit them. The child returns 0 when all its
 * checks held and otherwise a number that tells which one failed; the parent compares that status
 * and, for the folders, looks at the disk from the system's own namespace.
 */
#include "HostCore/Engine/EngineSandbox.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <thread>

#include "common/Files.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using common::testing::inChild;

// An error while looking counts as not empty, so an unreadable folder can't pass for a hidden one.
bool emptyFolder(const char* path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && fs::is_empty(path, ec) && !ec;
}

// Asks for EROFS in particular, as a refusal over permissions would say nothing about the mount.
// On a writable folder the probe leaves "x" behind.
bool readOnly(const char* path) {
    return ::mkdir((std::string(path) + "/x").c_str(), 0700) != 0 && errno == EROFS;
}

// The users' folders and /tmp are empty and read-only in the engine's own
// mount namespace; what it keeps is there (its own folder writable); the
// system's namespace sees none of it.
TEST(EngineSandbox, TheUsersFoldersAreOutOfSight) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    common::testing::TempDir kept;
    common::testing::TempDir other;
    std::ofstream(other / "someone's") << "x";
    const std::string keptPath = kept.path().string();
    const std::string otherFile = (other / "someone's").string();
    // Asked before anything is hidden: hideFolders passes over a kept folder that isn't there, so
    // its absence afterwards is a failure only if it existed.
    const bool x11 = fs::is_directory("/tmp/.X11-unix");
    const int status = inChild([&] {
        if (const auto hidden = EngineSandbox::hideFolders({{"/tmp/.X11-unix"}, {keptPath, true}}); !hidden.ok()) {
            std::fprintf(stderr, "%s\n", hidden.text().c_str());
            return 1;
        }
        if (fs::exists(otherFile)) return 2;
        // Folders this machine lacks are skipped, as hideFolders skips them. /tmp is checked
        // apart, for being read-only alone, because the kept folders bound back inside it mean it
        // isn't empty.
        for (const char* folder : {"/home", "/root", "/var/tmp", "/run/user"})
            if (fs::exists(folder) && (!emptyFolder(folder) || !readOnly(folder))) return 3;
        if (!readOnly("/tmp")) return 4;
        if (x11 && (!fs::is_directory("/tmp/.X11-unix") || !readOnly("/tmp/.X11-unix"))) return 5;
        std::ofstream(keptPath + "/written") << "by the engine";
        if (!fs::exists(keptPath + "/written")) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(other / "someone's"));
    // The write went through the bind mount to the real folder, so it outlives the child and its
    // namespace.
    EXPECT_EQ(common::readTextFile(kept / "written"), "by the engine");
}

// Under the filter the engine's own kinds of calls work (threads, sockets,
// shared memory, files); running a program, namespaces, tracing, other
// socket families and faking terminal input do not.
TEST(EngineSandbox, TheFilterLetsTheEngineWorkAndNothingElse) {
    common::testing::TempDir dir;
    const std::string file = (dir / "file").string();
    const int status = inChild([&] {
        if (const auto filtered = EngineSandbox::filterSystemCalls(); !filtered.ok()) {
            std::fprintf(stderr, "%s\n", filtered.text().c_str());
            return 1;
        }
        // What the engine does.
        bool ran = false;
        // Started after the filter is loaded: clone3 answers ENOSYS, and the C library then has to
        // get its thread through the clone rule.
        std::thread([&] { ran = true; }).join();
        if (!ran) return 2;
        const int tcp = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(tcp, 4) != 0) return 3;
        int pending = -1;
        // EINVAL is the kernel's own answer for a listening socket, which shows the request got
        // past the filter; the filter would have said EPERM or EACCES.
        if (::ioctl(tcp, FIONREAD, &pending) != 0 && errno != EINVAL) return 4;
        const int shared = ::memfd_create("frame", MFD_CLOEXEC);
        if (shared < 0 || ::ftruncate(shared, 4096) != 0 ||
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0) == MAP_FAILED)
            return 5;
        std::ofstream(file) << "written";
        if (common::readTextFile(file) != "written") return 6;
        // What it does not.
        const auto refused = [](long result, int error) { return result == -1 && errno == error; };
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        if (!refused(::execve("/bin/true", argv, nullptr), EPERM)) return 7;
        if (!refused(::unshare(CLONE_NEWUSER), EPERM)) return 8;
        if (!refused(::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0), EPERM)) return 9;
        clone_args args{};
        if (!refused(::syscall(SYS_clone3, &args, sizeof args), ENOSYS)) return 10;
        if (!refused(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr), EPERM)) return 11;
        if (!refused(::socket(AF_PACKET, SOCK_RAW, 0), EPERM)) return 12;
        char c = 'x';
        if (!refused(::ioctl(tcp, TIOCSTI, &c), EACCES)) return 13;
        // A raw call, to pass all 64 bits. The low 32 are still TIOCSTI, so the masked rule
        // matches and answers EACCES.
        if (!refused(::syscall(SYS_ioctl, tcp, 0x100000000UL | TIOCSTI, &c), EACCES)) return 14;
        // With bit 32 set, FIONREAD fits neither the terminal rules nor the one allowing ioctl,
        // which wants the high half zero, so the default EPERM applies.
        if (!refused(::syscall(SYS_ioctl, tcp, 0x100000000UL | FIONREAD, &pending), EPERM)) return 16;
        if (!refused(::mount("tmpfs", "/mnt", "tmpfs", 0, nullptr), EPERM)) return 15;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tolvane
