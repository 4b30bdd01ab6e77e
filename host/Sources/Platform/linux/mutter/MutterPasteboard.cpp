#include "Platform/linux/mutter/MutterPasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/shared/ClipboardFormats.h"
#include "Platform/linux/shared/ClipboardThread.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/shared/ClipboardImages.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace tolvane::platform {

namespace {

constexpr const char* kMutterClipboardCategory = "clipboard";
// A Mutter that stalls costs a call two seconds, not the bus's 25.
constexpr std::chrono::microseconds kClipboardCallLimit{2'000'000};
using Clock = std::chrono::steady_clock;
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

// Writes all of `body` to `fd`, waiting at most `timeout` for each part.
bool writeAll(int fd, const common::Bytes& body, std::chrono::milliseconds timeout) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    }
    return true;
}

}  // namespace

struct MutterPasteboard::Impl : std::enable_shared_from_this<Impl> {
    Options options;
    std::shared_ptr<MutterRemoteDesktop> remote;

    ClipboardThread thread;

    std::atomic<std::int64_t> count{0};
    std::atomic<bool> isConnected{false};

    // Everything below is touched on the pasteboard's thread only.
    std::uint64_t generation = 0;  // of the session in use; answers for an older one are dropped
    bool everConnected = false;
    bool lossLogged = false;

    // What this process put on the clipboard (after clearContents()).
    bool local = false;
    std::vector<Item> items;

    // Another program's clipboard: its MIME types, and what was read of it
    // once per change count.
    std::vector<std::string> offered;
    std::int64_t cacheCount = -1;
    std::map<std::string, std::optional<common::Bytes>> fetched;
    std::int64_t abandonedLoggedFor = -1;
    std::int64_t abandonedCopy = -1;  // a copy whose owner stalled a read

    template <class F>
    auto call(F f, decltype(f()) fallback = {}) -> decltype(f()) {
        return thread.call(std::move(f), std::move(fallback));
    }

    void post(std::function<void()> job) { thread.post(std::move(job)); }

    // ---- the session

    bool live() const { return generation != 0 && remote->isOpen() && remote->generation() == generation; }

    // Drops the session; `why` is logged once until a session works again
    // (a session that ends with its streaming session is no loss).
    void disconnect(const std::string& why, bool expected = false) {
        if (generation == 0) return;
        generation = 0;
        isConnected = false;
        offered.clear();
        ++count;  // what was on it is gone
        if (expected) {
            Log::info(kMutterClipboardCategory, "Mutter's clipboard is no longer shared: " + why);
        } else if (!lossLogged) {
            Log::warn(kMutterClipboardCategory, "lost Mutter's clipboard: " + why);
            lossLogged = true;
        }
    }

    int callSession(const char* method, const MutterRemoteDesktop::Read& read, std::string* why,
                    const MutterRemoteDesktop::Append& append = {}) {
        return remote->call(method, kClipboardCallLimit, why, append, read) ? 0 : -EIO;
    }

    // Whether Mutter still answers (after a pipe that ended, which it also
    // does when Mutter dies).
    bool mutterAnswers() { return remote->mutterAnswers(kClipboardCallLimit); }

    // A session Mutter opened for this host: the clipboard is enabled there.
    void opened(std::uint64_t session) {
        generation = session;
        isConnected = true;
        if (everConnected) {
            ++count;
            Log::info(kMutterClipboardCategory, "Mutter's clipboard is back");
        }
        everConnected = true;
        lossLogged = false;
        // What this process had copied goes back on the clipboard.
        if (local && !items.empty()) announce();
    }

