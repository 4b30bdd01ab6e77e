/*
 * Translates a client key number by a lookup in one of two constant maps. Each map is built on the
 * first call that needs it and lives until the program ends, so the returned references stay
 * valid. The two lookups are independent: neither falls back on the other, and a key missing from
 * a map gives an empty optional.
 */
#include "HostCore/Streaming/Keymap.h"

#include <array>
#include <utility>

namespace tolvane {

namespace {

std::unordered_map<std::uint8_t, std::uint16_t> buildTable() {
    std::unordered_map<std::uint8_t, std::uint16_t> t;
    // Pairs consecutive keys with the codes by position: 0x7C is 12 past 0x70, so it gets the 13th
    // code, 105. Adding or removing a code in the middle shifts the codes of the keys behind it.
    auto run = [&t](std::uint8_t first, std::initializer_list<std::uint16_t> codes) {
        std::uint8_t key = first;
        for (auto code : codes) t.emplace(key++, code);
    };
    // Letters A to Z.
    run(0x41, {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6});
    // Digits 0 to 9.
    run(0x30, {29, 18, 19, 20, 21, 23, 22, 26, 28, 25});
    // F1 to F20.
    run(0x70, {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90});
    // Keypad 0 to 9.
    run(0x60, {82, 83, 84, 85, 86, 87, 88, 89, 91, 92});
    // Single keys.
    static constexpr std::array<std::pair<std::uint8_t, std::uint16_t>, 49> singles{{
        {0x08, 51},  {0x09, 48},  {0x0D, 36},  {0x1B, 53},  {0x20, 49},  {0x21, 116}, {0x22, 121},
        {0x23, 119}, {0x24, 115}, {0x25, 123}, {0x26, 126}, {0x27, 124}, {0x28, 125}, {0x2D, 114},
        {0x2E, 117}, {0x0C, 71},  {0x90, 71},  {0x14, 57},  {0x2C, 105}, {0x91, 107}, {0x13, 113},
        {0x10, 56},  {0xA0, 56},  {0xA1, 60},  {0x11, 59},  {0xA2, 59},  {0xA3, 62},  {0x12, 58},
        {0xA4, 58},  {0xA5, 61},  {0x5B, 55},  {0x5C, 54},  {0x6A, 67},  {0x6B, 69},  {0x6D, 78},
        {0x6E, 65},  {0x6F, 75},  {0xBA, 41},  {0xBB, 24},  {0xBC, 43},  {0xBD, 27},  {0xBE, 47},
        {0xBF, 44},  {0xC0, 50},  {0xDB, 33},  {0xDC, 42},  {0xDD, 30},  {0xDE, 39},  {0xE2, 10},
    }};
    // An entry already present wins over a later emplace, so a key repeated here would silently
    // keep the code from its run.
    for (auto [key, code] : singles) t.emplace(key, code);
    return t;
}

}  // namespace

const std::unordered_map<std::uint8_t, std::int32_t>& Keymap::media() {
    static const std::unordered_map<std::uint8_t, std::int32_t> m{
        {0xAD, 7},   // volume mute -> mute
        {0xAE, 1},   // volume down -> sound down
        {0xAF, 0},   // volume up -> sound up
        {0xB0, 17},  // next track -> next
        {0xB1, 18},  // previous track -> previous
        {0xB3, 16},  // play/pause -> play
    };
    return m;
}

const std::unordered_map<std::uint8_t, std::uint16_t>& Keymap::table() {
    static const auto t = buildTable();
    return t;
}

// Zero is a real result (0xAF gives 0), so callers must test whether there is a value, not whether
// it is nonzero.
std::optional<std::int32_t> Keymap::mediaKey(std::uint8_t clientKey) {
    const auto& m = media();
    if (auto it = m.find(clientKey); it != m.end()) return it->second;
    return std::nullopt;
}

// Here too zero is a real code: 0x41 gives 0.
std::optional<std::uint16_t> Keymap::macKey(std::uint8_t clientKey) {
    const auto& t = table();
    if (auto it = t.find(clientKey); it != t.end()) return it->second;
    return std::nullopt;
}

}  // namespace tolvane
