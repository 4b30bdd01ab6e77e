#pragma once
// Writing state files so that a reader never sees half a file: the new
// contents go to a hidden temporary file beside the target, are flushed to
// the disk and then renamed over the target. A second operation appends a
// record to a log file and flushes it.

#include <filesystem>
#include <string>
#include <system_error>

#include "common/Bytes.h"

namespace tolvane {

class AtomicFile {
public:
    // A failed step: code() holds the system error number (generic
    // category) and what() / description() read "<step> failed: <system
    // text>", for example "rename failed: Permission denied".
    class Error : public std::system_error {
    public:
        Error(std::string step, int errorNumber);
        const std::string& step() const { return step_; }
        int errorNumber() const { return code().value(); }
        const std::string& description() const { return text_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        std::string step_;
        std::string text_;
    };

    // Replaces the contents of `file` with `data`, or throws Error; the
    // target is left untouched on failure. A newly created target gets
    // `permissions` (less the creation mask).
    static void write(common::ByteView data, const std::filesystem::path& file, unsigned permissions);

    // Appends `data` to `file` (created with `permissions` when missing) and
    // flushes it, or throws Error. Bytes written before a failure stay.
    static void append(common::ByteView data, const std::filesystem::path& file, unsigned permissions);
};

}  // namespace tolvane
