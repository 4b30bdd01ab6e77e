/*
 * Finds the text a key press types by searching a flat byte table. makeLayout() writes that table
 * and characters() reads it, so a change to the record form must be made in both. currentLayout()
 * feeds makeLayout() from the platform's keys, usLayout() from a built-in list. Only the US layout
 * is kept between calls.
 */
#include "HostCore/System/KeyText.h"

#include "Platform/KeyboardLayout.h"

namespace tolvane::KeyText {

// A missing source, a failed read and an empty key list all give the same nothing, so a returned
// layout holds at least one record. Its keyboardType is makeLayout()'s default.
std::optional<Layout> currentLayout(platform::KeyboardLayout* source) {
    if (!source) return std::nullopt;
    const auto keys = source->currentKeys();
    if (!keys || keys->empty()) return std::nullopt;
    std::vector<Entry> entries;
    entries.reserve(keys->size());
    for (const auto& k : *keys) entries.push_back({k.keyCode, k.modifiers, k.text});
    return makeLayout(entries);
}

Layout makeLayout(const std::vector<Entry>& entries, std::uint32_t keyboardType) {
    Layout layout;
    layout.keyboardType = keyboardType;
    for (const auto& e : entries) {
        // The cut has to agree with characters(), which gives up on the table at a count above 8.
        const std::size_t n = std::min<std::size_t>(e.text.size(), 8);
        layout.data.push_back(static_cast<std::uint8_t>(e.keyCode & 0xFF));
        layout.data.push_back(static_cast<std::uint8_t>(e.keyCode >> 8));
        layout.data.push_back(e.modifiers);
        layout.data.push_back(static_cast<std::uint8_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            layout.data.push_back(static_cast<std::uint8_t>(e.text[i] & 0xFF));
            layout.data.push_back(static_cast<std::uint8_t>(e.text[i] >> 8));
        }
    }
    return layout;
}

std::optional<std::u16string> characters(std::uint16_t keyCode, std::uint64_t flags, const Layout& layout) {
    if (flags & (controlFlag | commandFlag)) return std::nullopt;
    // Other flag bits are ignored. Shift with Caps Lock, 0x30000, gives state 0x06, and only a
    // record with exactly that state matches.
    std::uint8_t state = 0;
    if (flags & shiftFlag) state |= 0x02;
    if (flags & optionFlag) state |= 0x08;
    if (flags & capsLockFlag) state |= 0x04;
    const auto& d = layout.data;
    std::size_t i = 0;
    while (i + 4 <= d.size()) {
        const std::uint16_t code = static_cast<std::uint16_t>(d[i] | (d[i + 1] << 8));
        const std::uint8_t mods = d[i + 2];
        const std::size_t n = d[i + 3];
        // Keeps the reads below inside the data. Records are checked as they are reached, so a
        // match ahead of the damage is still returned.
        if (n > 8 || i + 4 + 2 * n > d.size()) return std::nullopt;  // a damaged table translates nothing
        if (code == keyCode && mods == state) {
            if (n == 0) return std::nullopt;
            std::u16string text;
            for (std::size_t k = 0; k < n; ++k) {
                text.push_back(static_cast<char16_t>(d[i + 4 + 2 * k] | (d[i + 5 + 2 * k] << 8)));
            }
            // The first unit alone decides: Return's 0x0D is found in the US table and dropped
            // here.
            if (text[0] < 0x20 || text[0] == 0x7F) return std::nullopt;
            return text;
        }
        i += 4 + 2 * n;
    }
    return std::nullopt;
}

const Layout& usLayout() {
    static const Layout layout = [] {
        // Mac virtual key codes of the ANSI keyboard.
        struct Key {
            std::uint16_t code;
            char plain;
            char shifted;
        };
        static const Key keys[] = {
            {0, 'a', 'A'},   {1, 's', 'S'},   {2, 'd', 'D'},   {3, 'f', 'F'},   {4, 'h', 'H'},   {5, 'g', 'G'},
            {6, 'z', 'Z'},   {7, 'x', 'X'},   {8, 'c', 'C'},   {9, 'v', 'V'},   {11, 'b', 'B'},  {12, 'q', 'Q'},
            {13, 'w', 'W'},  {14, 'e', 'E'},  {15, 'r', 'R'},  {16, 'y', 'Y'},  {17, 't', 'T'},  {18, '1', '!'},
            {19, '2', '@'},  {20, '3', '#'},  {21, '4', '$'},  {22, '6', '^'},  {23, '5', '%'},  {24, '=', '+'},
            {25, '9', '('},  {26, '7', '&'},  {27, '-', '_'},  {28, '8', '*'},  {29, '0', ')'},  {30, ']', '}'},
            {31, 'o', 'O'},  {32, 'u', 'U'},  {33, '[', '{'},  {34, 'i', 'I'},  {35, 'p', 'P'},  {37, 'l', 'L'},
            {38, 'j', 'J'},  {39, '\'', '"'}, {40, 'k', 'K'},  {41, ';', ':'},  {42, '\\', '|'}, {43, ',', '<'},
            {44, '/', '?'},  {45, 'n', 'N'},  {46, 'm', 'M'},  {47, '.', '>'},  {49, ' ', ' '},  {50, '`', '~'},
        };
        std::vector<Entry> entries;
        for (const auto& k : keys) {
            // Caps Lock swaps letters only: key 18 types 1 with it and ! with Shift added, while
            // key 12 types Q and then q.
            const bool letter = k.plain >= 'a' && k.plain <= 'z';
            entries.push_back({k.code, 0x00, std::u16string(1, char16_t(k.plain))});
            entries.push_back({k.code, 0x02, std::u16string(1, char16_t(k.shifted))});
            entries.push_back({k.code, 0x04, std::u16string(1, char16_t(letter ? k.shifted : k.plain))});
            entries.push_back({k.code, 0x06, std::u16string(1, char16_t(letter ? k.plain : k.shifted))});
        }
        // Return, Tab, Escape and Delete type control characters.
        for (const auto& [code, c] : {std::pair<std::uint16_t, char16_t>{36, 0x0D}, {48, 0x09}, {53, 0x1B}, {51, 0x7F}})
            for (std::uint8_t m : {0x00, 0x02, 0x04, 0x06}) entries.push_back({code, m, std::u16string(1, c)});
        // 48 typing keys and 4 control keys, each in 4 states, make 208 records of 6 bytes. None
        // has the Option bit, so Option gives nothing on this layout.
        return makeLayout(entries);
    }();
    return layout;
}

}  // namespace tolvane::KeyText
