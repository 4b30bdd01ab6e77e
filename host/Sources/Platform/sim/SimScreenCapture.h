#pragma once
// The test-pattern capture with its scripting open to tests: which displays
// can be captured, still screens, statuses, stalls, slow starts, refusals, a stream the
// system ends, and the records of what was asked for; drain() waits for the
// frames that fell due on the clock.

#include "Platform/fallback/TestPatternCapture.h"

namespace tolvane::platform {

class SimScreenCapture final : public TestPatternCapture {
public:
    template <class... Args>
    explicit SimScreenCapture(Args&&... args) : TestPatternCapture(std::forward<Args>(args)...) {
        keepsRecords_ = true;
    }

    using TestPatternCapture::addDisplay;
    using TestPatternCapture::drain;
    using TestPatternCapture::endStream;
    using TestPatternCapture::failListing;
    using TestPatternCapture::failNextDisplayUpdate;
    using TestPatternCapture::failNextSettingsUpdate;
    using TestPatternCapture::failNextStart;
    using TestPatternCapture::onStart;
    using TestPatternCapture::queueStatuses;
    using TestPatternCapture::removeDisplay;
    using TestPatternCapture::setStill;
    using TestPatternCapture::stall;

    using TestPatternCapture::displayHistory;
    using TestPatternCapture::framesDelivered;
    using TestPatternCapture::running;
    using TestPatternCapture::settingsHistory;
};

}  // namespace tolvane::platform
