#pragma once
// PinPrompt on the controlling terminal: the dialog's texts, who asks and
// how long ago, are written to /dev/tty and the PIN is read back as one line.
// An empty line is the cancel button, the word "block" cancels and blocks
// the requester; a line whose cleaned text is not valid asks again. How the
// pairing went is written there too. Without a
// terminal the request is declined at once. One prompt at a time: a second
// request while one is open is declined. withdraw() ends the open prompt.

#include <filesystem>
#include <mutex>
#include <thread>

#include "Platform/PinPrompt.h"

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
    void run(int fd, const Dialog& dialog, const std::function<void(Answer)>& done);

    const std::filesystem::path terminal_;
    std::mutex mutex_;
    std::thread thread_;
    bool busy_ = false;
    // The open prompt was withdrawn (not closed by the destructor).
    bool withdrawn_ = false;
    int wake_[2] = {-1, -1};
};

}  // namespace tolvane::platform
