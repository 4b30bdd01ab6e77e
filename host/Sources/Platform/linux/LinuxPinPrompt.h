#pragma once
// PinPrompt on the controlling terminal: the dialog's texts, who asks and
// how long ago, are written to /dev/tty (its explanation's "click Cancel"
// becomes "press Enter alone") and the PIN is read back as one line.
// An empty line is the cancel button, the word "block" cancels and blocks
// the requester; a line whose cleaned text is not valid asks again. How the
// pairing went is written there too. Without a
// terminal the request is declined at once. One prompt at a time: a second
// request while one is open is declined. withdraw() ends the open prompt.
//
// The open prompt lives on the I/O loop "pin.prompt": the loop reads the
// terminal, its timer closes the prompt at the dialog's timeout, and
// withdraw() and the destructor post there. `done` and the dialog's
// functions run on the loop (a declined request's `done` at once, on the
// caller's thread); a `done` may show the next prompt or destroy this one.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/PinPrompt.h"
#include "common/IoLoop.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform {

class LinuxPinPrompt final : public PinPrompt {
public:
    explicit LinuxPinPrompt(std::filesystem::path terminal = "/dev/tty");
    // Closes an open prompt (answered as cancelled) and waits for it.
    ~LinuxPinPrompt() override;

    void show(Dialog dialog, std::function<void(Answer)> done) override;
    void withdraw() override;
    void report(Result result) override;

private:
    // On the loop.
    void start(int fd, Dialog dialog, std::function<void(Answer)> done);
    void readable(short revents);
    // Ends the open prompt, if any: writes `farewell`, closes the terminal
    // and calls `done` last (which may destroy this).
    void finish(Answer answer, const std::string& farewell);

    const std::filesystem::path terminal_;
    std::mutex mutex_;
    bool busy_ = false;  // under mutex_: a prompt is open or on its way to the loop

    // The open prompt; on the loop.
    int fd_ = -1;
    Dialog dialog_;
    std::function<void(Answer)> done_;
    std::string ask_;      // the line that asks for the PIN
    std::string pending_;  // typed, not yet a whole line
    common::IoLoop::Watch typing_;
    common::Timer deadline_;
    common::SequenceChecker sequence_{common::SequenceChecker::detached};

    std::unique_ptr<common::IoLoop> loop_;  // "pin.prompt"; last: ended first
};

}  // namespace tolvane::platform
