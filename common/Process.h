#pragma once
// Child processes. Arguments are always a vector handed to exec: nothing goes
// through a shell unless the caller runs "/bin/sh", "-c" itself.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Clock.h"

namespace common {

struct ProcessOptions {
    // argv[0] is the program: a path, or a name looked up on PATH.
    std::vector<std::string> argv{};
    // Replaces the environment when set ("NAME=value" entries).
    std::optional<std::vector<std::string>> environment{};
    std::optional<std::string> workingDirectory{};

    enum class Input { null, inherit, pipe };
    enum class Output { null, inherit, pipe, toStdout };
    Input stdinMode = Input::null;
    Output stdoutMode = Output::pipe;
    // toStdout sends standard error into the standard output pipe.
    Output stderrMode = Output::pipe;
    // Starts the child in a process group of its own, so a timeout or kill()
    // reaches its own children too.
    bool newProcessGroup = true;
    // Starts the child in a session of its own (setsid): it has no controlling
    // terminal, so a terminal that closes or an interrupt typed there does not
    // reach it. Its process group is then its own as well.
    bool newSession = false;
};

struct ProcessResult {
    // errno of a failed start (0 when the child ran).
    int launchError = 0;
    // Exit status when the child exited, -1 otherwise.
    int exitStatus = -1;
    // Signal that ended the child, 0 otherwise.
    int termSignal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;

    bool started() const { return launchError == 0; }
    bool succeeded() const { return started() && exitStatus == 0 && !timedOut; }
};

// A running child.
class Subprocess {
public:
    // Starts the child; on failure returns nothing and sets `launchError`.
    static std::unique_ptr<Subprocess> spawn(const ProcessOptions& options, int* launchError = nullptr);
    ~Subprocess();  // closes pipes; does not kill or wait
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }

    // Feeds `input` to standard input (when piped), closes it, collects both
    // outputs (when piped) until the child exits, and reaps it. After
    // `timeout` the child's group is killed with SIGKILL.
    ProcessResult communicate(ByteView input = {}, std::optional<Duration> timeout = std::nullopt);

    // Writes to standard input (when piped); false on failure.
    bool writeInput(ByteView data);
    void closeInput();

    // Sends a signal to the child (its group when it has one of its own).
    bool kill(int signal);
    // Reaps the child when it has exited; true once it has.
    bool poll(ProcessResult& result);
    // Waits for the child to exit.
    ProcessResult wait();
    bool exited() const { return reaped_; }
    // The read ends of piped standard output and standard error (-1 when not
    // piped), for callers that read while the child writes. The Subprocess
    // keeps owning them.
    int outputDescriptor() const { return out_; }
    int errorDescriptor() const { return err_; }

private:
    Subprocess() = default;
    void fillStatus(int status, ProcessResult& result);

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    bool reaped_ = false;
    ProcessResult final_;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Runs a child to completion (see Subprocess::communicate).
ProcessResult runProcess(const ProcessOptions& options, ByteView input = {},
                         std::optional<Duration> timeout = std::nullopt);

// Starts `argv` (argv[0] a path, or a name looked up on PATH now) after
// `delay`, as a process that is not this one's child: it is handed to init
// (or the nearest subreaper) at once, so that it outlives this process and is
// never left for it to reap. It runs in a session of its own, with standard
// input and outputs on /dev/null and this process's environment. 0, or the
// errno of a failed start (a program that cannot be run once the delay is
// over is not reported).
int startDetached(const std::vector<std::string>& argv, Duration delay = {});

// This process's environment ("NAME=value" entries, for
// ProcessOptions::environment) with `overrides` in place of the variables of
// the same names, and without the variables named in `removed`. The
// overrides come last, in their order.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed = {});

// Sets SIGPIPE to be ignored, once per process: writes to a closed pipe or
// socket then fail with EPIPE instead of ending the process.
void ignoreSigpipe();

// Finds a program on PATH, then in the usual system folders; nothing when
// it is nowhere.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace common
