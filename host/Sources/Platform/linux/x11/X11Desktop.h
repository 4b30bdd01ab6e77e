#pragma once
// The X11 family's record of its backends (shared/DesktopFamily.h).

#include "Platform/linux/shared/DesktopFamily.h"

namespace tolvane::platform {

DesktopBackends makeX11Desktop(const DesktopContext& context);

}  // namespace tolvane::platform
