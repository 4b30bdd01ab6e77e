/*
 * Shares a clipboard between this process and other programs through a SelectionProtocol, with the
 * state kept on one I/O loop. Methods that need that state go to the loop through call() or
 * await() and block until the answer comes; the connection flag and the change count are atomics
 * read directly. This process's copy lies in items while local is true and is served by provide();
 * another program's copy is fetched through withOffered() and readOther() and cached per change
 * count. Bodies travel through non-blocking pipes with time limits. A repeating tick reconnects,
 * and closed keeps tasks posted through onLoop() from reaching the protocol.
 */
#include "Platform/linux/shared/SelectionPasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>

#include "Platform/linux/shared/ClipboardImages.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/ThreadPool.h"

namespace tolvane::platform {

namespace {

constexpr const char* kSelectionCategory = "clipboard";
constexpr std::size_t kSelectionPiece = 64 * 1024;
// Both the period of the tick and the least time between two connection attempts, so callers that
// ask often don't each start one.
constexpr auto kSelectionReconnect = std::chrono::seconds(1);
using Clock = std::chrono::steady_clock;
using Result = std::optional<common::Bytes>;

bool namesHold(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The one answer a caller outside the loop waits for; `fallback` when the
// loop drops the work without answering (it has stopped).
template <class R>
class SelectionAnswer {
public:
    explicit SelectionAnswer(R fallback) : fallback_(std::move(fallback)) {}
    ~SelectionAnswer() { give(std::move(fallback_)); }
    void give(R value) {
        // The first value wins: a promise can be set only once, so later calls, the destructor's
        // included, do nothing.
        if (!given_.exchange(true)) promise_.set_value(std::move(value));
    }
    std::future<R> future() { return promise_.get_future(); }

private:
    R fallback_;
    std::atomic<bool> given_{false};
    std::promise<R> promise_;
};

}  // namespace

// The state and work behind the pasteboard, held by shared_ptr so that tasks and provider jobs can
// carry a weak reference and find out whether it still exists. A provider job that has locked it
// may keep it a little longer than the SelectionPasteboard itself.
struct SelectionPasteboard::Core final : SelectionLink, std::enable_shared_from_this<Core> {
    Options options;
    std::unique_ptr<common::IoLoop> loop_;
    std::unique_ptr<SelectionProtocol> protocol;
    clipboardformats::Clipboard naming{};
    std::string description;

    // Written on the loop and read from other threads. It starts at 0 and the first connection
    // leaves it alone; if nothing is copied meanwhile, a loss makes it 1 and the return 2, so a
    // watcher sees both.
    std::atomic<std::int64_t> count{0};
    std::atomic<bool> isConnected{false};

    // Everything below is touched on the loop only.
    common::SequenceChecker sequence{common::SequenceChecker::detached};
    bool everConnected = false;
    bool lossLogged = false;
    bool closed = false;  // the pasteboard is going: the protocol is not touched again
    std::uint64_t ups = 0;  // connections made
    std::optional<Clock::time_point> lastAttempt;
    common::Timer reconnect;

    // This process's copy (after clearContents()).
    bool local = false;
    std::vector<Item> items;

    // Another program's copy, kept for one change count.
    std::int64_t cacheCount = -1;
    std::optional<std::vector<std::string>> offeredNames;
    // A stored nullopt is an answer too: a format that could not be read is not tried again for
    // the same copy.
    std::map<std::string, Result> fetched;
    // Callers waiting for one answer, by change count (and, in reading, by format as well). The
    // first entry starts the request, later ones join it.
    std::map<std::int64_t, std::vector<std::function<void(std::vector<std::string>)>>> askingNames;
    std::map<std::pair<std::int64_t, std::string>, std::vector<std::function<void(Result)>>> reading;
    // The change count whose copy was given up after an abandoned read; -1 matches no count, as
    // counts start at 0 and grow.
    std::int64_t stalledCopy = -1;
    std::int64_t abandonedLoggedFor = -1;