    // What the session heard, applied in order.
    void process() {
        for (auto& e : remote->takeEvents()) {
            using Kind = MutterRemoteDesktop::Event::Kind;
            switch (e.kind) {
                case Kind::opened: opened(e.generation); break;
                case Kind::closed:
                    if (e.generation == generation) disconnect(e.why, e.ended);
                    break;
                case Kind::ownerChanged:
                    if (e.generation != generation || e.sessionIsOwner) break;
                    ++count;
                    local = false;
                    items.clear();
                    offered = std::move(e.mimeTypes);
                    break;
                case Kind::transfer: serveTransfer(e.mime, e.serial, e.generation); break;
            }
        }
        // A session opened before this pasteboard listened.
        if (generation == 0 && remote->isOpen()) opened(remote->generation());
    }

    // Whether a session is open; it is opened with a streaming session,
    // never here.
    bool ensureConnected() {
        process();
        if (live()) return true;
        if (generation != 0) disconnect("Mutter closed the remote-desktop session");
        return false;
    }

    // ---- the thread

    void run() {
        ensureConnected();
        for (;;) {
            if (!thread.runJobs()) break;
            process();
            pollfd fds[1] = {{thread.wakeFd(), POLLIN, 0}};
            if (::poll(fds, 1, -1) > 0 && (fds[0].revents & POLLIN)) thread.drainWake();
        }
    }

    // ---- owning

    std::vector<std::string> localTypes() const { return clipboardformats::typesOf(items); }

    const Item* localItem(const std::string& type, bool& promised) const {
        return clipboardformats::itemFor(items, type, promised);
    }

    std::vector<std::filesystem::path> localFiles() const { return clipboardformats::filesOf(items); }

    // Offers the MIME types of the items (none: gives the clipboard up).
    void announce() {
        if (!live()) return;
        std::vector<std::string> mimeTypes;
        for (const auto& type : localTypes()) {
            for (auto& m : clipboardformats::formatsOf(type, Clipboard::wayland)) mimeTypes.push_back(std::move(m));
        }
        std::string why;
        if (callSession("SetSelection", {}, &why, [&](sd_bus_message* m) { return appendMimeTypes(m, mimeTypes); }) <
                0 &&
            !mimeTypes.empty())
            Log::warn(kMutterClipboardCategory, "couldn't take Mutter's clipboard: " + why);
    }

