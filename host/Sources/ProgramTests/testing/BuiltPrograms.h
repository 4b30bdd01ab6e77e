#pragma once
// Where the programs a test runs were built: the build's bin folder, beside
// the folder of the test program.

#include <filesystem>

namespace tolvane::testing {

inline std::filesystem::path builtPrograms() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

}  // namespace tolvane::testing