    // Pipes read and written within the limits.
    struct PipeRead {
        int fd = -1;
        common::IoLoop::Watch watch;
        common::Timer timer;
        common::Bytes bytes;
        // Moves on with each piece received, while deadline is fixed at the start.
        Clock::time_point quietUntil;
        Clock::time_point deadline;
        SelectionReadDone done;
    };
    // There is no overall deadline here: a slow reader may go on for as long as it keeps taking
    // bytes within the timeout.
    struct PipeWrite {
        int fd = -1;
        common::IoLoop::Watch watch;
        common::Timer timer;
        common::Bytes body;
        std::size_t offset = 0;
        Clock::time_point quietUntil;
        std::function<void(bool)> done;
    };
    std::map<std::uint64_t, PipeRead> pipeReads;
    std::map<std::uint64_t, PipeWrite> pipeWrites;
    std::uint64_t nextPipe = 1;

    // ---- the loop

    common::IoLoop& loop() override { return *loop_; }
    bool closing() const override { return closed; }

    // The loop goes first: no task of it runs while the rest goes.
    ~Core() { common::endLoop(loop_); }
    const SelectionLimits& limits() const override { return options; }

    // Runs `f` on the loop, then lets the protocol catch up; nothing once
    // the pasteboard has closed.
    void onLoop(std::function<void()> f) {
        // The weak reference means a queued task doesn't keep the core alive. The closed flag is
        // looked at again after f, because the destructor's own task sets it and the destructor
        // then resets the protocol from its thread.
        loop_->post([weak = weak_from_this(), f = std::move(f)] {
            if (auto self = weak.lock(); self && !self->closed) {
                f();
                if (!self->closed) self->protocol->afterCall();
            }
        });
    }

    // Runs `start` on the loop and waits for what it hands its callback;
    // the single wait of a Pasteboard call, at this outer edge.
    template <class R>
    R await(std::function<void(std::function<void(R)>)> start, R fallback) {
        auto answer = std::make_shared<SelectionAnswer<R>>(std::move(fallback));
        auto future = answer->future();
        const auto give = [answer](R value) { answer->give(std::move(value)); };
        // A caller already on the loop runs start directly: posting it and then waiting would
        // block the one thread that could run it. This path looks at neither closed nor
        // afterCall(), which belong to onLoop().
        if (loop_->runsTasksInCurrentSequence()) {
            start(give);
        } else {
            onLoop([start = std::move(start), give] { start(give); });
        }
        answer.reset();
        return future.get();
    }

    template <class F>
    auto call(F f, decltype(f()) fallback = {}) -> decltype(f()) {
        using R = decltype(f());
        // The value is handed over before onLoop() reaches afterCall(), so the caller may go on
        // while the protocol is still catching up.
        return await<R>([f = std::move(f)](std::function<void(R)> done) mutable { done(f()); }, std::move(fallback));
    }

    // ---- the connection

    bool ensureConnected() {
        TOLVANE_CHECK_SEQUENCE(sequence);
        if (isConnected) {
            // The flag may be stale: a connection found dead is taken down first, which ends its
            // pipes and raises the count, and the new attempt then falls under the usual retry
            // limit.
            if (protocol->live()) return true;
            lost({}, false);
        }
        const auto now = Clock::now();
        // Attempts lie at least one second apart: after one at 10.0 s, a call at 10.4 s returns
        // false without trying, and one at 11.0 s tries.
        if (lastAttempt && now - *lastAttempt < kSelectionReconnect) return false;
        lastAttempt = now;
        if (!protocol->connect()) return false;
        up();
        return true;
    }

    void up() override {
        TOLVANE_CHECK_SEQUENCE(sequence);
        if (isConnected) return;
        isConnected = true;
        ++ups;
        if (everConnected) {
            ++count;
            Log::info(kSelectionCategory, description + " is back");
        }
        everConnected = true;
        lossLogged = false;
        // What this process had copied goes back on the clipboard.
        if (local) protocol->own(formats());
    }

    void lost(const std::string& why, bool expected) override {
        TOLVANE_CHECK_SEQUENCE(sequence);
        if (!isConnected) return;
        // The flag and the count change before the pipes end: the callbacks of the reads then find
        // their copy outdated and don't cache the failure under the new count.
        isConnected = false;
        ++count;  // what was on it is gone
        endPipes();
        if (expected) {
            Log::info(kSelectionCategory, description + " is no longer shared: " + why);
        } else if (!lossLogged) {
            lossLogged = true;
            Log::warn(kSelectionCategory, "lost " + description + (why.empty() ? "" : ": " + why));
        }
    }

