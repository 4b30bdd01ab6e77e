#pragma once
// A paired client's "/launch" or "/resume" request, read once into typed
// values: the client's IPv4 address, the session key and its number, the seal
// mask, the mode, and what the client asks of the host (which key makes the
// desktop's shortcuts, whether the host's own sound stays on). Pure: the
// streaming host decides what to do with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "HostCore/GameStream/HTTPRequest.h"
#include "common/Bytes.h"

namespace tolvane {

struct LaunchRequest {
    static constexpr std::string_view ipv4OnlyMessage =
        "Korvel streams over IPv4 only: connect to the Linux computer's IPv4 address";

    // "mode" as width, height and frame rate.
    struct Mode {
        std::int64_t width = 1920;
        std::int64_t height = 1080;
        std::int64_t fps = 60;
        bool operator==(const Mode&) const = default;
    };

    // Why a request is refused: the answer's status and message, and the
    // warning to log (none for a refusal not worth a line).
    struct Refusal {
        int status = 400;
        std::string message;
        std::optional<std::string> warning;
        bool operator==(const Refusal&) const = default;
    };

    std::string path;                  // "/launch" or "/resume"
    std::string clientIP;              // dotted IPv4, an IPv4-mapped address unmapped
    std::optional<std::string> localIP;
    std::optional<std::string> clientFingerprint;  // of the client's certificate
    common::Bytes key;                 // "rikey": 16 bytes
    std::int32_t keyID = 0;            // "rikeyid": its low 32 bits
    int sealMask = 0;                  // "tvseal"
    Mode mode;
    // "tvcmdkey": true for "ctrl" (any case), false for "win", none otherwise.
    std::optional<bool> swapControlAndCommand;
    // "localAudioPlayMode=0": the host's own outputs go quiet while streaming.
    bool muteHostOutputs = false;

    // The request read, or why it is refused. In order: the client must speak
    // IPv4; "rikey" must be 32 hex digits and "rikeyid" a decimal integer;
    // "tvseal" none or a non-negative decimal integer; the mode within what a
    // stream can be.
    static std::variant<LaunchRequest, Refusal> read(const HTTPRequest& request);

    bool resume() const { return path == "/resume"; }
    // The client connects from this computer: through the remote-access
    // agent, or through a tunnel of the person's own (ssh -L).
    bool loopback() const { return clientIP == "127.0.0.1"; }
    // The host's setting for the laptop's Ctrl key, unless the client chose.
    bool swapsControlAndCommand(bool hostSetting) const { return swapControlAndCommand.value_or(hostSetting); }

    // The pieces, free of side effects.

    // "tvseal": no value gives 0; a value that is not a non-negative decimal
    // integer is refused (none); otherwise its low 3 bits.
    static std::optional<int> sealMaskOf(const std::optional<std::string>& text);
    // "mode": the pieces between the x's that are decimal integers; exactly
    // three of them, else 1920x1080x60.
    static Mode modeOf(const std::optional<std::string>& text);
    // Whether a mode lies within what a stream can be (320...8192 by
    // 240...8192 at 10...240 fps).
    static bool inRange(const Mode& mode);
    // "tvcmdkey": "ctrl" (any case) true, "win" false, anything else none.
    static std::optional<bool> commandKeyOf(const std::optional<std::string>& tvcmdkey);
    // A decimal integer with an optional sign, within 64 bits.
    static std::optional<std::int64_t> decimalInteger(std::string_view text);
};

}  // namespace tolvane
