#pragma once
// What the app shows a person about a failure: a kind, a one-line summary, a
// next step, and the technical text as received. Built from the engine's and
// the system's texts by plain functions without state.

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

struct FriendlyProblem {
    enum class Kind { portInUse, screenRecording, noDisplay, certificate, cancelled, other };

    Kind kind = Kind::other;
    std::string summary;
    std::string nextStep;
    std::string details;

    bool operator==(const FriendlyProblem&) const = default;

    // An engine start-up error's description.
    static FriendlyProblem startup(std::string_view text);
    // The engine's running-problem summary.
    static FriendlyProblem running(std::string_view summary);
    // A failed administrator script; `change` names what was being changed.
    // None when the person cancelled.
    static std::optional<FriendlyProblem> admin(std::string_view error, std::string_view change);
    // A failed install or removal of the login-window host; none when cancelled.
    static std::optional<FriendlyProblem> loginWindow(std::string_view error, bool turningOn);
    // A remote-access error message.
    static FriendlyProblem roamwise(std::string_view message);

    // The first run of 4 or 5 digits in `text` that reads as a port from 1024
    // to 65535; none when there is none.
    static std::optional<int> firstPort(std::string_view text);
    // Whether an administrator script's error means the person cancelled:
    // "Cancelled.", an error ending in "(-128)", one saying "user canceled",
    // or any text that holds "-128".
    static bool isCancellation(std::string_view error);
    // Whether an administrator script failed because pkexec, which asks for
    // the administrator's password, isn't installed.
    static bool isMissingPkexec(std::string_view error);
    // The Debian package that installs pkexec (Debian 12; "policykit-1" is
    // the transitional package that brings it in).
    static constexpr const char* pkexecPackage = "pkexec";
};

}  // namespace tolvane
