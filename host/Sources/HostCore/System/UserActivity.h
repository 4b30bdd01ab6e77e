#pragma once
// Declares user activity for remote input so that the computer does not idle
// or start its screen saver, through a power assertion it holds. This build
// has no power assertions: it declares nothing and holds none.

#include <cstdint>
#include <mutex>

namespace tolvane {

class UserActivity {
public:
    // `now`: the system uptime in seconds.
    void note(double now);
    // Releases the assertion, when one is held.
    void end();
    std::uint32_t assertion() const;

private:
    mutable std::mutex lock_;
    std::uint32_t assertion_ = 0;  // 0: none
};

}  // namespace tolvane
