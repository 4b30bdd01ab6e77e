#pragma once
// One engine as a client walks up to it, for the end-to-end tests and the
// session-start benchmark: the engine started over a platform on ports of
// its own, its PIN typed by a scripted dialog, and a paired client that
// launches and negotiates a stream over RTSP.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/Engine/EngineContext.h"
#include "HostCore/Engine/HostController.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/Streaming/testing/ControlTestClient.h"
#include "HostCore/Streaming/testing/SessionTesting.h"
#include "Platform/Platform.h"
#include "Platform/sim/SimPinPrompt.h"
#include "common/Bytes.h"
#include "common/testing/TempDir.h"

namespace tolvane::testing {

// The launch's key ("rikey") and the stream every launch asks for
// (1920x1080 at 60 fps, 20 Mbit/s).
extern const std::string kKeyHex;
extern const std::string kSdp;

// An engine in a folder of its own over `platform` (the sim one by default),
// started; shut down, and its streaming host idle, when it goes.
struct EngineRoad {
    common::testing::TempDir dir;
    common::testing::ScopedEnv logsEnv{"VDHOST_LOGS_DIR", (dir.path() / "logs").c_str()};
    MainLoopThread main;
    platform::Platform platform;
    std::shared_ptr<platform::SimPinPrompt> dialogs = std::make_shared<platform::SimPinPrompt>();
    const PortLayout ports;
    // The engine's own context: nothing of it is shared with another road.
    std::unique_ptr<EngineContext> context;
    std::unique_ptr<HostController> engine;

    // `beforeStart` runs once the engine is built, before it starts.
    explicit EngineRoad(platform::Platform p = platform::makeSimPlatform(),
                        const std::function<void(EngineRoad&)>& beforeStart = {});
    ~EngineRoad();

    // Sends `request` to the RTSP port; the answer.
    std::string rtsp(const std::string& request) const;
};

// Host messages of the control stream until one of `type` (5 s at most).
std::optional<common::Bytes> nextControlMessage(ControlTestClient& client, std::uint16_t type);

// The value of header `name` in an RTSP answer; empty when it has none.
std::string rtspHeader(const std::string& answer, const std::string& name);

// A paired client for `road`, paired by the PIN typed at the host.
std::unique_ptr<GameStreamTestClient> pairedClient(EngineRoad& road);

// Launches at 1920x1080 and negotiates the stream `sdp` asks for over RTSP
// (OPTIONS to PLAY, each answer checked); answers the connect number.
std::uint32_t launchAndNegotiate(EngineRoad& road, const GameStreamTestClient& client,
                                 const std::string& sdp = kSdp);
// The same with an engine on `ports` (in another process).
std::uint32_t launchAndNegotiate(const PortLayout& ports, const GameStreamTestClient& client,
                                 const std::string& sdp = kSdp);

}  // namespace tolvane::testing
