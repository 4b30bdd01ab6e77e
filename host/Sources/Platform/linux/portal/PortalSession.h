#pragma once
// One session of the desktop portal (org.freedesktop.portal.Desktop on the
// session bus), for compositors that serve their picture and input only
// through it (KDE Plasma and others). A ScreenCast session shares one
// monitor; a RemoteDesktop session takes keyboard and pointer and shares a
// monitor too, because the portal places the pointer only in a shared
// stream's space.
//
// Each step is a portal request: the call names a Request object and the
// answer comes later as its Response signal (0 granted, 1 the person said no
// in the portal's dialog, 2 the portal ended it). The first session asks the
// person in a dialog; it is made to persist (persist_mode 2, until revoked)
// and the portal's restore token, handed in next time, brings the same
// choice back without a dialog. A token is good for one session: after every
// start the new one replaces it (restoreToken()).
//
// Blocking: open() waits for the portal's answers, and a dialog waits for the
// person (at most `answerLimit`). Not thread-safe: its owner serialises the
// calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/IoLoop.h"
#include "common/Status.h"

struct sd_bus_message;

namespace tolvane::platform {

// A stream the portal shares: a PipeWire node, and where it lies in the
// compositor's space (logical pixels), when the portal says.
struct PortalStream {
    std::uint32_t node = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PortalStream&) const = default;
};

class PortalSession {
public:
    enum class Kind { screenCast, remoteDesktop };
    // Device bits of the RemoteDesktop portal.
    static constexpr std::uint32_t keyboard = 1;
    static constexpr std::uint32_t pointer = 2;

    struct Options {
        Kind kind = Kind::screenCast;
        // The bus to use; the user's session bus when none.
        std::optional<std::string> busAddress;
        // Whether the compositor draws the pointer into the picture.
        bool cursor = false;
        // The token of an earlier session's grant.
        std::optional<std::string> restoreToken;
        // How long a request may wait for its answer (a dialog, for the person).
        std::chrono::milliseconds answerLimit = std::chrono::minutes(2);
    };

    // What stood in the way.
    enum class Failure { unreachable, refused, cancelled, failed };

    // A started session, or why not when the portal cannot be reached,
    // refuses, is cancelled or shares nothing (what kind of failure as
    // portalFailureStatus says it; portalFailureOf reads it back). A
    // request not answered within `answerLimit` is closed, and a dialog the
    // portal showed for it goes; a start so is timedOut (the portal asked in
    // its dialog), another request failed.
    static common::StatusOr<std::unique_ptr<PortalSession>> open(const Options& options);
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // What the Start request's results (an a{sv}) say; what does not read
    // as expected is passed over.
    struct StartResults {
        std::vector<PortalStream> streams;
        std::uint32_t devices = 0;
        std::optional<std::string> restoreToken;
    };
    static StartResults readStartResults(sd_bus_message* results);

    const std::vector<PortalStream>& streams() const;
    // The devices the portal granted (keyboard | pointer); 0 for a screen cast.
    std::uint32_t devices() const;
    // The token that brings this grant back next time, when the portal gave one.
    const std::optional<std::string>& restoreToken() const;

    // A connection to the PipeWire daemon that sees only this session's
    // streams (the caller owns the descriptor), or why the portal refused.
    common::StatusOr<int> openPipeWireRemote();

    // Whether the portal closed the session (reads what the bus has).
    bool closed();
    // Tells `closed` on `loop` once the portal closes the session or the bus
    // to it breaks: at once where that happened already. From then on the
    // session's bus is served on `loop` (its Closed signal handled there as
    // it comes), and the session is used and destroyed there; nothing is
    // told after it goes.
    void whenClosed(common::IoLoop& loop, std::function<void()> closed);

    // Calls a RemoteDesktop Notify method with the session and empty options
    // first, then `types` and the values (sd-bus's append form), waiting at
    // most half a second. A refusal names the method and the bus's error;
    // success allocates nothing.
    common::Status notify(const char* method, const char* types, ...);

    struct Impl;

private:
    PortalSession();
    std::unique_ptr<Impl> impl_;
};

const char* portalFailureName(PortalSession::Failure failure);
// What stood in the way as a status with `message`: unreachable is
// unavailable, refused permissionDenied, cancelled cancelled, failed failed.
common::Status portalFailureStatus(PortalSession::Failure failure, std::string message);
// The failure a status of portalFailureStatus's stands for.
PortalSession::Failure portalFailureOf(const common::Status& status);

class UserDefaults;

// Where one kind of grant's restore token is kept between runs: in the
// host's saved settings (a file of mode 0600) under `key`. The token is never
// logged. Thread-safe.
class PortalGrant {
public:
    PortalGrant(std::shared_ptr<UserDefaults> defaults, std::string key);
    std::optional<std::string> token() const;
    void keep(const std::optional<std::string>& token);
    // Whether a grant was kept (it may since have been revoked by the person).
    bool granted() const { return token().has_value(); }

    // Opens a session with the kept grant and keeps the new one, or answers
    // PortalSession::open's failure (portalFailureOf reads its kind); a
    // refusal forgets the kept grant, and so does a kept grant whose start
    // the portal did not answer in time (it asked in a dialog instead). One
    // at a time: a token is good for one session.
    common::StatusOr<std::unique_ptr<PortalSession>> open(PortalSession::Options options);

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
    std::mutex opening_;
};

}  // namespace tolvane::platform
