#include "Platform/linux/mutter/MutterPasteboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/shared/ClipboardFormats.h"
#include "Platform/linux/shared/SdBus.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kMutterClipboardCategory = "clipboard";
// A Mutter that stalls costs a call two seconds, not the bus's 25.
constexpr std::chrono::microseconds kClipboardCallLimit{2'000'000};
// How soon a read Mutter refused while it ended an earlier one is asked again.
constexpr std::chrono::microseconds kClipboardReadAgain{20'000};
using clipboardformats::Clipboard;

// A descriptor this code owns.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The descriptor of a reply ("h"), as a copy of this process's own.
OwnedFd takeFd(sd_bus_message* reply) {
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return OwnedFd();
    return OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Appends {"mime-types": <as>} (nothing for an empty list) as an a{sv}.
int appendMimeTypes(sd_bus_message* m, const std::vector<std::string>& mimeTypes) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0 && !mimeTypes.empty()) {
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "mime-types");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
        for (const auto& t : mimeTypes) {
            if (r >= 0) r = sd_bus_message_append(m, "s", t.c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

}  // namespace

// The clipboard of the shared remote-desktop session, on the pasteboard's
// loop; the session's news reaches it as events it takes from the session.
class MutterClipboard final : public SelectionProtocol {
public:
    explicit MutterClipboard(std::shared_ptr<MutterRemoteDesktop> session) : remote(std::move(session)) {}

    void attach(SelectionLink& l) override {
        link = &l;
        // The session's news wakes the loop, which takes it (the loop lives
        // as long as the pasteboard's core, and the protocol until it closes).
        remote->setEventWake([this, anchor = l.loop().anchor()] {
            common::TaskRunner::postTo(anchor, [this, link = link] {
                if (!link->closing()) process();
            });
        });
    }
    std::string describe() const override { return "Mutter's clipboard"; }
    Clipboard naming() const override { return Clipboard::wayland; }

    // A session is opened with a streaming session, never here.
    bool connect() override {
        process();
        return live();
    }
    bool live() const override { return generation != 0 && remote->isOpen() && remote->generation() == generation; }
    // Every read still waiting (queued, or to be asked again) is answered
    // with nothing; the one whose pipe is under way ends with its pipe.
    void close() override {
        remote->setEventWake(nullptr);
        readAgain.cancel();
        if (auto again = std::exchange(askAgain, std::nullopt)) again->read.done({});
        failQueued();
    }

    // The answer to a ping comes after every signal Mutter sent before it:
    // another program's copy told before that is history. Not waited for (a
    // busy Mutter holds up no caller): the copies told until the answer
    // are passed over.
    void settle() override {
        process();
        if (live()) settling = remote->settle();
    }

    // The clipboard is taken with the first item: Mutter puts a saved copy
    // of its own on a clipboard that is given up. Mutter's answer is not
    // waited for (a busy Mutter takes it later, before the transfers it
    // announces); a refusal that comes back is logged by the session.
    void own(const std::vector<std::string>& mimeTypes) override {
        if (mimeTypes.empty() || !live()) return;
        const auto taken = remote->send(
            "SetSelection", [&](sd_bus_message* m) { return appendMimeTypes(m, mimeTypes); }, kMutterClipboardCategory);
        if (!taken.ok()) Log::warn(kMutterClipboardCategory, "couldn't take Mutter's clipboard: " + taken.message());
    }

    void offered(std::function<void(std::vector<std::string>)> done) override {
        process();
        done(live() ? offeredTypes : std::vector<std::string>{});
    }

    // Mutter reads one body at a time for a session: the reads go one after
    // another, each after the pipe of the one before has ended.
    void read(const std::string& mime, SelectionReadDone done) override {
        queuedReads.push_back({mime, std::move(done)});
        nextRead();
    }

private:
    std::shared_ptr<MutterRemoteDesktop> remote;
    SelectionLink* link = nullptr;
    common::SequenceChecker sequence{common::SequenceChecker::detached};
    std::uint64_t generation = 0;  // of the session in use; answers for an older one are dropped
    // Another program's copy: its MIME types.
    std::vector<std::string> offeredTypes;
    // settle()'s ping whose answer has not come yet (0: none).
    std::uint64_t settling = 0;
    // Reads waiting for the one under way to end.
    struct QueuedRead {
        std::string mime;
        SelectionReadDone done;
    };
    std::deque<QueuedRead> queuedReads;
    bool reading = false;  // a read is under way
    // The read Mutter refused while it ended an earlier one, asked again when
    // `readAgain` fires, until `until`.
    struct AskAgain {
        QueuedRead read;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<AskAgain> askAgain;
    common::Timer readAgain;

    // A call of the remote-desktop session whose answer the clipboard needs,
    // within the clipboard's limit (input goes meanwhile).
    common::Status callSession(const char* method, const MutterRemoteDesktop::Read& read,
                               const MutterRemoteDesktop::Append& append = {}) {
        return remote->call(method, kClipboardCallLimit, append, read);
    }

    void failQueued() {
        auto queued = std::exchange(queuedReads, {});
        for (auto& q : queued) q.done({});
    }

    void nextRead() {
        // The pasteboard is going (its pipes are being ended): nothing more
        // is asked of Mutter.
        if (link->closing()) return failQueued();
        if (reading || queuedReads.empty()) return;
        reading = true;
        auto next = std::move(queuedReads.front());
        queuedReads.pop_front();
        ask(next.mime, std::move(next.done), std::chrono::steady_clock::now() + kClipboardCallLimit);
    }

    // Ends the read under way and starts the next.
    void endRead(const SelectionReadDone& done, SelectionRead r) {
        reading = false;
        done(std::move(r));
        nextRead();
    }

    // Asks Mutter for `mime` and reads its pipe. Mutter has until `until` to
    // start the read: a Mutter still ending an earlier read (one given up
    // here when Mutter did not answer in time, or whose pipe was closed
    // early) refuses another meanwhile, and is asked again when it has
    // had a moment.
    void ask(const std::string& mime, SelectionReadDone done, std::chrono::steady_clock::time_point until) {
        using Clock = std::chrono::steady_clock;
        if (!live()) return endRead(done, {});
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
        OwnedFd fd;
        const auto asked = remote->call(
            "SelectionRead", std::max(left, kClipboardReadAgain),
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", mime.c_str()); },
            [&](sd_bus_message* reply) { fd = takeFd(reply); });
        if (!asked.ok()) {
            // Mutter's LimitsExceeded: an earlier read is still under way.
            if (asked.systemError() == ENOBUFS) {
                if (Clock::now() + kClipboardReadAgain >= until)
                    return endRead(done, {.outcome = SelectionRead::Outcome::unanswered});
                askAgain = AskAgain{{mime, std::move(done)}, until};
                readAgain = link->loop().postDelayed(kClipboardReadAgain, [this] {
                    if (auto again = std::exchange(askAgain, std::nullopt))
                        ask(again->read.mime, std::move(again->read.done), again->until);
                });
                return;
            }
            // A Mutter that is only slow costs this copy, not the clipboard.
            if (asked.code() == common::StatusCode::timedOut)
                return endRead(done, {.outcome = SelectionRead::Outcome::unanswered});
            if (mutterGone()) disconnect("Mutter is gone");
            else Log::warn(kMutterClipboardCategory, "Mutter did not read its clipboard's " + mime + ": " + asked.message());
            return endRead(done, {});
        }
        if (fd.get() < 0) return endRead(done, {});
        link->readPipe(fd.release(), [this, done = std::move(done)](SelectionRead r) {
            // A pipe also ends when Mutter dies mid-transfer.
            if (r.outcome == SelectionRead::Outcome::ok && mutterGone()) {
                disconnect("Mutter is gone");
                r = {};
            }
            endRead(done, std::move(r));
        });
    }

    // Whether Mutter has left the bus (after a call that failed, or a pipe
    // that ended, which it also does when Mutter dies); a Mutter that does
    // not answer in time is still there.
    bool mutterGone() {
        return remote->ping(kClipboardCallLimit) == MutterRemoteDesktop::Presence::gone;
    }

    // Drops the session; a session that ends with its streaming session is
    // no loss.
    void disconnect(const std::string& why, bool expected = false) {
        if (generation == 0) return;
        generation = 0;
        settling = 0;
        offeredTypes.clear();
        link->lost(why, expected);
    }

    // A session Mutter opened for this host: the clipboard is enabled there.
    void opened(std::uint64_t session) {
        generation = session;
        settling = 0;
        link->up();
    }

    // What the session heard, applied in order.
    void process() {
        TOLVANE_CHECK_SEQUENCE(sequence);
        for (auto& e : remote->takeEvents()) {
            using Kind = MutterRemoteDesktop::Event::Kind;
            switch (e.kind) {
                case Kind::opened: opened(e.generation); break;
                case Kind::closed:
                    if (e.generation == generation) disconnect(e.why, e.ended);
                    break;
                case Kind::ownerChanged:
                    if (e.generation != generation || e.sessionIsOwner || settling != 0) break;
                    offeredTypes = std::move(e.mimeTypes);
                    link->otherCopied();
                    break;
                case Kind::transfer: serveTransfer(e.mime, e.serial, e.generation); break;
                case Kind::settled:
                    if (e.mark == settling) settling = 0;
                    break;
            }
        }
        // A session opened before this pasteboard listened.
        if (generation == 0 && remote->isOpen()) opened(remote->generation());
        if (generation != 0 && !live()) disconnect("Mutter closed the remote-desktop session");
    }

    // Sent after the write it ends (on the same connection, so Mutter takes
    // it after the write's call), without waiting for Mutter's answer.
    void writeDone(std::uint32_t serial, bool ok) {
        if (!live()) return;
        const auto append = [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", serial, int(ok)); };
        remote->send("SelectionWriteDone", append, kMutterClipboardCategory).ignore();
    }

    void serveTransfer(const std::string& mime, std::uint32_t serial, std::uint64_t forSession) {
        if (forSession != generation || !live()) return;
        link->provide(mime, [this, serial, forSession](std::optional<common::Bytes> body) {
            if (forSession != generation || !live()) return;
            if (!body) return writeDone(serial, false);
            OwnedFd fd;
            const auto written =
                callSession("SelectionWrite", [&](sd_bus_message* reply) { fd = takeFd(reply); },
                            [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", serial); });
            if (!written.ok()) {
                Log::warn(kMutterClipboardCategory, "a paste from this computer's clipboard failed: " + written.message());
                return;
            }
            if (fd.get() < 0) return writeDone(serial, false);
            // The reader takes the data at its own pace.
            link->writePipe(fd.release(), std::move(*body), [this, serial, forSession](bool ok) {
                if (forSession == generation) writeDone(serial, ok);
            });
        });
    }
};

MutterPasteboard::MutterPasteboard(std::shared_ptr<MutterRemoteDesktop> remote, Options options)
    : SelectionPasteboard("mutter.clipboard", std::make_unique<MutterClipboard>(std::move(remote)), options) {}

}  // namespace tolvane::platform
