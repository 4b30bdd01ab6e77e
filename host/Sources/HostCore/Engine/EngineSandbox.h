#pragma once
// The login-screen service's network engine in a sandbox of its own (it is
// what strangers on the network reach, and it runs beside a greeter no one
// has logged in to):
//   - before it drops to its account, a mount namespace of its own in which
//     the users' folders are empty and read-only: their homes (/home, /root),
//     the shared temporary folders (/tmp, /var/tmp), their runtime folders
//     (/run/user, the greeter's included: the engine reaches the greeter
//     only through the connections root hands it) and removable media
//     (/media, /mnt); folders the engine still needs inside them (the X
//     display's sockets in /tmp/.X11-unix) are bound back, read-only;
//   - once dropped, a system-call filter (libseccomp) that lets it make the
//     calls a network server with threads, sockets and shared memory makes,
//     and no other: no program is run (execve), no namespace made (unshare,
//     setns, clone with a namespace flag; clone3 answers ENOSYS so that the C
//     library falls back to clone, whose flags the filter sees), no process
//     traced or read (ptrace, process_vm_*), nothing mounted, no kernel
//     keyring, BPF, io_uring or performance counter, no socket but Unix,
//     IPv4, IPv6 and netlink, no terminal input faked (ioctl TIOCSTI,
//     TIOCLINUX: EACCES; a request is read as the kernel reads it, in 32
//     bits). Anything else fails with EPERM (the engine logs what it
//     could not do) rather than ending it. The filter holds for every thread
//     and child the engine starts after it.
// Each is made while the process has one thread (the engine's fork, before
// it starts any); each says why it could not be made.

#include <string>
#include <vector>

#include "common/Status.h"

namespace tolvane::EngineSandbox {

inline constexpr const char* hiddenFolders[] = {"/home", "/root", "/tmp", "/var/tmp", "/run/user", "/media", "/mnt"};

// The mount namespace above; `keep`: folders inside the hidden ones bound
// back where they exist (read-only unless said otherwise: the engine's own
// folder, where a test keeps it in /tmp).
struct Kept {
    std::string path;
    bool writable = false;
};
common::Status hideFolders(const std::vector<Kept>& keep = {});

// The system-call filter above (no new privileges is set first, as a
// filter needs without privilege).
common::Status filterSystemCalls();

}  // namespace tolvane::EngineSandbox
