#pragma once
// The wlroots family's record of its backends (shared/DesktopFamily.h).

#include "Platform/linux/shared/DesktopFamily.h"

namespace tolvane::platform {

DesktopBackends makeWlrootsDesktop(const DesktopContext& context);

}  // namespace tolvane::platform
