/*
 * Starts other programs, feeds and drains their standard streams, and collects how they ended.
 * spawn makes the pipes, describes the child to posix_spawn and keeps the parent's pipe ends in a
 * Subprocess; communicate moves the data in a poll loop and then waits; runProcess joins the two.
 * poll and wait share reaped_ and final_, so the exit status is taken from the kernel once and
 * repeated from memory afterwards. The destructor closes the pipes but neither ends nor reaps the
 * child: that takes poll, wait or communicate. startDetached forks twice instead, for a program
 * that is not to stay this process's child.
 */
#include "common/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "common/Files.h"

extern char** environ;

namespace common {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 marks the descriptor as closed for the loops and tests below, and makes a second call
    // do nothing.
    fd = -1;
}

// Close-on-exec keeps the pipe ends out of other children started meanwhile: one that held a write
// end would keep the reader from seeing the end of the data. The copies made by dup2 in the child
// don't carry the flag.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// The pointers borrow the strings' storage, so `v` must outlive the result unchanged. The null at
// the end is what exec takes as the end of the list.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

void ignoreSigpipe() {
    static std::once_flag once;
    // Holds for the whole process: a write to a closed pipe then fails with EPIPE instead of
    // ending it.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::unique_ptr<Subprocess> Subprocess::spawn(const ProcessOptions& options, int* launchError) {
    ignoreSigpipe();  // a child that closes its input must not kill us
    auto fail = [&](int e) -> std::unique_ptr<Subprocess> {
        if (launchError) *launchError = e;
        return nullptr;
    };
    if (options.argv.empty()) return fail(EINVAL);

    // The -1 lets closeAll run whichever pipes were made.
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {inPipe, outPipe, errPipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    using In = ProcessOptions::Input;
    using Out = ProcessOptions::Output;
    if ((options.stdinMode == In::pipe && !makePipe(inPipe)) ||
        (options.stdoutMode == Out::pipe && !makePipe(outPipe)) ||
        (options.stderrMode == Out::pipe && !makePipe(errPipe))) {
        // Saved first, because the closes may change errno.
        const int e = errno;
        closeAll();
        return fail(e);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored and blocked signals pass through exec, so without these flags the child would
    // inherit the SIGPIPE ignored above and the calling thread's mask.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.newSession) {
        // A session leader leads its own group and may not change it, so
        // the group is not set separately.
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // 0 makes the child's own pid its group id, which is what lets kill address the group as
        // -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    switch (options.stdinMode) {
        case In::null: posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); break;
        case In::inherit: break;
        case In::pipe: posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0); break;
    }
    auto output = [&](Out mode, int fd, int pipeWrite) {
        switch (mode) {
            case Out::null: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0); break;
            case Out::inherit: break;
            case Out::pipe: posix_spawn_file_actions_adddup2(&actions, pipeWrite, fd); break;
            case Out::toStdout: posix_spawn_file_actions_adddup2(&actions, 1, fd); break;
        }
    };
    // The actions run in the order they are added. Stdout comes first, so toStdout for stderr
    // copies the child's new descriptor 1 and not the one it inherited.
    output(options.stdoutMode, 1, outPipe[1]);
    output(options.stderrMode, 2, errPipe[1]);
    if (options.workingDirectory) {
        // The change of directory comes before the exec, so a relative program path with a slash
        // in it is looked up from the new directory.
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    }

    auto argv = cStrings(options.argv);
    std::vector<char*> envp;
    // An environment that is set but empty gives a child with no variables; one not set passes on
    // this process's own.
    if (options.environment) envp = cStrings(*options.environment);
    pid_t pid = -1;
    const bool searchPath = options.argv[0].find('/') == std::string::npos;
    const int rc = searchPath
        ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), options.environment ? envp.data() : environ)
        : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), options.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error and there is no child then, so both ends of each pipe are
    // closed here.
    if (rc != 0) {
        closeAll();
        return fail(rc);
    }

    auto p = std::unique_ptr<Subprocess>(new Subprocess());
    p->pid_ = pid;
    p->ownGroup_ = options.newProcessGroup || options.newSession;
    // The child's ends must go: while this process held a write end of its own, reading out_ or
    // err_ would never reach the end.
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    p->in_ = inPipe[1];
    p->out_ = outPipe[0];
    p->err_ = errPipe[0];
    if (launchError) *launchError = 0;
    return p;
}

