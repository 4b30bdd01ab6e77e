/*
 * Asks for a PIN on a text terminal and reports how pairing went. One prompt is open at a time:
 * show claims it under the mutex and hands the terminal's descriptor to the loop, where start
 * prints the question and watches for input. Typed lines, the deadline, a withdrawal and
 * destruction all end in finish, which closes the descriptor and calls done. The prompt's own
 * state is touched on the loop alone; busy_ is shared with callers and guarded by the mutex.
 */
#include "Platform/linux/LinuxPinPrompt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace {

// Continues after short writes and interruptions. Other errors drop the rest of the text, so a
// lost terminal shows up when reading.
void writeText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

constexpr std::string_view blockWord = "block";

}  // namespace

LinuxPinPrompt::LinuxPinPrompt(std::filesystem::path terminal)
    : terminal_(std::move(terminal)), loop_(std::make_unique<common::IoLoop>("pin.prompt")) {}

LinuxPinPrompt::~LinuxPinPrompt() {
    // The open prompt answers before the loop ends. From the loop itself (a
    // `done` that drops the prompt) none is open any more.
    if (loop_->runsTasksInCurrentSequence()) {
        finish(Answer{Ending::cancelled, {}}, "\n");
    } else {
        loop_->post([this] { finish(Answer{Ending::cancelled, {}}, "\n"); });
        common::waitForPosted(*loop_);
    }
    common::endLoop(loop_);
}

void LinuxPinPrompt::withdraw() {
    {
        std::lock_guard lock(mutex_);
        if (!busy_) return;
    }
    // Runs after the open prompt's start and before any later one's.
    loop_->post([this] { finish(Answer{Ending::withdrawn, {}}, "\nThe laptop stopped pairing.\n"); });
}

void LinuxPinPrompt::report(Result result) {
    const int fd = ::open(terminal_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    writeText(fd, result.title + "\n" + result.detail + "\n");
    ::close(fd);
}

void LinuxPinPrompt::show(Dialog dialog, std::function<void(Answer)> done) {
    std::unique_lock lock(mutex_);
    if (busy_) {
        lock.unlock();
        // The lock is released before done is called, so that done may call show or withdraw
        // without a deadlock.
        Log::info("pair", "a PIN prompt is already open; declining another");
        done(Answer{Ending::cancelled, {}});
        return;
    }
    // O_NOCTTY keeps the terminal from becoming the process's controlling one, and O_CLOEXEC keeps
    // it out of programs started meanwhile.
    const int fd = ::open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        lock.unlock();
        Log::info("pair", "no terminal to ask for the PIN on; pairing declined");
        done(Answer{Ending::cancelled, {}});
        return;
    }
    busy_ = true;
    lock.unlock();
    loop_->post([this, fd, dialog = std::move(dialog), done = std::move(done)]() mutable {
        start(fd, std::move(dialog), std::move(done));
    });
}

void LinuxPinPrompt::start(int fd, Dialog dialog, std::function<void(Answer)> done) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    fd_ = fd;
    dialog_ = std::move(dialog);
    done_ = std::move(done);
    pending_.clear();
    // With placeholder "PIN", cancel button "Cancel" and no block choice this reads "PIN (Enter
    // alone: Cancel): ".
    ask_ = dialog_.placeholder + " (Enter alone: " + dialog_.cancelButton +
           (dialog_.blockChoice.empty() ? "" : "; \"" + std::string(blockWord) + "\": " + dialog_.blockChoice) + "): ";
    // Who asks, and how long ago, before anything is typed.
    std::string who = dialog_.client;
    if (dialog_.waited) who += (who.empty() ? "" : ", ") + dialog_.waited();
    // The dialog's explanation speaks of clicking its cancel button; here
    // that button is Enter alone.
    std::string explanation = dialog_.informativeText;
    const std::string click = "click " + dialog_.cancelButton;
    // With an empty button name the search would be for "click " alone and hit unrelated text, so
    // nothing is replaced then.
    if (const auto at = explanation.find(click); !dialog_.cancelButton.empty() && at != std::string::npos)
        explanation.replace(at, click.size(), "press Enter alone");
    writeText(fd_, "\n" + dialog_.message + (who.empty() ? "" : ": " + who) + "\n" + explanation + "\n" + ask_);
    typing_ = loop_->watch(fd_, POLLIN, [this](short revents) { readable(revents); });
    // Set once per prompt: invalid entries do not extend the time.
    deadline_ = loop_->postDelayed(dialog_.timeout, [this] { finish(Answer{Ending::timedOut, {}}, "\n"); });
}

void LinuxPinPrompt::readable(short) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    char buf[256];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) return finish(Answer{Ending::cancelled, {}}, {});  // the terminal went away
    // A read may bring part of a line or several lines. "12\n1234\n" is taken as two tries, and an
    // unfinished line stays in pending_ for the next read.
    pending_.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        if (common::trim(line).empty()) return finish(Answer{Ending::cancelled, {}}, {});
        // Checked before sanitize, which might change the word. It counts only when the dialog
        // offers blocking.
        if (!dialog_.blockChoice.empty() && common::trim(line) == blockWord)
            return finish(Answer{Ending::cancelled, {}, true}, {});
        const std::string text = dialog_.sanitize ? dialog_.sanitize(line) : line;
        if (!dialog_.isValid || dialog_.isValid(text)) return finish(Answer{Ending::confirmed, text}, {});
        writeText(fd_, "That is not a valid " + dialog_.placeholder + ". " + ask_);
    }
}

void LinuxPinPrompt::finish(Answer answer, const std::string& farewell) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    // A second ending, such as a withdrawal queued behind an answer, finds no open prompt and does
    // nothing, so done is called once.
    if (fd_ < 0) return;
    // The watch goes before the descriptor is closed, since the number could be reused for another
    // file while still being polled.
    typing_.reset();
    deadline_.cancel();
    if (!farewell.empty()) writeText(fd_, farewell);
    ::close(std::exchange(fd_, -1));
    auto done = std::move(done_);
    done_ = nullptr;
    dialog_ = {};
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    // Comes last, with the state cleared and busy_ released: done may open the next prompt or
    // destroy this object, so no member may be touched after it.
    done(std::move(answer));
}

}  // namespace tolvane::platform
