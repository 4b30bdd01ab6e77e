#pragma once
// The KWin family's record of its backends (shared/DesktopFamily.h).

#include "Platform/linux/shared/DesktopFamily.h"

namespace tolvane::platform {

DesktopBackends makeKWinDesktop(const DesktopContext& context);

}  // namespace tolvane::platform
