#pragma once
// Joins the engine's parts to the app model: the microphone receiver, keeping
// awake, the session alerts (their notices go to the app's notices), remote
// access, and the JSON POST transport for feedback.

#include <memory>

#include "TolvaneAppCore/AppSeams.h"

namespace tolvane {

class JSONPostTransport;

// The parts of `controller` as the app model uses them.
EngineParts engineParts(std::unique_ptr<HostController> controller);

// Feedback uploads over the engine's JSON POST transport.
std::shared_ptr<FeedbackTransport> feedbackTransport(std::shared_ptr<JSONPostTransport> transport);

}  // namespace tolvane
