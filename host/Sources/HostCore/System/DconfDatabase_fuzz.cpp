// Feeds arbitrary bytes to the dconf database reader as a compiled database:
// it must read them without reading outside them, and every list it reads
// must hold texts without a nul.

#include <cstdlib>

#include "HostCore/System/DconfDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto db = tolvane::DconfDatabase::parse(common::ByteView(data, size));
    if (!db) return 0;
    for (const char* key : {"/org/gnome/shell/enabled-extensions", "/org/gnome/shell/disabled-extensions",
                            "/org/gnome/shell/disable-user-extensions", "/"}) {
        (void)db->locks(key);
        const auto value = db->value(key);
        if (!value) continue;
        (void)tolvane::DconfDatabase::flag(*value);
        if (const auto texts = tolvane::DconfDatabase::texts(*value))
            for (const auto& text : *texts)
                if (text.find('\0') != std::string::npos) std::abort();
    }
    return 0;
}