    // A connection that went, or a first one that failed (a compositor
    // still starting, or too busy to answer in time), is tried again here:
    // the change count that callers watch moves only while connected.
    void tick() {
        if (isConnected) {
            if (!protocol->live()) lost({}, false);
        } else {
            ensureConnected();
        }
    }

    // ---- this process's copy

    std::vector<std::string> formats() const {
        std::vector<std::string> out;
        for (const auto& type : clipboardformats::typesOf(items))
            for (auto& f : clipboardformats::formatsOf(type, naming))
                if (!namesHold(out, f)) out.push_back(std::move(f));
        return out;
    }

    // Puts this process's copy on the clipboard, unless connecting did.
    void offerOwn() {
        // A local copy is offered by up() itself, so a rise in ups during ensureConnected() means
        // it has been offered already and need not be offered twice.
        const auto before = ups;
        if (ensureConnected() && ups == before) protocol->own(formats());
    }

    void otherCopied() override {
        TOLVANE_CHECK_SEQUENCE(sequence);
        ++count;
        // The items go with the flag, and with them the providers of promised data; writeItem()
        // refuses from now on until the next clearContents().
        local = false;
        items.clear();
    }

    void provide(const std::string& format, std::function<void(Result)> answer) override {
        TOLVANE_CHECK_SEQUENCE(sequence);
        const auto type = clipboardformats::typeOf(format, naming);
        bool promised = false;
        const Item* item = local && type ? clipboardformats::itemFor(items, *type, promised) : nullptr;
        if (!item) return answer(std::nullopt);
        if (!promised) return answer(clipboardformats::encode(format, item->data.at(*type)));
        // The provider may take long (a download): it runs on a worker and
        // the answer comes back through the loop.
        common::globalPool().async([weak = weak_from_this(), provider = item->provider, type = *type, format,
                                    answer = std::move(answer)]() mutable {
            auto bytes = provider ? provider(type) : std::nullopt;
            if (bytes) *bytes = clipboardformats::encode(format, *bytes);
            // The core may have gone while the provider ran; the answer is then dropped instead of
            // being called from the worker.
            if (auto self = weak.lock())
                self->onLoop([answer = std::move(answer), bytes = std::move(bytes)] { answer(bytes); });
        });
    }

    // ---- another program's copy

    void refresh() {
        if (cacheCount == count.load()) return;
        cacheCount = count.load();
        offeredNames.reset();
        fetched.clear();
    }

    void withOffered(std::function<void(std::vector<std::string>)> then) {
        TOLVANE_CHECK_SEQUENCE(sequence);
        refresh();
        if (offeredNames) return then(*offeredNames);
        if (!ensureConnected()) return then({});
        const auto copy = count.load();
        auto& waiting = askingNames[copy];
        // Queued before the protocol is asked, so that an answer given at once finds the caller
        // waiting.
        waiting.push_back(std::move(then));
        if (waiting.size() > 1) return;
        protocol->offered([this, copy](std::vector<std::string> names) {
            refresh();
            // Names that arrive for an older copy still go to those who asked, but are not cached
            // for the new one.
            if (copy == count.load()) offeredNames = names;
            // Taken out of the map before the callbacks run, since one of them may ask again and
            // add to the map.
            auto waiting = std::move(askingNames[copy]);
            askingNames.erase(copy);
            for (auto& w : waiting) w(names);
        });
    }

    void logAbandoned(std::int64_t copy, const std::string& format, SelectionRead::Outcome why) {
        if (abandonedLoggedFor == copy) return;
        abandonedLoggedFor = copy;
        using Outcome = SelectionRead::Outcome;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count();
        switch (why) {
            case Outcome::tooLarge:
                Log::warn(kSelectionCategory, "the clipboard's owner sent more than " +
                                         std::to_string(options.maxBytes / (1024 * 1024)) + " MB for " + format +
                                         "; not read");
                break;
            case Outcome::tooSlow:
                Log::warn(kSelectionCategory, "the clipboard's owner took longer than " + std::to_string(seconds) +
                                         " s to send " + format + "; given up");
                break;
            case Outcome::silent:
                Log::warn(kSelectionCategory, "the clipboard's owner didn't send " + format + " within " +
                                         std::to_string(options.timeout.count()) + " ms; given up");
                break;
            case Outcome::unanswered:
                Log::warn(kSelectionCategory, description + " did not answer in time for " + format +
                                                  "; this copy is not read");
                break;
            default:
                break;
        }
    }

