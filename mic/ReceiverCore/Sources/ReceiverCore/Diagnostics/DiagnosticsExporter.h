#pragma once
// Writes the counters' JSON snapshot to a file.

#include <filesystem>

#include "ReceiverCore/Diagnostics/Counters.h"

namespace vxl {

class DiagnosticsExporter {
public:
    DiagnosticsExporter() = delete;

    // Takes a snapshot and replaces the file with its JSON in one step (the
    // bytes go to a temporary file beside it first). Returns `file`. Throws
    // std::system_error when the file cannot be written (nothing is created
    // then) and std::domain_error when the snapshot cannot be encoded.
    static std::filesystem::path write(const Counters& counters, const std::filesystem::path& file);
};

}  // namespace vxl