    void writeDone(std::uint32_t serial, bool ok) {
        if (!live()) return;
        callSession("SelectionWriteDone", {}, nullptr,
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", serial, int(ok)); });
    }

    void serveTransfer(const std::string& mime, std::uint32_t serial, std::uint64_t forSession) {
        if (forSession != generation || !live()) return;
        const auto type = clipboardformats::typeOf(mime, Clipboard::wayland);
        bool promised = false;
        const Item* item = local && type ? localItem(*type, promised) : nullptr;
        if (!item) return writeDone(serial, false);
        if (!promised) return answer(serial, mime, item->data.at(*type), forSession);
        // The provider may take long (a download): it runs on a worker and
        // the answer comes back through the queue.
        std::weak_ptr<Impl> weak = weak_from_this();
        common::globalPool().async([weak, provider = item->provider, type = *type, mime, serial, forSession] {
            auto bytes = provider ? provider(type) : std::nullopt;
            if (auto self = weak.lock()) {
                self->post([self, bytes = std::move(bytes), mime, serial, forSession] {
                    self->answer(serial, mime, bytes, forSession);
                });
            }
        });
    }

    void answer(std::uint32_t serial, const std::string& mime, const std::optional<common::Bytes>& bytes,
                std::uint64_t forSession) {
        if (forSession != generation || !live()) return;
        if (!bytes) return writeDone(serial, false);
        std::string why;
        auto fd = std::make_shared<OwnedFd>();
        if (callSession("SelectionWrite", [&](sd_bus_message* reply) { *fd = takeFd(reply); }, &why,
                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", serial); }) < 0) {
            Log::warn(kMutterClipboardCategory, "a paste from this computer's clipboard failed: " + why);
            return;
        }
        if (fd->get() < 0) return writeDone(serial, false);
        // The reader takes the data at its own pace, on a worker.
        auto body = std::make_shared<common::Bytes>(clipboardformats::encode(mime, *bytes));
        std::weak_ptr<Impl> weak = weak_from_this();
        common::globalPool().async([weak, fd, body, serial, forSession, timeout = options.timeout]() mutable {
            const bool ok = writeAll(fd->get(), *body, timeout);
            if (!ok) Log::warn(kMutterClipboardCategory, "a paste from this computer's clipboard stalled; given up");
            fd.reset();
            if (auto self = weak.lock()) {
                self->post([self, serial, ok, forSession] {
                    if (forSession == self->generation) self->writeDone(serial, ok);
                });
            }
        });
    }

    // ---- reading another program's clipboard

    enum class Abandoned { none, silent, tooLarge, tooSlow };

    void logAbandoned(const std::string& mime, Abandoned why) {
        if (abandonedLoggedFor == count.load()) return;
        abandonedLoggedFor = count.load();
        switch (why) {
            case Abandoned::tooLarge:
                Log::warn(kMutterClipboardCategory, "the clipboard's owner sent more than " +
                                                        std::to_string(options.maxBytes / (1024 * 1024)) + " MB for " +
                                                        mime + "; not read");
                break;
            case Abandoned::tooSlow:
                Log::warn(kMutterClipboardCategory,
                          "the clipboard's owner took longer than " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count()) +
                              " s to send " + mime + "; given up");
                break;
            case Abandoned::silent:
                Log::warn(kMutterClipboardCategory, "the clipboard's owner didn't send " + mime + " within " +
                                                        std::to_string(options.timeout.count()) + " ms; given up");
                break;
            case Abandoned::none:
                break;
        }
    }

    std::optional<common::Bytes> fetch(const std::string& mime) {
        if (!ensureConnected()) return std::nullopt;
        std::string why;
        OwnedFd fd;
        if (callSession("SelectionRead", [&](sd_bus_message* reply) { fd = takeFd(reply); }, &why,
                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", mime.c_str()); }) < 0) {
            if (!mutterAnswers()) disconnect("Mutter is gone");
            return std::nullopt;
        }
        if (fd.get() < 0) return std::nullopt;
        const auto deadline = Clock::now() + options.deadline;
        common::Bytes out;
        Abandoned abandoned = Abandoned::none;
        std::uint8_t buffer[64 * 1024];
        for (;;) {
            const auto step = std::min(Clock::now() + options.timeout, deadline);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(step - Clock::now()).count();
            pollfd p{fd.get(), POLLIN, 0};
            const int ready = left > 0 ? ::poll(&p, 1, int(left)) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                abandoned = step == deadline ? Abandoned::tooSlow : Abandoned::silent;
                break;
            }
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            if (out.size() + std::size_t(n) > options.maxBytes) {
                abandoned = Abandoned::tooLarge;
                break;
            }
            out.insert(out.end(), buffer, buffer + n);
        }
        if (abandoned != Abandoned::none) {
            logAbandoned(mime, abandoned);
            // The rest of this copy is not asked for: its owner costs one read.
            abandonedCopy = count.load();
            return std::nullopt;
        }
        // A pipe also ends when Mutter dies mid-transfer.
        if (!mutterAnswers()) {
            disconnect("Mutter is gone");
            return std::nullopt;
        }
        return out;
    }

    void refreshCache() {
        if (cacheCount == count.load()) return;
        cacheCount = count.load();
        fetched.clear();
    }

    bool offers(const std::string& mime) const {
        return std::find(offered.begin(), offered.end(), mime) != offered.end();
    }

    std::optional<common::Bytes> foreignBytes(const std::string& mime) {
        process();
        refreshCache();
        if (auto it = fetched.find(mime); it != fetched.end()) return it->second;
        std::optional<common::Bytes> bytes;
        if (offers(mime) && abandonedCopy != count.load()) bytes = fetch(mime);
        // A read that lost Mutter belongs to no copy.
        if (cacheCount == count.load()) fetched[mime] = bytes;
        return bytes;
    }

    std::vector<std::filesystem::path> foreignFiles() {
        return clipboardformats::readFiles([this](const std::string& f) { return foreignBytes(f); });
    }

    std::optional<common::Bytes> foreignData(const std::string& type) {
        return clipboardformats::readData(type, Clipboard::wayland, [this](const std::string& f) { return foreignBytes(f); });
    }

    std::vector<std::string> foreignTypes() {
        process();
        if (!ensureConnected() || offered.empty()) return {};
        return clipboardformats::typesOffered([this](const std::string& m) { return offers(m); },
                                              !foreignFiles().empty(), Clipboard::wayland);
    }
};

MutterPasteboard::MutterPasteboard(std::shared_ptr<MutterRemoteDesktop> remote, Options options)
    : impl_(std::make_shared<Impl>()) {
    common::ignoreSigpipe();
    impl_->options = std::move(options);
    impl_->remote = std::move(remote);
    // The session's news wakes the loop, which takes it.
    impl_->remote->setEventWake([weak = std::weak_ptr<Impl>(impl_)] {
        if (auto self = weak.lock()) self->post([] {});
    });
    impl_->thread.start("mutter.clipboard", [impl = impl_.get()] { impl->run(); });
    // The first session is made before anyone asks.
    impl_->call([] { return true; });
}

MutterPasteboard::~MutterPasteboard() {
    impl_->remote->setEventWake(nullptr);
    impl_->thread.stop();
}

bool MutterPasteboard::connected() const {
    return impl_->isConnected.load();
}

std::int64_t MutterPasteboard::changeCount() const {
    return impl_->count.load();
}

std::vector<std::string> MutterPasteboard::types() const {
    auto* impl = impl_.get();
    return impl->call([impl] { return impl->local ? impl->localTypes() : impl->foreignTypes(); });
}

std::vector<std::filesystem::path> MutterPasteboard::fileURLs() const {
    auto* impl = impl_.get();
    return impl->call([impl] { return impl->local ? impl->localFiles() : impl->foreignFiles(); });
}

std::optional<common::Bytes> MutterPasteboard::data(const std::string& type) {
    auto* impl = impl_.get();
    // Local data comes back as it is; a promise returns its provider, asked
    // here on the calling thread.
    auto found = impl->call([impl, type] {
        if (!impl->local) return clipboardformats::LocalData{impl->foreignData(type), {}};
        return clipboardformats::localData(impl->items, type);
    });
    return found.take(type);
}

std::optional<std::string> MutterPasteboard::string() {
    auto bytes = data(plainText);
    if (!bytes) return std::nullopt;
    return common::toString(*bytes);
}

std::int64_t MutterPasteboard::clearContents() {
    auto* impl = impl_.get();
    return impl->call(
        [impl] {
            // Owners that came before this call are history, not news: a
            // call to Mutter answers after every signal it sent before.
            if (impl->live()) impl->mutterAnswers();
            impl->process();
            impl->items.clear();
            impl->local = true;
            // The clipboard is taken with the first item: Mutter puts a saved
            // copy of its own on a clipboard that is given up.
            return ++impl->count;
        },
        impl_->count.load());
}

common::Status MutterPasteboard::writeItem(Item item) {
    auto* impl = impl_.get();
    return impl->call(
        [impl, item = std::move(item)]() mutable -> common::Status {
            if (!impl->local) return clipboardformats::takenSinceCleared();
            impl->items.push_back(std::move(item));
            if (impl->ensureConnected()) impl->announce();
            return {};
        },
        clipboardformats::stopped());
}

std::optional<common::Bytes> MutterPasteboard::pngFromImage(common::ByteView image) {
    return images::toPNG(image);
}

std::optional<common::Bytes> MutterPasteboard::tiffFromImage(common::ByteView image) {
    return images::toTIFF(image);
}

}  // namespace tolvane::platform