    // The body of `format` of another program's copy: read once per copy,
    // one read for every caller that asks meanwhile.
    void readOther(const std::string& format, std::function<void(Result)> done) {
        withOffered([this, format, done = std::move(done)](const std::vector<std::string>& names) mutable {
            refresh();
            const auto copy = count.load();
            // Looked up before the stall check, so bodies read before the copy was given up are
            // still handed out.
            if (auto it = fetched.find(format); it != fetched.end()) return done(it->second);
            if (!namesHold(names, format) || stalledCopy == copy || !isConnected) return done(std::nullopt);
            auto& waiting = reading[{copy, format}];
            waiting.push_back(std::move(done));
            if (waiting.size() > 1) return;
            protocol->read(format, [this, copy, format](SelectionRead r) {
                using Outcome = SelectionRead::Outcome;
                Result result;
                if (r.outcome == Outcome::ok) {
                    result = std::move(r.bytes);
                } else if (r.outcome != Outcome::failed) {
                    // A plain failure does not stall the copy: its other formats may still be
                    // asked for.
                    logAbandoned(copy, format, r.outcome);
                    // The rest of this copy is not asked for: its owner costs one read.
                    stalledCopy = copy;
                }
                refresh();
                if (copy == count.load()) fetched[format] = result;
                auto waiting = std::move(reading[{copy, format}]);
                reading.erase({copy, format});
                for (auto& w : waiting) w(result);
            });
        });
    }

    // ---- pipes

    void readPipe(int fd, SelectionReadDone done) override {
        TOLVANE_CHECK_SEQUENCE(sequence);
        // Needed because drain() reads until the pipe is empty: on a blocking descriptor that last
        // read would halt the whole loop.
        makeNonBlocking(fd);
        const auto id = nextPipe++;
        auto& r = pipeReads[id];
        const auto now = Clock::now();
        // Owned from here on: endRead() closes it, whatever the outcome.
        r.fd = fd;
        r.quietUntil = now + options.timeout;
        r.deadline = now + options.deadline;
        r.done = std::move(done);
        r.watch = loop_->watch(fd, POLLIN, [this, id](short) { drain(id); });
        armRead(id);
    }

    void armRead(std::uint64_t id) {
        auto& r = pipeReads.at(id);
        const auto when = std::min(r.quietUntil, r.deadline);
        // The timer isn't moved for each piece; it fires at the old time and arms itself again if
        // bytes came. With a timeout of 500 ms and a piece at 300 ms, it fires at 500, finds
        // quietUntil at 800 and waits 300 more.
        r.timer = loop_->postDelayed(std::max(Clock::duration{}, when - Clock::now()), [this, id] {
            auto it = pipeReads.find(id);
            if (it == pipeReads.end()) return;
            const auto now = Clock::now();
            // Checked first: drain() caps quietUntil at the deadline, so both may have passed by
            // now, and the overall time is then the cause to report.
            if (now >= it->second.deadline) return endRead(id, SelectionRead::Outcome::tooSlow);
            if (now >= it->second.quietUntil) return endRead(id, SelectionRead::Outcome::silent);
            armRead(id);
        });
    }

    void drain(std::uint64_t id) {
        std::uint8_t buffer[kSelectionPiece];
        for (;;) {
            auto it = pipeReads.find(id);
            if (it == pipeReads.end()) return;
            auto& r = it->second;
            const auto n = ::read(r.fd, buffer, sizeof buffer);
            if (n > 0) {
                // Checked before storing, so no more than maxBytes is held. With a limit of
                // 100,000, pieces of 65,536 and 34,464 bytes fit exactly; one more byte ends the
                // read.
                if (r.bytes.size() + std::size_t(n) > options.maxBytes)
                    return endRead(id, SelectionRead::Outcome::tooLarge);
                r.bytes.insert(r.bytes.end(), buffer, buffer + n);
                r.quietUntil = std::min(Clock::now() + options.timeout, r.deadline);
                continue;
            }
            // End of file: the writing side is closed, so the body is complete.
            if (n == 0) return endRead(id, SelectionRead::Outcome::ok);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return endRead(id, SelectionRead::Outcome::failed);
        }
    }

