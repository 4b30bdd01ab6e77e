#pragma once
// The desktop front end: the application with its tray icon (the menu-bar
// label), the panel, and the setup, pairing and acknowledgements windows,
// over the app model. Qt 6 Widgets, built when Qt is found.

#include <functional>
#include <string>

#include "Platform/Platform.h"

namespace tolvane {

// Runs the application until it quits; returns the process's exit status.
// `makePlatform` is called once this start is the user's one copy (a later
// start hands over before it makes anything, so it prints nothing else).
// `version`: the program's own, shown where no app-release names one.
int runDesktopApp(int argc, char** argv, std::function<platform::Platform()> makePlatform, std::string version);

}  // namespace tolvane
