#pragma once
// One copy of the desktop app per user. The first start takes a lock file in
// the user's runtime folder ($XDG_RUNTIME_DIR, which only the user can enter)
// and listens on a local socket beside it; a later start connects, hands its
// request to the running copy ("show": bring the panel or window forward),
// waits for its "ok" and ends. A copy of another user has other files (its
// own runtime folder), and either end checks the other's user id besides.
//
// A copy that is starting holds the lock a moment before it listens, and one
// that is quitting stops listening before it lets the lock go (with the
// process, once its ports are closed too): a start in between tries again
// until it can hand over or take the lock itself, for at most `patience`. So
// there is never a second listener, and a copy that reopens itself ("Quit &
// Reopen") becomes the running one as soon as the old one has gone.
//
// The headless host claims the same lock: it has no window to bring forward,
// so it answers a later start "headless" instead of "ok", and that start
// ends saying so (Outcome::runningHeadless) rather than claiming a window came
// forward.
//
// The running copy serves its socket on a thread of its own ("app.instance"),
// never on the caller's (the app's panel): each start's connection has a
// short while (`readLimit`) to send its request, and connections are read
// side by side, so one that stays silent or sends slowly holds up neither
// the other starts nor the app.
//
// Not thread-safe: one owner (the app's main thread, or the headless host's);
// the request callback runs on the serving thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/Scheduler.h"

namespace tolvane {

class SingleInstance {
public:
    struct Options {
        // The folder of the lock and the socket; must be the user's own and
        // closed to others (0700).
        std::filesystem::path folder;
        // The files' name: "<name>.lock" and "<name>.socket".
        std::string name = "com.brisalt.tolvane";
        // How long a start waits for a copy that is starting or quitting.
        std::chrono::milliseconds patience{15000};
        // The pause between two tries meanwhile.
        std::chrono::milliseconds retry{100};
        // Called before each pause (tests step in there).
        std::function<void()> waiting;
    };

    enum class Outcome {
        first,            // this is the running copy now: serve() the listener
        handedOver,       // the running copy took the request: end with status 0
        runningHeadless,  // the running copy is the headless host, which shows nothing
        failed,           // neither: `problem` says why
    };
    struct Claim {
        Outcome outcome = Outcome::failed;
        std::string problem;
        // For `handedOver` and `runningHeadless`: the running copy's process.
        pid_t runningProcess = 0;
        // For `first`: the running copy's end of things.
        std::unique_ptr<SingleInstance> instance;
    };

    // The request a later start hands over.
    static constexpr const char* showRequest = "show";
    // What a running copy answers a request it took; the headless host's
    // answer, which has no window to show.
    static constexpr const char* okAnswer = "ok";
    static constexpr const char* headlessAnswer = "headless";
    // How long a start's connection has to send its request once accepted.
    static constexpr std::chrono::milliseconds readLimit{500};
    // Connections read at once; a newer one closes the oldest.
    static constexpr std::size_t maxReading = 32;

    // The user's folder for the lock and the socket: $XDG_RUNTIME_DIR when it
    // is a folder of this user closed to others, else "korvel-<uid>" in the
    // temporary folder (made 0700); none when neither is this user's alone.
    static std::optional<std::filesystem::path> userFolder();
    // Whether `folder` is a real folder (not a link) of `uid` that no one else may enter.
    static bool privateFolder(const std::filesystem::path& folder, uid_t uid);

    static Claim claim(const Options& options, const std::string& request = showRequest);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The listening socket; -1 once closed.
    int listener() const { return listener_; }
    // Starts serving on the "app.instance" thread: each connection of this
    // user that sends its request line within readLimit gets `onRequest`
    // (on that thread) and `answer`; others are closed unanswered. Returns
    // at once; called once. `scheduler` times the read limits.
    void serve(std::function<void(const std::string& request)> onRequest, const char* answer = okAnswer,
               common::Scheduler& scheduler = common::systemScheduler());
    // Connections accepted whose request has not come yet (for tests).
    std::size_t reading() const;
    // Stops serving and listening (the app is quitting): a request under way
    // finishes first. The lock stays until this object goes.
    void stopListening();

    struct Server;

private:
    SingleInstance(int lock, int listener, std::filesystem::path socketPath);

    int lock_;
    int listener_;
    std::filesystem::path socketPath_;
    std::shared_ptr<Server> server_;
};

}  // namespace tolvane
