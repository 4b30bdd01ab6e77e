#include "Platform/linux/PulseContext.h"

#include <pulse/pulseaudio.h>

namespace tolvane::platform {

namespace {

void pulseContextStateChanged(pa_context* c, void* owner) {
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: static_cast<PulseContextOwner*>(owner)->contextReady(); break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: static_cast<PulseContextOwner*>(owner)->contextLost(); break;
    default: break;
    }
}

}  // namespace

bool connectPulseContext(pa_context*& context, pa_mainloop_api* api, const char* name, PulseContextOwner& owner) {
    context = pa_context_new(api, name);
    if (!context) return false;
    pa_context_set_state_callback(context, &pulseContextStateChanged, &owner);
    // A server that cannot be reached fails the context at once: then the
    // owner has heard of it already (and dropped the context).
    return pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 || !context;
}

void dropPulseContext(pa_context*& context) {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

std::string pulseContextError(pa_context* context) {
    return pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN);
}

}  // namespace tolvane::platform
