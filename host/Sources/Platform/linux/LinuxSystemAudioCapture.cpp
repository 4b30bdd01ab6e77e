#include "Platform/linux/LinuxSystemAudioCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/Process.h"
#include "common/SerialQueue.h"
#include "common/Strings.h"
#include "common/Thread.h"

namespace tolvane::platform {

namespace {

constexpr std::size_t kMaxStderr = 4096;

// Reads what is there without blocking; false on end of file or an error
// other than "nothing yet".
bool drain(int fd, std::string& into, std::size_t limit = SIZE_MAX) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const std::size_t room = limit > into.size() ? limit - into.size() : 0;
            into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

std::string firstLine(const std::string& text) {
    std::string_view t = common::trim(text);
    const auto nl = t.find('\n');
    if (nl != std::string_view::npos) t = common::trim(t.substr(0, nl));
    return std::string(t);
}

std::string exitText(const common::ProcessResult& r) {
    if (r.termSignal != 0) return "parec ended by signal " + std::to_string(r.termSignal);
    return "parec exited with status " + std::to_string(r.exitStatus);
}

class ParecStream final : public SystemAudioCapture::Stream {
public:
    ParecStream(std::unique_ptr<common::Subprocess> child, std::string pending, std::string err, int channels,
                common::SerialQueue& queue, SystemAudioCapture::SamplesHandler onSamples,
                SystemAudioCapture::EndHandler onEnded)
        : child_(std::move(child)),
          bytesPerFrame_(4 * static_cast<std::size_t>(channels)),
          queue_(queue),
          onSamples_(std::move(onSamples)),
          onEnded_(std::move(onEnded)),
          err_(std::move(err)) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        deliver(pending);
        reader_ = std::thread([this, rest = std::move(pending)]() mutable { run(std::move(rest)); });
    }

    ~ParecStream() override {
        stop();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    void stop() override {
        std::lock_guard guard(stopLock_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        // The reader leaves at once; it reaps parec only when parec went
        // away by itself, so parec is killed after the join (a reaped child
        // is not signalled).
        if (wake_[1] >= 0) {
            const char c = 0;
            (void)!::write(wake_[1], &c, 1);
        } else {
            child_->kill(SIGKILL);
        }
        if (reader_.joinable()) reader_.join();
        child_->kill(SIGKILL);
        child_->wait();
    }

private:
    // Hands the whole frames at the front of `bytes` to the queue and keeps
    // the rest.
    void deliver(std::string& bytes) {
        const std::size_t frames = bytes.size() / bytesPerFrame_;
        if (frames == 0) return;
        SystemAudioCapture::Delivery d;
        d.frames = frames;
        d.buffers.emplace_back(frames * (bytesPerFrame_ / 4));
        std::memcpy(d.buffers[0].data(), bytes.data(), frames * bytesPerFrame_);
        bytes.erase(0, frames * bytesPerFrame_);
        queue_.async([handler = onSamples_, d = std::move(d)] { handler(d); });
    }

    void run(std::string pending) {
        common::setCurrentThreadName("audio.parec");
        const int out = child_->outputDescriptor();
        const int err = child_->errorDescriptor();
        bool errOpen = err >= 0;
        for (;;) {
            pollfd fds[3] = {{out, POLLIN, 0}, {wake_[0], POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
            const int n = ::poll(fds, 3, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (stopping_) return;
            if (fds[2].revents) errOpen = drain(err, err_, kMaxStderr);
            if (fds[0].revents) {
                const bool open = drain(out, pending);
                deliver(pending);
                if (!open) break;
            }
        }
        if (stopping_) return;
        // parec went away on its own.
        if (errOpen) drain(err, err_, kMaxStderr);
        const auto result = child_->wait();
        std::string reason = firstLine(err_);
        if (reason.empty()) reason = exitText(result);
        if (onEnded_) queue_.async([handler = onEnded_, reason] { handler(reason); });
    }

    std::unique_ptr<common::Subprocess> child_;
    const std::size_t bytesPerFrame_;
    common::SerialQueue& queue_;
    SystemAudioCapture::SamplesHandler onSamples_;
    SystemAudioCapture::EndHandler onEnded_;
    std::string err_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex stopLock_;
    bool stopped_ = false;
    std::thread reader_;
};

}  // namespace

LinuxSystemAudioCapture::LinuxSystemAudioCapture() : LinuxSystemAudioCapture(Options{}) {}

LinuxSystemAudioCapture::LinuxSystemAudioCapture(Options options) : options_(std::move(options)) {}

std::unique_ptr<SystemAudioCapture::Stream> LinuxSystemAudioCapture::start(const Request& request,
                                                                           common::SerialQueue& queue,
                                                                           SamplesHandler onSamples,
                                                                           EndHandler onEnded) {
    if (request.sampleRate <= 0 || request.channels <= 0) throw std::runtime_error("no sound format to capture in");
    const auto program = common::findProgram(options_.program);
    if (!program) {
        throw std::runtime_error("can't capture the computer's sound: " + options_.program +
                                 " (from pulseaudio-utils) is not installed");
    }
    common::ProcessOptions p;
    p.argv = {*program,
              "--raw",
              "--format=float32le",
              "--rate=" + std::to_string(request.sampleRate),
              "--channels=" + std::to_string(request.channels),
              "--latency-msec=" + std::to_string(options_.latencyMs),
              "--client-name=Korvel",
              "--stream-name=system sound",
              "--device=" + options_.device};
    p.stdoutMode = common::ProcessOptions::Output::pipe;
    p.stderrMode = common::ProcessOptions::Output::pipe;
    int launchError = 0;
    auto child = common::Subprocess::spawn(p, &launchError);
    if (!child) {
        throw std::runtime_error("can't capture the computer's sound: " + *program + " did not start: " +
                                 std::strerror(launchError));
    }
    const int out = child->outputDescriptor();
    const int err = child->errorDescriptor();
    for (int fd : {out, err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Wait for the first sound, parec's end, or the time limit.
    std::string pending, errText;
    bool outOpen = true, errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    while (outOpen && pending.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{out, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[1].revents) errOpen = drain(err, errText, kMaxStderr);
        if (fds[0].revents) outOpen = drain(out, pending);
    }
    if (pending.empty()) {
        child->kill(SIGKILL);
        if (errOpen) drain(err, errText, kMaxStderr);
        const auto result = child->wait();
        std::string reason = firstLine(errText);
        if (outOpen && reason.empty()) {
            reason = "no sound came from the sound server within " +
                     std::to_string(options_.startTimeout.count()) + " ms";
        } else if (reason.empty()) {
            reason = exitText(result);
        }
        throw std::runtime_error("can't capture the computer's sound: " + reason);
    }
    return std::make_unique<ParecStream>(std::move(child), std::move(pending), std::move(errText), request.channels,
                                         queue, std::move(onSamples), std::move(onEnded));
}

}  // namespace tolvane::platform