Subprocess::~Subprocess() {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

bool Subprocess::writeInput(ByteView data) { return in_ >= 0 && writeAll(in_, data); }

void Subprocess::closeInput() { closeFd(in_); }

bool Subprocess::kill(int signal) {
    // Once reaped, the pid may belong to an unrelated process, so no signal is sent.
    if (reaped_ || pid_ <= 0) return false;
    return ::kill(ownGroup_ ? -pid_ : pid_, signal) == 0;
}

void Subprocess::fillStatus(int status, ProcessResult& result) {
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
}

bool Subprocess::poll(ProcessResult& result) {
    if (!reaped_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // 0 means the child still runs; an error also counts as not ended.
        if (r != pid_) return false;
        fillStatus(status, final_);
        reaped_ = true;
    }
    // Just these two fields are written; output already gathered in `result` stays.
    result.exitStatus = final_.exitStatus;
    result.termSignal = final_.termSignal;
    return true;
}

ProcessResult Subprocess::wait() {
    ProcessResult result;
    if (!reaped_) {
        int status = 0;
        // A signal handler can interrupt the wait without the child having ended.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        fillStatus(status, final_);
        reaped_ = true;
    }
    result.exitStatus = final_.exitStatus;
    result.termSignal = final_.termSignal;
    return result;
}

ProcessResult Subprocess::communicate(ByteView input, std::optional<Duration> timeout) {
    ProcessResult result;
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : SteadyTime::max();
    std::size_t written = 0;
    if (in_ >= 0) {
        ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
        // With nothing to write, closing at once gives the child its end of input. Otherwise in_
        // was made non-blocking above: a blocking write of a large input could hang while the
        // child, its output pipe full, waits for us to read.
        if (input.empty()) closeFd(in_);
    }
    char buf[16384];
    while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
        pollfd fds[3];
        int n = 0;
        // Closed streams are left out of `fds`, so the index alone doesn't tell the stream: with
        // in_ closed, fds[0] is out_. `owners` leads back to the member, so that closing it also
        // sets it to -1.
        int* owners[3];
        for (int* fd : {&in_, &out_, &err_}) {
            if (*fd < 0) continue;
            fds[n] = {*fd, static_cast<short>(fd == &in_ ? POLLOUT : POLLIN), 0};
            owners[n++] = fd;
        }
        int waitMs = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timedOut = true;
                break;
            }
            // The cast cut off part of a millisecond, so one is added: 3.7 ms left becomes 3 and
            // waits 4, not waking early. The cap keeps the value within an int.
            waitMs = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        const int r = ::poll(fds, static_cast<nfds_t>(n), waitMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Hang-ups and errors are reported unasked, so any event leads to a read or write,
            // which then finds out what happened.
            if (!fds[i].revents) continue;
            int* fd = owners[i];
            if (fd == &in_) {
                const ssize_t w = ::write(in_, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A pipe may take part of the data: of 100000 bytes with 65536 taken, the next
                // write starts there with 34464. After the last byte the close tells the child
                // that its input is complete.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(in_);
            } else {
                const ssize_t got = ::read(*fd, buf, sizeof buf);
                if (got > 0) {
                    (fd == &out_ ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    closeFd(*fd);
                }
            }
        }
    }
    // The output read so far stays in the result; the kill reaches the whole group if the child
    // has its own.
    if (result.timedOut) {
        kill(SIGKILL);
        closeFd(in_);
        closeFd(out_);
        closeFd(err_);
    }
    if (timeout && !result.timedOut) {
        // Outputs closed; the child may still run. Wait out the deadline on
        // a process descriptor, which becomes readable when the child exits
        // (a kernel without them: look every 2 ms).
        const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        ProcessResult st;
        while (!poll(st)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                result.timedOut = true;
                kill(SIGKILL);
                break;
            }
            if (exited < 0) {
                ::usleep(2000);
                continue;
            }
            // Rounded up, so that a last 0.3 ms waits 1 ms rather than spinning on a timeout of 0.
            // The cap just means another turn of the loop.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{exited, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        }
        if (exited >= 0) ::close(exited);
    }
    // Returns the stored status if poll already reaped the child; after a kill it collects the
    // killed one.
    const ProcessResult st = wait();
    result.exitStatus = st.exitStatus;
    result.termSignal = st.termSignal;
    return result;
}

ProcessResult runProcess(const ProcessOptions& options, ByteView input, std::optional<Duration> timeout) {
    int launchError = 0;
    ProcessOptions opts = options;
    // Input needs a pipe to travel through, so it overrides the caller's choice of stdin.
    if (!input.empty() && opts.stdinMode != ProcessOptions::Input::pipe) opts.stdinMode = ProcessOptions::Input::pipe;
    auto child = Subprocess::spawn(opts, &launchError);
    if (!child) {
        ProcessResult r;
        r.launchError = launchError;
        return r;
    }
    return child->communicate(input, timeout);
}

int startDetached(const std::vector<std::string>& argv, Duration delay) {
    if (argv.empty()) return EINVAL;
    const auto program = findProgram(argv[0]);
    // Looked up before the fork, because a failed exec in the detached child would reach nobody.
    if (!program) return ENOENT;
    // Everything the children need is made before the fork: after it, the
    // children of this threaded process call only async-signal-safe functions.
    const auto args = cStrings(argv);
    // Split for timespec: 2.5 s gives 2 seconds and 500000000 nanoseconds. A delay of zero or less
    // skips the sleep.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(delay - seconds);
    struct timespec wait {
        static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())
    };
    sigset_t none;
    sigemptyset(&none);
    // When the middle process ends, the real child passes to init or a subreaper, so no zombie is
    // left here to reap later.
    const pid_t middle = ::fork();
    if (middle < 0) return errno;
    if (middle == 0) {
        // The child in the middle starts the real one and ends at once.
        const pid_t child = ::fork();
        if (child != 0) ::_exit(child < 0 ? 1 : 0);
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // If descriptors 0 to 2 were closed, open may have returned one of them, which must
            // then stay open.
            if (null > 2) ::close(null);
        }
        // As a spawned child: no signal blocked or ignored.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        // SIGKILL and SIGSTOP can't be set; those calls fail and are passed over.
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // An interrupted nanosleep writes the time left back into `wait`, so the next turn sleeps
        // just the rest.
        while ((wait.tv_sec > 0 || wait.tv_nsec > 0) && ::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
        ::execv(program->c_str(), args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    // 0 says that the second fork worked, not that the program ran. Its errno is lost with the
    // middle process, so EAGAIN stands for any failure there.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EAGAIN;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed) {
    // Cuts at the first "=", or takes the whole text if there is none, so `removed` may hold bare
    // names. With the override "LANG=C", an inherited "LANG=de" is left out and "LANG=C" added at
    // the end.
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto name = nameOf(entry);
        const auto named = [&](const std::string& other) { return nameOf(other) == name; };
        if (std::any_of(overrides.begin(), overrides.end(), named) ||
            std::any_of(removed.begin(), removed.end(), named))
            continue;
        environment.emplace_back(entry);
    }
    // Added after the filter, so a name in both lists still gets its override.
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    return environment;
}

std::optional<std::string> findProgram(const std::string& name) {
    auto executable = [](const std::string& path) {
        struct stat st {};
        // Directories pass the X_OK test too, hence the check for a regular file.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
    std::string dirs = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // PATH goes first and the first match wins; the fixed folders help when PATH is unset or lacks
    // them.
    if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry, as in "/opt/bin::/bin", is skipped and not taken as the current folder.
        if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace common
