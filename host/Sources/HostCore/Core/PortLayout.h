#pragma once
// Every port of the host: a fixed base plus one offset, the process's offset
// read from VDHOST_PORT_OFFSET.

#include <cstdint>
#include <optional>
#include <string>

#include "common/Status.h"

namespace tolvane {

struct PortLayout {
    static constexpr std::uint16_t httpsBase = 47984;
    static constexpr std::uint16_t httpBase = 47989;
    static constexpr std::uint16_t videoBase = 47998;
    static constexpr std::uint16_t controlBase = 47999;
    static constexpr std::uint16_t audioBase = 48000;
    static constexpr std::uint16_t rtspBase = 48010;
    static constexpr std::uint16_t micBase = 48111;
    static constexpr std::uint16_t filesBase = 48112;
    // The largest offset that keeps every port below 65536.
    static constexpr std::uint16_t maxOffset = 65535 - filesBase;

    // The process's port offset, read once from VDHOST_PORT_OFFSET: an
    // optional "+" and decimal digits fitting 16 bits; anything else is 0.
    static std::uint16_t processOffset();
    static std::uint16_t parseOffset(const std::optional<std::string>& text);
    // The process's ports.
    static PortLayout process() { return PortLayout{processOffset()}; }

    std::uint16_t offset = 0;

    // False when some port would pass 65535; the ports below are then
    // meaningless and the host must not start.
    bool fits() const { return offset <= maxOffset; }
    // Success when every port fits; otherwise invalidArgument, whose message
    // names the offset, the file port it would give and the largest offset
    // that fits.
    common::Status check() const;
    std::uint16_t https() const { return port(httpsBase); }
    std::uint16_t http() const { return port(httpBase); }
    std::uint16_t video() const { return port(videoBase); }
    std::uint16_t control() const { return port(controlBase); }
    std::uint16_t audio() const { return port(audioBase); }
    std::uint16_t rtsp() const { return port(rtspBase); }
    std::uint16_t mic() const { return port(micBase); }
    std::uint16_t files() const { return port(filesBase); }

private:
    std::uint16_t port(std::uint16_t base) const { return static_cast<std::uint16_t>(base + offset); }
};

}  // namespace tolvane
