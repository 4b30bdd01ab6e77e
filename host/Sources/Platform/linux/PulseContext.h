#pragma once
// The libpulse connection the Linux sound backends share (the system sound
// capture, the output devices' change events): a context on its owner's
// libpulse loop, connected to the default sound server (PULSE_SERVER, or
// libpulse's own lookup) without ever spawning one. Its owner hears on the
// loop's thread when the context is ready and when it is lost (the server
// refused, never answered or went away). A lost context is not used again:
// the owner drops it and connects a new one when it wants to try again.
// Every call here runs on the loop's thread or under its lock.

#include <string>

struct pa_context;
struct pa_mainloop_api;

namespace tolvane::platform {

class PulseContextOwner {
public:
    virtual void contextReady() = 0;
    virtual void contextLost() = 0;

protected:
    ~PulseContextOwner() = default;
};

// Makes `context` (named `name`, for the server's list of clients) and
// connects it. False when that failed at once and `owner` has not been told:
// libpulse made no context (`context` stays empty) or refused to connect.
bool connectPulseContext(pa_context*& context, pa_mainloop_api* api, const char* name, PulseContextOwner& owner);
// Disconnects and releases the context; its owner hears nothing more of it.
void dropPulseContext(pa_context*& context);
// libpulse's text for the context's last error.
std::string pulseContextError(pa_context* context);

}  // namespace tolvane::platform
