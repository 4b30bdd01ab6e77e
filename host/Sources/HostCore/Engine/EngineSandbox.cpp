#include "HostCore/Engine/EngineSandbox.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "common/Descriptors.h"

namespace tolvane::EngineSandbox {

namespace {

using common::Status;

// What a network server with threads, sockets, shared memory and files of
// its own asks of the kernel (names this machine's kernel does not know are
// passed over).
constexpr const char* kAllowed[] = {
    // memory
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "msync", "mincore", "membarrier", "mlock", "mlock2",
    "munlock", "get_mempolicy",
    // files
    "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2", "pwritev2", "open",
    "openat", "openat2", "close", "close_range", "lseek", "fstat", "stat", "lstat", "newfstatat", "statx", "fstatfs",
    "statfs", "access", "faccessat", "faccessat2", "getdents64", "getcwd", "chdir", "fchdir", "readlink", "readlinkat",
    "fcntl", "flock", "dup", "dup2", "dup3", "pipe", "pipe2", "ftruncate", "truncate", "fallocate", "fsync",
    "fdatasync", "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename", "renameat", "renameat2", "chmod",
    "fchmod", "fchmodat", "umask", "utimensat", "memfd_create", "copy_file_range", "sendfile", "splice", "tee",
    "fadvise64", "readahead", "getxattr", "lgetxattr", "fgetxattr",
    // waiting on descriptors, timers, signals
    "poll", "ppoll", "select", "pselect6", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
    "epoll_pwait2", "eventfd", "eventfd2", "timerfd_create", "timerfd_settime", "timerfd_gettime", "signalfd",
    "signalfd4", "inotify_init", "inotify_init1", "inotify_add_watch", "inotify_rm_watch", "timer_create",
    "timer_settime", "timer_gettime", "timer_getoverrun", "timer_delete", "rt_sigaction", "rt_sigprocmask",
    "rt_sigreturn", "rt_sigtimedwait", "rt_sigpending", "rt_sigsuspend", "rt_sigqueueinfo", "sigaltstack", "pause",
    "kill", "tgkill", "tkill",
    // sockets (socket itself below, by family)
    "socketpair", "bind", "listen", "accept", "accept4", "connect", "getsockname", "getpeername", "setsockopt",
    "getsockopt", "sendto", "recvfrom", "sendmsg", "recvmsg", "sendmmsg", "recvmmsg", "shutdown",
    // X's shared memory
    "shmget", "shmat", "shmdt", "shmctl",
    // threads and the process (clone below, by its flags)
    "futex", "futex_waitv", "set_robust_list", "get_robust_list", "set_tid_address", "rseq", "exit", "exit_group",
    "wait4", "waitid", "gettid", "getpid", "getppid", "getpgrp", "getpgid", "getsid", "sched_yield",
    "sched_getaffinity", "sched_setaffinity", "sched_getparam", "sched_getscheduler", "sched_getattr",
    "sched_get_priority_max", "sched_get_priority_min", "getpriority", "setpriority", "getcpu", "prctl", "arch_prctl",
    "getrlimit", "prlimit64", "getrusage", "times", "capget",
    // who and what it is, time, randomness
    "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups", "uname", "sysinfo", "getrandom",
    "clock_gettime", "clock_getres", "clock_nanosleep", "nanosleep", "gettimeofday", "time", "restart_syscall",
};

constexpr int kSocketFamilies[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK};
constexpr unsigned long kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;

struct FilterDeleter {
    void operator()(void* filter) const { seccomp_release(filter); }
};

Status failed(const std::string& what, int r) {
    return Status::fromErrno("couldn't " + what + " the engine's system-call filter", -r);
}

}  // namespace

Status hideFolders(const std::vector<Kept>& keep) {
    namespace fs = std::filesystem;
    if (::unshare(CLONE_NEWNS) != 0) return Status::fromErrno("couldn't give the engine a mount namespace");
    // Nothing mounted here reaches the system's namespace, nor the reverse.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Status::fromErrno("couldn't make the engine's mounts its own");
    // What stays reachable, held (in the new namespace, as only its own
    // mounts can be bound) before its folder is hidden.
    std::vector<std::pair<Kept, common::UniqueFd>> held;
    for (const auto& kept : keep) {
        common::UniqueFd fd(::open(kept.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) held.emplace_back(kept, std::move(fd));
    }
    constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    for (const char* folder : hiddenFolders) {
        struct stat st {};
        if (::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (::mount("tmpfs", folder, "tmpfs", kFlags, "mode=0755,size=64k") != 0)
            return Status::fromErrno(std::string("couldn't hide ") + folder + " from the engine");
        const std::string prefix = std::string(folder) + "/";
        for (const auto& [kept, fd] : held) {
            const std::string& path = kept.path;
            if (!path.starts_with(prefix)) continue;
            std::error_code ec;
            fs::create_directories(path, ec);
            const std::string source = "/proc/self/fd/" + std::to_string(fd.get());
            const unsigned long access = kept.writable ? 0 : MS_RDONLY;
            if (ec || ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | access | kFlags, nullptr) != 0)
                return Status::fromErrno("couldn't keep " + path + " for the engine");
        }
        if (::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_RDONLY | kFlags, nullptr) != 0)
            return Status::fromErrno(std::string("couldn't make the hidden ") + folder + " read-only");
    }
    return {};
}

Status filterSystemCalls() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Status::fromErrno("couldn't forbid new privileges");
    std::unique_ptr<void, FilterDeleter> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!filter) return Status::failed("couldn't make the engine's system-call filter");
    int r = 0;
    for (const char* name : kAllowed) {
        const int call = seccomp_syscall_resolve_name(name);
        if (call == __NR_SCMP_ERROR) continue;
        if ((r = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0)) < 0) return failed(std::string("allow ") + name + " in", r);
    }
    for (const int family : kSocketFamilies)
        if ((r = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(socket), 1,
                                  SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)))) < 0)
            return failed("allow sockets in", r);
    // Threads and forks, never into a namespace of their own.
    if ((r = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, kNamespaceFlags, 0))) < 0)
        return failed("allow clone in", r);
    if ((r = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0)) < 0)
        return failed("refer clone3 to clone in", r);
    // Any request but faking a terminal's input (EACCES, as the filter's own
    // answer may not be repeated by a rule); the kernel reads a request as 32
    // bits, so those are compared so, and one with higher bits set (none is)
    // is refused.
    for (const unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
        if ((r = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(ioctl), 1,
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffUL, request))) < 0)
            return failed("refuse terminal input in", r);
    if ((r = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                              SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffff00000000UL, 0))) < 0)
        return failed("allow ioctl in", r);
    if ((r = seccomp_load(filter.get())) < 0) return failed("load", r);
    return {};
}

}  // namespace tolvane::EngineSandbox
