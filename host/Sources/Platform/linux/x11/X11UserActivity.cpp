#include "Platform/linux/x11/X11UserActivity.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include "Platform/linux/x11/X11Connection.h"

namespace tolvane::platform {

common::Status X11UserActivity::declareUserActivity(const std::string& name, std::uint32_t& id) {
    auto inner = inner_ ? inner_->declareUserActivity(name, id) : common::Status();
    // At most once every few seconds: a connection of its own each time,
    // closed on this thread.
    auto x = X11Connection::open(display_).valueOr(nullptr);
    const auto unreachable = [&] {
        return common::Status::unavailable("couldn't reset the screen saver: X display " + display_ + " is gone");
    };
    if (!x) return unreachable();
    XResetScreenSaver(x->display());
    XSync(x->display(), False);
    if (x->broken()) return unreachable();
    return inner;
}

}  // namespace tolvane::platform
