#pragma once
// Mutes the computer's own sound output while a session streams it (the
// client asked not to play it locally) and unmutes it afterwards, also after
// a crash.

namespace tolvane {

class OutputMuter {
public:
    virtual ~OutputMuter() = default;
    // Unmutes what an earlier run left muted. Once, before any session.
    virtual void restoreLeftovers() = 0;
    // Mutes the default output and follows default-output changes.
    virtual void begin() = 0;
    // Unmutes what begin() muted.
    virtual void restore() = 0;
};

}  // namespace tolvane
