/*
 * Takes one snapshot of the counters and encodes it before touching the disk, so an encoding
 * failure leaves an earlier export as it was.
 */
#include "ReceiverCore/Diagnostics/DiagnosticsExporter.h"

#include <cerrno>
#include <system_error>

#include "common/Files.h"

namespace vxl {

std::filesystem::path DiagnosticsExporter::write(const Counters& counters, const std::filesystem::path& file) {
    const common::Bytes json = counters.snapshot().jsonData();
    if (!common::writeFileAtomically(file, json, 0644))
        throw std::system_error(errno, std::generic_category(), "could not write " + file.string());
    return file;
}

}  // namespace vxl
