#pragma once
// A machine whose processors are busy, for benchmarks: processes that spin
// beside the one measured (a shell loop each), and this process with
// everything it starts afterwards kept to a few processors.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace common::testing {

// The processor time (user and system) that a /proc "stat" file records: a
// process's (/proc/PID/stat) or one of its threads' (/proc/PID/task/TID/stat);
// 0 when it cannot be read.
inline double statSeconds(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return 0;
    // After the command name in parentheses: state (field 3) ... utime (14), stime (15).
    const char* rest = std::strrchr(line, ')');
    if (!rest) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The processor time of another process (user and system); 0 when it
// cannot be read.
inline double processSecondsOf(int pid) {
    if (pid <= 0) return 0;
    return statSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// The processor time of another process's main thread (the one whose id is
// the process's).
inline double mainThreadSecondsOf(int pid) {
    if (pid <= 0) return 0;
    return statSeconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}

// Processes that keep processors busy, on the processors this process may
// use when they start; killed when the object goes.
class BusyNeighbours {
public:
    explicit BusyNeighbours(int processes) {
        for (int i = 0; i < processes; ++i) {
            char sh[] = "/bin/sh", c[] = "-c", loop[] = "while :; do :; done";
            char* argv[] = {sh, c, loop, nullptr};
            pid_t pid = -1;
            if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
        }
    }
    ~BusyNeighbours() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyNeighbours(const BusyNeighbours&) = delete;
    BusyNeighbours& operator=(const BusyNeighbours&) = delete;

    // Their processor time so far.
    double seconds() const {
        double total = 0;
        for (const pid_t pid : pids_) total += processSecondsOf(pid);
        return total;
    }

private:
    std::vector<pid_t> pids_;
};

// Every thread of this process kept to the first `count` processors it may
// use (and so every thread and process it starts while this lives); the
// old sets come back when the object goes. `count` 0 changes nothing.
class KeptToProcessors {
public:
    explicit KeptToProcessors(int count) {
        if (count <= 0) return;
        CPU_ZERO(&allowed_);
        ::sched_getaffinity(0, sizeof allowed_, &allowed_);
        cpu_set_t mine;
        CPU_ZERO(&mine);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &allowed_)) {
                CPU_SET(cpu, &mine);
                ++taken;
            }
        }
        applyToEveryThread(mine);
        kept_ = true;
    }
    ~KeptToProcessors() {
        if (kept_) applyToEveryThread(allowed_);
    }
    KeptToProcessors(const KeptToProcessors&) = delete;
    KeptToProcessors& operator=(const KeptToProcessors&) = delete;

private:
    static void applyToEveryThread(const cpu_set_t& set) {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
            if (tid > 0) ::sched_setaffinity(tid, sizeof set, &set);
        }
    }

    cpu_set_t allowed_{};
    bool kept_ = false;
};

}  // namespace common::testing
