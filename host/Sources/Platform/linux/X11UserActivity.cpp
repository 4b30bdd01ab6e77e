#include "Platform/linux/X11UserActivity.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include "Platform/linux/X11Connection.h"

namespace tolvane::platform {

int X11UserActivity::declareUserActivity(const std::string& name, std::uint32_t& id) {
    const int inner = inner_ ? inner_->declareUserActivity(name, id) : 0;
    // At most once every few seconds: a connection of its own each time,
    // closed on this thread.
    auto x = X11Connection::open(display_);
    if (!x) return 1;
    XResetScreenSaver(x->display());
    XSync(x->display(), False);
    if (x->broken()) return 1;
    return inner;
}

}  // namespace tolvane::platform
