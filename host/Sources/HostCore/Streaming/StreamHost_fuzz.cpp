// Feeds arbitrary "/launch" and "/resume" request targets to the launch's
// query readers, as a paired client's request reaches them, and checks what
// they promise: the key and its number, the seal mask and the mode are
// either refused or exactly what the text says; an accepted mode lies within
// a stream's range and the display size started from it never grows; the
// refusal text names the status and keeps the client's text from breaking
// out of its attribute.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "HostCore/GameStream/HTTPParser.h"
#include "HostCore/Streaming/StreamHost.h"
#include "common/Bytes.h"
#include "common/Strings.h"

namespace {

using namespace tolvane;

std::optional<std::string> item(const HTTPParser::Target& target, const char* name) {
    const auto it = target.query.find(name);
    if (it == target.query.end()) return std::nullopt;
    return it->second;
}

// What a decimal integer with an optional sign reads as, by another route.
std::optional<std::int64_t> expectedInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void checkInteger(std::string_view text) {
    if (StreamHost::decimalInteger(text) != expectedInteger(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte: a round trip for the tunnel's link, and which path.
    const double rtt = double(data[0]) * 1.5;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto target = HTTPParser::splitTarget((data[0] & 1 ? "/resume?" : "/launch?") + rest);

    // 2. The key and its number.
    if (const auto rikey = item(target, "rikey")) {
        if (const auto key = common::fromHex(*rikey); key && key->size() * 2 != rikey->size()) std::abort();
    }
    if (const auto rikeyid = item(target, "rikeyid")) checkInteger(*rikeyid);

    // 3. The seal mask: none given is 0; a non-negative integer gives its low bits.
    const auto sealText = item(target, "tvseal");
    if (sealText) checkInteger(*sealText);
    const auto seal = StreamHost::sealMask(sealText);
    if (!sealText) {
        if (seal != 0) std::abort();
    } else {
        const auto value = expectedInteger(*sealText);
        const bool refused = !value || *value < 0;
        if (refused != !seal.has_value()) std::abort();
        if (seal && *seal != int(*value & 7)) std::abort();
    }

    // 4. The mode, and the display size started from it.
    const auto modeText = item(target, "mode");
    const StreamHost::Mode m = StreamHost::mode(modeText);
    if (modeText) {
        int numbers = 0;
        for (const auto& piece : common::split(*modeText, 'x', false)) numbers += expectedInteger(piece) ? 1 : 0;
        if (numbers != 3 && !(m == StreamHost::Mode{})) std::abort();
    }
    const bool inRange = StreamHost::modeInRange(m);
    if (inRange != (m.width >= 320 && m.width <= 8192 && m.height >= 240 && m.height <= 8192 && m.fps >= 10 &&
                    m.fps <= 240))
        std::abort();
    if (inRange) {
        const RoamwiseLink link{"relay", rtt, 0, ""};
        for (const bool tunneled : {false, true}) {
            const auto start = StreamHost::startSize(m.width, m.height, tunneled, link);
            if (start.width <= 0 || start.height <= 0 || start.width > m.width || start.height > m.height) std::abort();
            if (!tunneled && (start.width != m.width || start.height != m.height || start.note)) std::abort();
        }
    }

    // The command key choice follows only "ctrl" and "win".
    const auto cmdKey = item(target, "tvcmdkey");
    for (const bool setting : {false, true}) {
        const bool swap = StreamHost::swapControlAndCommandFor(cmdKey, setting);
        const std::string lower = common::toLowerAscii(cmdKey.value_or(""));
        if (swap != (cmdKey && lower == "ctrl" ? true : cmdKey && lower == "win" ? false : setting)) std::abort();
    }

    // The refusal answer: the client's text stays inside its attribute.
    const auto answer = StreamHost::errorAnswer(400, "mode " + modeText.value_or("") + " is out of range");
    const std::string xml(answer.body.begin(), answer.body.end());
    const std::string head = "<root status_code=\"400\" status_message=\"";
    if (xml.rfind(head, 0) != 0 || xml.size() < head.size() + 3 || xml.compare(xml.size() - 3, 3, "\"/>") != 0)
        std::abort();
    const std::string message = xml.substr(head.size(), xml.size() - head.size() - 3);
    if (message.find_first_of("<>\"") != std::string::npos) std::abort();
    return 0;
}
