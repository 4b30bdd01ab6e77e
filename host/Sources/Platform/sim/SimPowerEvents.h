#pragma once
// PowerEvents in memory: the test announces a power-off; the sim records
// whether the handler has let the power-off go on.

#include <mutex>

#include "Platform/PowerEvents.h"

namespace tolvane::platform {

class SimPowerEvents final : public PowerEvents {
public:
    common::Status start(Handler willPowerOff) override;
    void stop() override;

    // Scripting: the system offers no announcement.
    void setAvailable(bool available);
    // Calls the handler on the calling thread; false when nobody watches.
    bool announcePowerOff();

    bool watching() const;
    // Announcements whose handler has not called `done` yet.
    int delaying() const;

private:
    mutable std::mutex mutex_;
    Handler handler_;
    bool available_ = true;
    int delaying_ = 0;
};

}  // namespace tolvane::platform
