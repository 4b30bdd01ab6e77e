#pragma once
// Writing state files so that a reader never sees half a file: the new
// contents go to a hidden temporary file beside the target, are flushed to
// the disk and then renamed over the target. A second operation appends a
// record to a log file and flushes it.

#include <filesystem>
#include <string>

#include "common/Bytes.h"
#include "common/Status.h"

namespace tolvane {

class AtomicFile {
public:
    // A failure names its step: the status's message is "<step> failed", its
    // systemError() the errno (its code follows from it), and its text()
    // reads "<step> failed: <system text>", for example "rename failed:
    // Permission denied".

    // Replaces the contents of `file` with `data`; the target is left
    // untouched on failure. A newly created target gets `permissions` (less
    // the creation mask).
    static common::Status write(common::ByteView data, const std::filesystem::path& file, unsigned permissions);

    // Appends `data` to `file` (created with `permissions` when missing) and
    // flushes it. Bytes written before a failure stay.
    static common::Status append(common::ByteView data, const std::filesystem::path& file, unsigned permissions);
};

}  // namespace tolvane
