#pragma once
// A folder that an earlier version kept under another name beside it, moved
// to its current name once (the rename is atomic within one file system).

#include <filesystem>
#include <string_view>

namespace tolvane::FolderRename {

// The folder to use: `current`, after moving `earlier` there when `earlier`
// is a real folder and nothing is at `current`. Where that cannot be done
// (the rename fails, or a file that is no folder is at `current`) `earlier`
// stays where it is and is the folder to use, so nothing it holds goes
// missing; where both folders are there `current` is used and `earlier` is
// left as it is. Each of those is one log line under `category`; nothing at
// `earlier` (or something that is no real folder) logs nothing. Never throws.
std::filesystem::path moveOnce(const std::filesystem::path& earlier, const std::filesystem::path& current,
                               std::string_view category);

}  // namespace tolvane::FolderRename
