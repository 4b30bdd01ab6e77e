#pragma once
// The desktop front end: the application with its tray icon (the menu-bar
// label), the panel, and the setup, pairing and acknowledgements windows,
// over the app model. Qt 6 Widgets, built when Qt is found.

#include <string>

#include "Platform/Platform.h"

namespace tolvane {

// Runs the application until it quits; returns the process's exit status.
// `version`: the program's own, shown where no app-release names one.
int runDesktopApp(int argc, char** argv, platform::Platform platform, std::string version);

}  // namespace tolvane
