#include "Platform/linux/shared/WaylandKeymap.h"
#include "Platform/linux/shared/WaylandConnection.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tolvane::platform::WaylandKeymap {

namespace {

// Far above any real keymap (a full one is about 70 KB).
constexpr std::uint32_t kMaxKeymapSize = 16u << 20;

struct Reader {
    wl_seat* seat = nullptr;
    std::uint32_t capabilities = 0;
    common::StatusOr<std::string> text = common::Status::failed("the compositor sent no keymap");

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = static_cast<Reader*>(data);
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
    static void onCapabilities(void* data, wl_seat*, std::uint32_t capabilities) {
        static_cast<Reader*>(data)->capabilities = capabilities;
    }
    static void onName(void*, wl_seat*, const char*) {}

    static void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        auto* self = static_cast<Reader*>(data);
        auto text = received(format, fd, size);
        self->text = text.ok() ? checked(*text) : std::move(text);
    }
    static void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) {}
    static void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
};

}  // namespace

common::StatusOr<std::string> received(std::uint32_t format, int fd, std::uint32_t size) {
    common::StatusOr<std::string> text = common::Status::failed("the compositor's keymap cannot be mapped");
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        text = common::Status::failed("the compositor's keymap is not an XKB keymap");
    } else if (size == 0 || size > kMaxKeymapSize) {
        text = common::Status::failed("the compositor's keymap has a size of " + std::to_string(size) + " bytes");
    } else if (void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); memory != MAP_FAILED) {
        // The text ends with its NUL, or at the end of the mapping.
        const auto* bytes = static_cast<const char*>(memory);
        text = std::string(bytes, ::strnlen(bytes, size));
        ::munmap(memory, size);
    }
    ::close(fd);
    return text;
}

namespace {

// Whether a brace in `text` is followed by a comma, with nothing but spaces
// and comments ("#" or "//" to the line's end) between. No keymap has one,
// and xkbcommon 1.5's parser writes through a null pointer on a key's body
// that opens so (`key <AE01> { , [ a ] }`). A brace inside a string, a key
// name or a comment counts too, so that nothing xkbcommon reads as a brace
// is missed.
bool opensAListWithAComma(std::string_view text) {
    constexpr auto none = std::string_view::npos;
    // Read from the end: `next` is where the first character after `i` that
    // is neither a space nor in a comment starting there stands, and
    // `afterLine` the same from the end of `i`'s line.
    std::size_t next = none, afterLine = none;
    for (std::size_t i = text.size(); i-- > 0;) {
        const char c = text[i];
        std::size_t here = i;
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            here = next;
            if (c == '\n') afterLine = next;
        } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
            here = afterLine;
        } else if (c == '{' && next != none && text[next] == ',') {
            return true;
        }
        next = here;
    }
    return false;
}

}  // namespace

xkb_keymap* compile(xkb_context* context, std::string_view text) {
    text = text.substr(0, std::min(text.find('\0'), text.size()));
    if (opensAListWithAComma(text)) return nullptr;
    return xkb_keymap_new_from_buffer(context, text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
}

common::StatusOr<std::string> checked(std::string_view text) {
    auto fail = [](const char* reason) -> common::StatusOr<std::string> { return common::Status::failed(reason); };
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return fail("xkbcommon could not start");
    xkb_keymap* keymap = compile(context, text);
    xkb_context_unref(context);
    if (!keymap) return fail("the compositor's keymap does not compile");
    char* out = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    xkb_keymap_unref(keymap);
    if (!out) return fail("the compositor's keymap cannot be written out");
    std::string result = out;
    std::free(out);
    return result;
}

common::StatusOr<std::string> read(wl_display* display) {
    Reader reader;
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener registryListener{&Reader::onGlobal, &Reader::onGlobalRemove};
    wl_registry_add_listener(registry, &registryListener, &reader);
    wl_keyboard* keyboard = nullptr;
    if (wl_display_roundtrip(display) < 0 || !reader.seat) {
        reader.text = common::Status::unavailable("the compositor has no seat");
    } else {
        static const wl_seat_listener seatListener{&Reader::onCapabilities, &Reader::onName};
        wl_seat_add_listener(reader.seat, &seatListener, &reader);
        // Asking a seat without a keyboard for one is an error that ends the connection.
        if (wl_display_roundtrip(display) < 0 || !(reader.capabilities & WL_SEAT_CAPABILITY_KEYBOARD)) {
            reader.text = common::Status::unavailable("the compositor's seat has no keyboard");
        } else {
            keyboard = wl_seat_get_keyboard(reader.seat);
            static const wl_keyboard_listener keyboardListener{&Reader::onKeymap, &Reader::onEnter, &Reader::onLeave,
                                                               &Reader::onKey, &Reader::onModifiers, &Reader::onRepeatInfo};
            wl_keyboard_add_listener(keyboard, &keyboardListener, &reader);
            if (wl_display_roundtrip(display) < 0 && !reader.text.ok())
                reader.text = common::Status::unavailable("the compositor closed the connection");
        }
    }
    // Version 1 of the seat has no release requests; destroying the proxies
    // leaves the objects to the connection.
    if (keyboard) wl_keyboard_destroy(keyboard);
    if (reader.seat) wl_seat_destroy(reader.seat);
    wl_registry_destroy(registry);
    return std::move(reader.text);
}

common::StatusOr<std::string> read(const std::string& display) {
    wl_display* connection = connectWayland(display);
    if (!connection) return common::Status::unavailable("no Wayland compositor answers at " + display);
    auto text = read(connection);
    wl_display_disconnect(connection);
    return text;
}

}  // namespace tolvane::platform::WaylandKeymap
