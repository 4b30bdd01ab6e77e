// Feeds arbitrary bytes to the property-list reader.

#include <cstdlib>
#include <string_view>

#include "common/PropertyList.h"

// Parses arbitrary input as text, aborts if a list claims more entries than the input has bytes,
// then looks up one key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto list = common::PropertyList::parse(text);
    if (list && list->size() > size) std::abort();
    if (list) (void)list->text("CFBundleIdentifier");
    return 0;
}
