#pragma once
// The login-screen service as the system runs it, for tests: this test
// program started anew in a child of the test (the service's root part,
// which forks the network engine), running the test case
// "LoginScreenServiceProcess.DISABLED_Run" (which the test program defines:
// LoginWindowHost::run over the Linux platform), under its unit's sandbox as
// far as a test can give one (LoginWindowAccess::sandbox: the capability
// bounding set, no new privileges, a private /tmp into which the test's
// folders are bound, read-only homes), against a logind of the test's, with
// its state copy, log and runtime folders in the test's folder and ports of
// the test's own.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/Core/PortLayout.h"

namespace tolvane::testing {

// Under the thread sanitizer, which starts a thread in every forked child: the
// service's engine then cannot give up root (only a process of one thread
// may), so its tests do not run there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif
inline constexpr const char* kThreadSanitizerSkip =
    "the thread sanitizer starts a thread in a forked child, and privileges are given up only by a process of one "
    "thread";

// The process that listens on TCP `port`, as /proc shows it; 0 when none.
pid_t listenerOf(std::uint16_t port);

// The capabilities the service's unit leaves it (CapabilityBoundingSet=),
// as a mask; none (and a test failure) for a name the test does not know.
std::optional<std::uint64_t> unitCapabilities();

class LoginScreenRun {
public:
    struct Settings {
        // Holds the state copy ("state": identity, "uniqueid", "paired.json"),
        // and gets "logs" and "run".
        std::filesystem::path folder;
        std::string logindAddress;
        std::string account;
        PortLayout ports;
        // Where the greeter's runtime folder lies (/run/user); none: there.
        std::optional<std::filesystem::path> greeterRuntimes;
        // More of the test's folders the service reaches (bound into its /tmp).
        std::vector<std::filesystem::path> folders;
    };
    explicit LoginScreenRun(Settings settings);
    // Kills both processes when they still run.
    ~LoginScreenRun();
    LoginScreenRun(const LoginScreenRun&) = delete;
    LoginScreenRun& operator=(const LoginScreenRun&) = delete;

    // Starts the service; false when its sandbox cannot be made.
    bool start();
    // The process serving HTTPS once it listens (0 when the service ended or
    // 60 s passed first).
    pid_t awaitEngine();
    // Stops the service as systemd does; its exit status.
    int stop();
    std::string log() const;
    pid_t service() const { return service_; }

    // The environment DISABLED_Run reads its settings from.
    static constexpr const char* logindVariable = "TOLVANE_TEST_LOGIND";
    static constexpr const char* accountVariable = "TOLVANE_TEST_ACCOUNT";
    static constexpr const char* stateVariable = "TOLVANE_TEST_STATE";
    static constexpr const char* greeterRuntimesVariable = "TOLVANE_TEST_GREETER_RUNTIMES";

private:
    Settings settings_;
    pid_t service_ = 0;
    pid_t engine_ = 0;
};

}  // namespace tolvane::testing
