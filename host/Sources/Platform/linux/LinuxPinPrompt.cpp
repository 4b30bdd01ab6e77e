#include "Platform/linux/LinuxPinPrompt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "common/Log.h"
#include "common/Strings.h"
#include "common/Thread.h"

namespace tolvane::platform {

namespace {

void writeText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

LinuxPinPrompt::LinuxPinPrompt(std::filesystem::path terminal) : terminal_(std::move(terminal)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

void LinuxPinPrompt::withdraw() {
    std::lock_guard lock(mutex_);
    if (!busy_ || wake_[1] < 0) return;
    withdrawn_ = true;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
}

LinuxPinPrompt::~LinuxPinPrompt() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        if (wake_[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
        }
        thread.join();
    }
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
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
        Log::info("pair", "a PIN prompt is already open; declining another");
        done(Answer{Ending::cancelled, {}});
        return;
    }
    if (thread_.joinable()) {
        // The previous prompt has ended; its thread may be the caller, when a
        // completion asks again.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    const int fd = ::open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        lock.unlock();
        Log::info("pair", "no terminal to ask for the PIN on; pairing declined");
        done(Answer{Ending::cancelled, {}});
        return;
    }
    busy_ = true;
    withdrawn_ = false;
    // A wake meant for a prompt that had ended meanwhile is not this one's.
    if (wake_[0] >= 0) {
        char drain[16];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
    }
    thread_ = std::thread([this, fd, dialog = std::move(dialog), done = std::move(done)] {
        common::setCurrentThreadName("pin.prompt");
        run(fd, dialog, done);
    });
}

void LinuxPinPrompt::run(int fd, const Dialog& dialog, const std::function<void(Answer)>& done) {
    using Clock = std::chrono::steady_clock;
    const auto clean = [&](std::string_view text) {
        return dialog.sanitize ? dialog.sanitize(text) : std::string(text);
    };
    const auto valid = [&](std::string_view text) { return dialog.isValid ? dialog.isValid(text) : true; };
    const std::string blockWord = "block";
    const std::string prompt = dialog.placeholder + " (Enter alone: " + dialog.cancelButton +
                               (dialog.blockChoice.empty() ? "" : "; \"" + blockWord + "\": " + dialog.blockChoice) +
                               "): ";
    // Who asks, and how long ago, before anything is typed.
    std::string who = dialog.client;
    if (dialog.waited) who += (who.empty() ? "" : ", ") + dialog.waited();
    writeText(fd, "\n" + dialog.message + (who.empty() ? "" : ": " + who) + "\n" + dialog.informativeText + "\n" +
                      prompt);

    const auto deadline = Clock::now() + dialog.timeout;
    std::string pending;
    std::optional<Answer> answer;
    while (!answer) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            writeText(fd, "\n");
            answer = Answer{Ending::timedOut, {}};
            break;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) {
            answer = Answer{Ending::cancelled, {}};
        } else if (ready > 0 && (fds[1].revents & POLLIN)) {
            bool withdrawn = false;
            {
                std::lock_guard lock(mutex_);
                withdrawn = withdrawn_;
            }
            writeText(fd, withdrawn ? "\nThe laptop stopped pairing.\n" : "\n");
            answer = Answer{withdrawn ? Ending::withdrawn : Ending::cancelled, {}};
        } else if (ready > 0 && fds[0].revents) {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {  // the terminal went away
                answer = Answer{Ending::cancelled, {}};
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            while (!answer && (eol = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                if (common::trim(line).empty()) {
                    answer = Answer{Ending::cancelled, {}};
                } else if (!dialog.blockChoice.empty() && common::trim(line) == blockWord) {
                    answer = Answer{Ending::cancelled, {}, true};
                } else if (const std::string text = clean(line); valid(text)) {
                    answer = Answer{Ending::confirmed, text};
                } else {
                    writeText(fd, "That is not a valid " + dialog.placeholder + ". " + prompt);
                }
            }
        }
    }
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    done(*answer);
}

}  // namespace tolvane::platform
