#pragma once
// The Mutter family's record of its backends (shared/DesktopFamily.h).

#include "Platform/linux/shared/DesktopFamily.h"

namespace tolvane::platform {

DesktopBackends makeMutterDesktop(const DesktopContext& context);

}  // namespace tolvane::platform