    void endRead(std::uint64_t id, SelectionRead::Outcome outcome) {
        // Extracted first, so that done may start or end other pipes without meeting this one, and
        // a second end of the same id does nothing.
        auto node = pipeReads.extract(id);
        if (node.empty()) return;
        auto& r = node.mapped();
        ::close(r.fd);
        SelectionRead result{outcome, {}};
        if (outcome == SelectionRead::Outcome::ok) result.bytes = std::move(r.bytes);
        r.done(std::move(result));
    }

    void writePipe(int fd, common::Bytes body, std::function<void(bool)> done) override {
        TOLVANE_CHECK_SEQUENCE(sequence);
        makeNonBlocking(fd);
        const auto id = nextPipe++;
        auto& w = pipeWrites[id];
        w.fd = fd;
        w.body = std::move(body);
        w.quietUntil = Clock::now() + options.timeout;
        w.done = std::move(done);
        // Tried at once: a body that fits the pipe needs no watch or timer, and an empty one ends
        // here with success. After false the entry is erased and w no longer refers to anything.
        if (!feed(id)) return;
        pipeWrites.at(id).watch = loop_->watch(fd, POLLOUT, [this, id](short) { feed(id); });
        armWrite(id);
    }

    void armWrite(std::uint64_t id) {
        auto& w = pipeWrites.at(id);
        w.timer = loop_->postDelayed(std::max(Clock::duration{}, w.quietUntil - Clock::now()), [this, id] {
            auto it = pipeWrites.find(id);
            if (it == pipeWrites.end()) return;
            if (Clock::now() < it->second.quietUntil) return armWrite(id);
            Log::warn(kSelectionCategory, "a clipboard reader took nothing for " + std::to_string(options.timeout.count()) +
                                     " ms; given up");
            endWrite(id, false);
        });
    }

