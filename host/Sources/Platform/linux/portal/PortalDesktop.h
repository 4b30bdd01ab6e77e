#pragma once
// The portal family's record of its backends (shared/DesktopFamily.h).

#include "Platform/linux/shared/DesktopFamily.h"

namespace tolvane::platform {

DesktopBackends makePortalDesktop(const DesktopContext& context);

}  // namespace tolvane::platform
