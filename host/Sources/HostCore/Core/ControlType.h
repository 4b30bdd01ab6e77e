#pragma once
// The types of the control stream's messages, one table for every layer that
// reads or writes one (the 0x52xx types are the host's own extensions). Part
// of the wire format.

#include <cstdint>

namespace tolvane::ControlType {

inline constexpr std::uint16_t termination = 0x0109;
inline constexpr std::uint16_t ping = 0x0200;
inline constexpr std::uint16_t input = 0x0206;
inline constexpr std::uint16_t lostFrames = 0x0301;
inline constexpr std::uint16_t keyframeRequest = 0x0302;
inline constexpr std::uint16_t start = 0x0307;
inline constexpr std::uint16_t qualityReport = 0x5201;
inline constexpr std::uint16_t qualityChange = 0x5202;
inline constexpr std::uint16_t clipboardChunk = 0x5210;
inline constexpr std::uint16_t clipboardOffer = 0x5211;
inline constexpr std::uint16_t pasteFilesRequest = 0x5212;
inline constexpr std::uint16_t displayList = 0x5220;
inline constexpr std::uint16_t showDisplay = 0x5221;
inline constexpr std::uint16_t screenLockState = 0x5230;
inline constexpr std::uint16_t restartRequest = 0x5231;
inline constexpr std::uint16_t restartReply = 0x5232;
inline constexpr std::uint16_t microphoneListening = 0x5240;
inline constexpr std::uint16_t hostSettingChange = 0x5270;
inline constexpr std::uint16_t hostSettings = 0x5271;

}  // namespace tolvane::ControlType