    // Writes what the reader's pipe takes; false once the write is over.
    bool feed(std::uint64_t id) {
        auto it = pipeWrites.find(id);
        if (it == pipeWrites.end()) return false;
        auto& w = it->second;
        while (w.offset < w.body.size()) {
            const auto n = ::write(w.fd, w.body.data() + w.offset, std::min(kSelectionPiece, w.body.size() - w.offset));
            if (n > 0) {
                w.offset += std::size_t(n);
                w.quietUntil = Clock::now() + options.timeout;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The pipe is full: the entry stays, and the next POLLOUT goes on from offset.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            endWrite(id, false);  // the reader went away
            return false;
        }
        endWrite(id, true);
        return false;
    }

    void endWrite(std::uint64_t id, bool ok) {
        auto node = pipeWrites.extract(id);
        if (node.empty()) return;
        ::close(node.mapped().fd);
        if (node.mapped().done) node.mapped().done(ok);
    }

    // The connection went: transfers of its copies end with nothing.
    void endPipes() {
        while (!pipeReads.empty()) endRead(pipeReads.begin()->first, SelectionRead::Outcome::failed);
        while (!pipeWrites.empty()) endWrite(pipeWrites.begin()->first, false);
    }

    // ---- calls, on the caller's thread

    // Another program's copy as the shared format rules read it: each
    // body a wait for that read alone.
    clipboardformats::Fetch fetcher() {
        return [this](const std::string& format) {
            return await<Result>([this, format](std::function<void(Result)> done) { readOther(format, done); },
                                 std::nullopt);
        };
    }

    std::vector<std::string> otherNames() {
        return await<std::vector<std::string>>(
            [this](std::function<void(std::vector<std::string>)> done) { withOffered(done); }, {});
    }
};

SelectionPasteboard::SelectionPasteboard(std::string loopName, std::unique_ptr<SelectionProtocol> protocol,
                                         Options options)
    : core_(std::make_shared<Core>()) {
    // Without this, writing to a pipe whose reader has gone would end the process by SIGPIPE;
    // feed() relies on write() failing instead.
    common::ignoreSigpipe();
    core_->options = options;
    core_->protocol = std::move(protocol);
    core_->naming = core_->protocol->naming();
    core_->description = core_->protocol->describe();
    // Made before attach(), as the protocol can reach the loop through the link from then on.
    core_->loop_ = std::make_unique<common::IoLoop>(std::move(loopName));
    core_->protocol->attach(*core_);
    auto* core = core_.get();
    // The first connection is made before anyone asks.
    core->call([core] {
        // A failure here is not reported: the tick tries again, and connected() tells how things
        // stand.
        core->ensureConnected();
        core->reconnect = core->loop_->postRepeating(kSelectionReconnect, [core] {
            core->tick();
            core->protocol->afterCall();
        });
        return true;
    });
}

SelectionPasteboard::~SelectionPasteboard() {
    auto* core = core_.get();
    core->call([core] {
        // The tick holds a plain pointer to the core, so it must be cancelled before the core can
        // go.
        core->reconnect.cancel();
        // Closing from here on: a pipe ended below starts nothing new.
        core->closed = true;
        core->endPipes();
        core->protocol->close();
        return true;
    });
    // Later tasks find it closed; the loop goes with the core.
    core->protocol.reset();
}

bool SelectionPasteboard::connected() const {
    return core_->isConnected.load();
}

std::int64_t SelectionPasteboard::changeCount() const {
    return core_->count.load();
}

std::vector<std::string> SelectionPasteboard::types() const {
    auto* core = core_.get();
    struct Local {
        bool local = false;
        std::vector<std::string> types;
    };
    // The flag and the types are read in one task, so they belong to the same copy.
    const auto mine = core->call([core] { return Local{core->local, clipboardformats::typesOf(core->items)}; });
    if (mine.local) return mine.types;
    const auto names = core->otherNames();
    if (names.empty()) return {};
    const auto offers = [&names](const std::string& n) { return namesHold(names, n); };
    // Whether there are files is found by reading them, not just from the names on offer, so
    // asking for the types may wait for another program to send data.
    return clipboardformats::typesOffered(offers, !clipboardformats::readFiles(core->fetcher()).empty(),
                                          core->naming);
}

std::vector<std::filesystem::path> SelectionPasteboard::fileURLs() const {
    auto* core = core_.get();
    struct Local {
        bool local = false;
        std::vector<std::filesystem::path> files;
    };
    const auto mine = core->call([core] { return Local{core->local, clipboardformats::filesOf(core->items)}; });
    if (mine.local) return mine.files;
    return clipboardformats::readFiles(core->fetcher());
}

std::optional<common::Bytes> SelectionPasteboard::data(const std::string& type) {
    auto* core = core_.get();
    // Local data comes back as it is; a promise returns its provider, asked
    // here on the calling thread.
    struct Local {
        bool local = false;
        clipboardformats::LocalData data;
    };
    auto mine = core->call([core, type] {
        if (!core->local) return Local{};
        return Local{true, clipboardformats::localData(core->items, type)};
    });
    // Taken after the loop's task has ended: a slow provider holds up this caller, not the loop.
    if (mine.local) return mine.data.take(type);
    return clipboardformats::readData(type, core->naming, core->fetcher());
}

std::optional<std::string> SelectionPasteboard::string() {
    auto bytes = data(plainText);
    if (!bytes) return std::nullopt;
    return common::toString(*bytes);
}

std::int64_t SelectionPasteboard::clearContents() {
    auto* core = core_.get();
    return core->call(
        [core] {
            // Copies made before this call are history, not news.
            if (core->isConnected && core->protocol->live()) core->protocol->settle();
            core->items.clear();
            core->local = true;
            const auto n = ++core->count;
            // With the items just cleared, this hands the protocol an empty list of formats; each
            // writeItem() then offers a fuller one.
            core->offerOwn();
            return n;
        },
        core_->count.load());
}

common::Status SelectionPasteboard::writeItem(Item item) {
    auto* core = core_.get();
    return core->call(
        [core, item = std::move(item)]() mutable -> common::Status {
            // The flag is false once another program has copied, and also before the first
            // clearContents().
            if (!core->local) return clipboardformats::takenSinceCleared();
            core->items.push_back(std::move(item));
            // The whole list is offered again: after a second item the formats cover both.
            core->offerOwn();
            return {};
        },
        clipboardformats::stopped());
}

std::optional<common::Bytes> SelectionPasteboard::pngFromImage(common::ByteView image) {
    return images::toPNG(image);
}

std::optional<common::Bytes> SelectionPasteboard::tiffFromImage(common::ByteView image) {
    return images::toTIFF(image);
}

}  // namespace tolvane::platform
