#pragma once
// The user's home folder and the XDG base folders below it, as every program
// of the product finds them: a base-folder variable counts only when it holds
// an absolute path, otherwise its default below the home folder applies.

#include <filesystem>

namespace common {

// $HOME when it is set and not empty, else the password database's entry of
// the effective user, else "/".
std::filesystem::path homeFolder();

// The folder named by `variable` when it holds an absolute path, else
// `fallback` (a relative path) below the home folder. Nothing is created.
std::filesystem::path xdgBaseFolder(const char* variable, const char* fallback);

// $XDG_DATA_HOME, default ~/.local/share.
std::filesystem::path xdgDataHome();
// $XDG_STATE_HOME, default ~/.local/state.
std::filesystem::path xdgStateHome();
// $XDG_CONFIG_HOME, default ~/.config.
std::filesystem::path xdgConfigHome();

}  // namespace common
