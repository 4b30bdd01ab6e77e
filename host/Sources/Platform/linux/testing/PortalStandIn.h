#pragma once
// A stand-in desktop portal for tests, on a private session of its own: a
// private D-Bus bus, PipeWire and WirePlumber on a private runtime folder,
// and a service owning org.freedesktop.portal.Desktop that speaks the
// ScreenCast and RemoteDesktop portals as xdg-desktop-portal does: each call
// names a Request object and answers through its Response signal; sessions
// have handles; a start hands out a new restore token and the streams, whose
// PipeWire node is a real one (the test's PipeWirePainter); OpenPipeWireRemote
// hands out a connection to the private PipeWire daemon. What the portal was
// told (options, tokens, Notify calls) is recorded; its answers can be
// scripted (a response code per method, a node id that does not exist).
// Skipped without dbus-daemon, pipewire or wireplumber.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/testing/BusService.h"
#include "common/testing/PipeWireSession.h"

namespace tolvane::platform::testing {

class PortalStandIn {
public:
    static bool available();
    // Nothing (and `why`) when a part does not start.
    static std::unique_ptr<PortalStandIn> start(std::string& why);
    ~PortalStandIn();

    const std::string& busAddress() const { return session_->busAddress(); }
    const std::string& pipeWireSocket() const { return session_->pipeWireSocket(); }

    // What one Select*/Start call was given.
    struct Call {
        std::string interface;  // "ScreenCast", "RemoteDesktop"
        std::string method;
        std::optional<std::string> restoreToken;
        std::optional<std::uint32_t> persistMode;
        std::optional<std::uint32_t> types;
        std::optional<std::uint32_t> cursorMode;
    };

    // Scripting (any thread).
    // A response the portal never sends: the request stays unanswered.
    static constexpr std::uint32_t kSilent = 99;
    void respond(const std::string& method, std::uint32_t response);  // 0 granted, 1 refused, 2 cancelled, kSilent
    void shareNode(std::uint32_t node, int width, int height);
    void grantDevices(std::uint32_t devices);
    // Closes every open session (their Closed signal).
    void closeSessions();

    // What was received.
    std::vector<Call> calls() const;
    // The RemoteDesktop Notify calls, one line each ("NotifyKeyboardKeycode 30 1").
    std::vector<std::string> notifications() const;
    void clearRecords();
    // The restore tokens handed out, in order.
    std::vector<std::string> tokensGiven() const;

private:
    PortalStandIn() = default;
    int request(sd_bus_message* m, const std::string& interface, const std::string& method);
    std::vector<BusService::Method> methods();

    std::unique_ptr<common::testing::PipeWireSession> session_;
    std::unique_ptr<BusService> service_;

    mutable std::mutex mutex_;
    std::map<std::string, std::uint32_t> responses_;
    std::uint32_t node_ = 0;
    int width_ = 0, height_ = 0;
    std::uint32_t devices_ = 3;
    std::vector<Call> calls_;
    std::vector<std::string> notifications_;
    std::vector<std::string> tokens_;
    std::vector<std::string> sessions_;
    unsigned counter_ = 0;
};

}  // namespace tolvane::platform::testing
