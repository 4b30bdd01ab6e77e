// What travels inside the control stream's sealed frames: routing of received
// messages to the stream's callbacks, and the input message.

#include <string>

#include "HostCore/Streaming/ControlStream.h"
#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane {

using common::ByteView;

namespace {

constexpr const char* kControlMessagesCategory = "control";

// Input event kinds (u32 little-endian at offset 8 of the input message).
constexpr std::uint32_t kKeyDown = 0x00000003;
constexpr std::uint32_t kKeyUp = 0x00000004;
constexpr std::uint32_t kMouseAbsolute = 0x00000005;
constexpr std::uint32_t kMouseRelative = 0x00000007;
constexpr std::uint32_t kButtonDown = 0x00000008;
constexpr std::uint32_t kButtonUp = 0x00000009;
constexpr std::uint32_t kScrollVertical = 0x0000000A;
constexpr std::uint32_t kScrollHorizontal = 0x55000001;
constexpr std::uint32_t kText = 0x00000017;

// Two bytes at offset, high byte first, read as two's complement: FF FE gives 0xFFFE, which is -2.
// Nothing is bounds-checked here, so the caller must have made sure that offset + 2 lies within
// the body.
std::int16_t i16be(ByteView body, std::size_t offset) {
    return static_cast<std::int16_t>(common::loadBE16(body.data() + offset));
}

}  // namespace

// Takes the whole message, 4-byte header included, because the kind sits at offset 8 and the body
// at 12. The kind is little-endian while the 16-bit fields of the body are big-endian. A body that
// is too short or a kind not listed gives nullopt; bytes beyond the needed ones are ignored.
std::optional<InputEvent> ControlStream::parseInput(ByteView message) {
    if (message.size() < 12) return std::nullopt;
    const std::uint32_t kind = common::loadLE32(message.data() + 8);
    const ByteView body = message.subspan(12);
    switch (kind) {
        case kKeyDown:
        case kKeyUp: {
            if (body.size() < 4) return std::nullopt;
            const std::uint8_t vk = body[1];
            // Codes 0 and 0xFF never become key events, whether down or up.
            if (vk == 0 || vk == 0xFF) return std::nullopt;
            return input::Key{vk, kind == kKeyDown, body[3]};
        }
        case kMouseAbsolute:
            // Bytes 4 and 5 of the body are skipped; the last field starts at 8, hence the minimum
            // of 10.
            if (body.size() < 10) return std::nullopt;
            return input::MouseAbsolute{i16be(body, 0), i16be(body, 2), i16be(body, 6), i16be(body, 8)};
        case kMouseRelative:
            if (body.size() < 4) return std::nullopt;
            return input::MouseRelative{i16be(body, 0), i16be(body, 2)};
        case kButtonDown:
        case kButtonUp:
            if (body.empty()) return std::nullopt;
            return input::MouseButton{body[0], kind == kButtonDown};
        case kScrollVertical:
            if (body.size() < 2) return std::nullopt;
            return input::ScrollVertical{i16be(body, 0)};
        case kScrollHorizontal:
            if (body.size() < 2) return std::nullopt;
            return input::ScrollHorizontal{i16be(body, 0)};
        case kText: {
            std::string text;
            text.reserve(body.size());
            for (auto b : body) {
                // Zero bytes are dropped wherever they stand, so 68 00 69 00 becomes "hi".
                if (b != 0) text.push_back(static_cast<char>(b));
            }
            // Checked once the zeros are gone: a body of zeros alone yields no event, and one
            // malformed sequence discards the whole text.
            if (text.empty() || !common::isValidUtf8(text)) return std::nullopt;
            return input::Text{std::move(text)};
        }
        default:
            return std::nullopt;
    }
}

// Called by receive() once a frame has been decrypted and its sequence number accepted. The
// observer's callbacks run right here, on the thread that services the host, so a slow one holds
// up the stream.
void ControlStream::dispatch(ByteView message) {
    // Returns before lastPing_ is touched, so so short a message does not count as a sign of life.
    if (message.size() < 4) return;
    const std::uint16_t type = common::loadLE16(message.data());
    const ByteView payload = message.subspan(4);
    switch (type) {
        case ControlType::termination:
            end("client ended the session", false);
            break;
        // Needs no work of its own: the line after the switch notes the time.
        case ControlType::ping:
            break;
        case ControlType::input:
            // Gets message rather than payload, since parseInput() counts its offsets from the
            // header.
            if (auto event = parseInput(message); event && observer_.input) observer_.input(*event);
            break;
        case ControlType::lostFrames:
            // The length only decides whether the range can be logged (the last number ends at
            // byte 16); the keyframe is requested either way.
            if (message.size() >= 16) {
                Log::info(kControlMessagesCategory, "client lost frames " + std::to_string(common::loadLE32(message.data() + 4)) +
                                         "..." + std::to_string(common::loadLE32(message.data() + 12)) +
                                         ", sending a keyframe");
            }
            if (observer_.keyframeRequest) observer_.keyframeRequest();
            break;
        case ControlType::keyframeRequest:
            Log::info(kControlMessagesCategory, "client asked for a keyframe");
            if (observer_.keyframeRequest) observer_.keyframeRequest();
            break;
        case ControlType::start:
            Log::info(kControlMessagesCategory, "start");
            if (observer_.start) observer_.start();
            break;
        case ControlType::qualityReport:
            if (auto report = QualityReport::decode(payload); report && observer_.qualityReport)
                observer_.qualityReport(*report);
            break;
        case ControlType::clipboardChunk:
            // The payload is a view into receive()'s local buffer, valid only during the call.
            if (observer_.clipboard) observer_.clipboard(payload);
            break;
        default:
            // Types 0x5200 to 0x52FF not handled above go to the extension callback; other unknown
            // types are ignored.
            if ((type >> 8) == 0x52 && observer_.extension) observer_.extension(type, payload);
            break;
    }
    // Any message of at least 4 bytes, even an unknown one, restarts the limit after which turn()
    // ends the session.
    lastPing_ = clock_.now();
}

std::string describe(const InputEvent& event) {
    struct Describer {
        std::string operator()(const input::Key& e) const {
            return "key(vk:" + std::to_string(e.vk) + " down:" + (e.down ? "true" : "false") +
                   " modifiers:" + std::to_string(e.modifiers) + ")";
        }
        std::string operator()(const input::MouseRelative& e) const {
            return "mouseRelative(dx:" + std::to_string(e.dx) + " dy:" + std::to_string(e.dy) + ")";
        }
        std::string operator()(const input::MouseAbsolute& e) const {
            return "mouseAbsolute(x:" + std::to_string(e.x) + " y:" + std::to_string(e.y) +
                   " refWidth:" + std::to_string(e.refWidth) + " refHeight:" + std::to_string(e.refHeight) + ")";
        }
        std::string operator()(const input::MouseButton& e) const {
            return "mouseButton(id:" + std::to_string(e.id) + " down:" + (e.down ? "true" : "false") + ")";
        }
        std::string operator()(const input::ScrollVertical& e) const {
            return "scrollVertical(" + std::to_string(e.amount) + ")";
        }
        std::string operator()(const input::ScrollHorizontal& e) const {
            return "scrollHorizontal(" + std::to_string(e.amount) + ")";
        }
        std::string operator()(const input::Text& e) const { return "text(" + Log::escaped(e.text) + ")"; }
    };
    // Every alternative of InputEvent needs an overload in Describer, or this does not compile.
    return std::visit(Describer{}, event);
}

}  // namespace tolvane
