#pragma once
// A picture with a second way to it: KDE Plasma's, where KWin's own screen
// casts come first and the ScreenCast portal serves when they give no
// picture. KWin may allow this program its casts and still send nothing
// through them: it records an output's cast only when the output tells it
// it was painted, which some of its backends never do (its headless one
// among them), and then the stream negotiates, reaches "streaming" and
// stays empty.
//
// Each stream (one a session) starts on the first way and is watched until
// its first picture, afresh at each start. When no picture came `bound`
// after its PipeWire stream reached "streaming", or it ended (or could not
// start) before one came, it is stopped and the same display's stream is
// opened on the second way, with the settings it had then; the stream's
// owner sees only the pictures going on. That stream stays on the second
// way for the rest of its life (the session); the next stream tries the
// first way again. Every start says in the log (category "video") which way
// it takes and why, and every fall back says why.
//
// The second way is taken only where it gives its picture without asking
// anyone (`ready`: the portal's grant is kept), so that no dialog comes up in
// the middle of a session; otherwise, and where there is no second way, the
// stream ends through its stop handler with why, and the setup step asks.
// The switch runs on a thread of its own ("capture.switch"), never on the
// thread of a handler of the stream it stops.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ScreenCapture.h"
#include "Platform/ScreenCaptureAccess.h"
#include "common/Status.h"

namespace tolvane::platform {

// How long after "streaming" a cast may take to send its first picture. A
// compositor that records its output's cast draws the output again when the
// stream starts, so its first picture comes within a refresh or two (tens
// of milliseconds; a few hundred on a busy machine painting in software);
// three seconds leave room for that many times over, and keep the laptop's
// wait for a picture short: its client gives up on a silent stream after
// about ten.
inline constexpr std::chrono::milliseconds kNoPictureBound{3000};

struct FallbackCaptureOptions {
    std::chrono::milliseconds bound = kNoPictureBound;
    // The two ways, as the log names them.
    std::string first = "KWin's screen casts";
    std::string second = "the ScreenCast portal";
};

class FallbackScreenCapture final : public ScreenCapture {
public:
    // A stream of the first way that tells `streaming` once when its
    // PipeWire stream reaches "streaming".
    using WatchedStream = std::function<std::unique_ptr<Stream>(
        std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame, StopHandler onStop,
        std::function<void()> streaming)>;

    using Options = FallbackCaptureOptions;

    // `first` lists the displays and `watched` makes its streams; `second`
    // may be none (no second way). `ready` says whether the second way gives
    // its picture now without asking anyone, or why not.
    FallbackScreenCapture(std::shared_ptr<ScreenCapture> first, WatchedStream watched,
                          std::shared_ptr<ScreenCapture> second, std::function<common::Status()> ready,
                          Options options = {});
    ~FallbackScreenCapture() override;

    // Why the latest session's stream fell back to the second way; empty
    // when it took the first way (or no stream started yet).
    std::string fellBack() const;
    // How many streams take the second way now (started and not stopped).
    int onSecondWay() const;

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override;
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The access of a capture that may fall back: the first way's while the
// latest session took it, the second way's while the latest session fell
// back (which may need the person's consent, asked in the setup window), its
// summary saying why.
class FallbackScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    // `second` none: no second way; the access stays the first's.
    FallbackScreenCaptureAccess(std::shared_ptr<FallbackScreenCapture> capture,
                                std::shared_ptr<ScreenCaptureAccess> first,
                                std::shared_ptr<ScreenCaptureAccess> second, std::string secondName);
    bool preflight() const override;
    ScreenCaptureState state() const override;
    std::string summary() const override;
    std::string waylandDesktop() const override { return first_->waylandDesktop(); }
    std::string refusal() const override { return first_->refusal(); }
    common::Status request() override;

private:
    const ScreenCaptureAccess& current() const;
    std::shared_ptr<FallbackScreenCapture> capture_;
    std::shared_ptr<ScreenCaptureAccess> first_;
    std::shared_ptr<ScreenCaptureAccess> second_;
    std::string secondName_;
};

}  // namespace tolvane::platform
